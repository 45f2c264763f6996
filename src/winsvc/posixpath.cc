#include "posixpath.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <vector>

#include "textcodec.h"
#include "winnames.h"

namespace winsvc {

namespace {

bool exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// The case variants of an ASCII name, probed in NTFS order (at each letter
// upper case before lower), find the entry a scan of the directory would
// find, for a few lstat calls instead of reading a directory that may hold
// a hundred thousand names. Past this many letters a scan is cheaper.
constexpr std::size_t maxProbedLetters = 10;

std::optional<std::string> probeCaseVariants(const std::string& directory, const std::string& name) {
    std::vector<std::size_t> letters;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (std::isalpha(static_cast<unsigned char>(name[i]))) letters.push_back(i);
    }
    std::string variant = name;
    for (std::uint32_t mask = 0; mask < (1u << letters.size()); ++mask) {
        for (std::size_t k = 0; k < letters.size(); ++k) {
            const bool lower = mask & (1u << (letters.size() - 1 - k));
            const int c = static_cast<unsigned char>(name[letters[k]]);
            variant[letters[k]] = static_cast<char>(lower ? std::tolower(c) : std::toupper(c));
        }
        if (exists(joinPath(directory, variant))) return variant;
    }
    return std::nullopt;
}

bool isProbeable(const std::string& name) {
    std::size_t letters = 0;
    for (const char c : name) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
        letters += std::isalpha(static_cast<unsigned char>(c)) ? 1 : 0;
    }
    return letters <= maxProbedLetters;
}

// The entry of `directory` that names `component`: the exact name, else the
// first in NTFS order of those equal without regard to case.
std::optional<std::string> findComponent(const std::string& directory, std::u16string_view component) {
    const std::string exact = toBytes(component);
    if (exists(joinPath(directory, exact))) return exact;
    if (isProbeable(exact)) return probeCaseVariants(directory, exact);
    DIR* stream = ::opendir(directory.empty() ? "." : directory.c_str());
    if (stream == nullptr) return std::nullopt;
    std::optional<std::u16string> best;
    std::string bestBytes;
    while (const dirent* entry = ::readdir(stream)) {
        const std::string_view bytes(entry->d_name);
        if (bytes.size() != exact.size() || !mayMatchBytes(bytes, exact)) continue;
        std::u16string name = fromBytes(bytes);
        if (!equalIgnoringCase(name, component)) continue;
        if (!best || ntfsOrder(name, *best)) {
            best = std::move(name);
            bestBytes = bytes;
        }
    }
    ::closedir(stream);
    if (!best) return std::nullopt;
    return bestBytes;
}

}  // namespace

bool isSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

std::string joinPath(const std::string& directory, const std::string& name) {
    if (directory.empty()) return name;
    if (directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

// A path that names an entry exactly as it stands is taken whole first, so
// that a directory whose POSIX name holds "\" (saved by the run and set
// again) is found as itself.
std::optional<std::string> resolvePath(std::u16string_view path) {
    if (path.empty()) return std::nullopt;
    const std::string literal = toBytes(path);
    if (exists(literal)) return literal;
    std::string resolved = isSeparator(path[0]) ? "/" : "";
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = start;
        while (end < path.size() && !isSeparator(path[end])) ++end;
        const std::u16string_view component = path.substr(start, end - start);
        start = end + 1;
        if (component.empty() || component == u".") continue;
        if (component == u"..") {
            resolved = joinPath(resolved, "..");
            continue;
        }
        const std::optional<std::string> name = findComponent(resolved, component);
        if (!name) return std::nullopt;
        resolved = joinPath(resolved, *name);
    }
    return resolved.empty() ? std::string(".") : resolved;
}

}  // namespace winsvc

#include "posixpath.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "textcodec.h"
#include "winnames.h"

namespace winsvc {

namespace {

bool exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

bool readDirectory(const std::string& directory, Listing& listing) {
    listing.clear();
    DIR* stream = ::opendir(directory.empty() ? "." : directory.c_str());
    if (stream == nullptr) return false;
    while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name(entry->d_name);
        listing.push_back(entry->d_type == DT_DIR ? 'd' : '-');
        listing.append(name);
        listing.push_back('\0');
    }
    ::closedir(stream);
    return true;
}

// The entry of a listing that names `component`, whose bytes are `exact`:
// the exact name, else the first in NTFS order of those equal without
// regard to case.
std::optional<std::string> findInListing(const Listing& listing, std::u16string_view component,
                                         const std::string& exact) {
    std::optional<std::u16string> best;
    std::string bestBytes;
    bool exactFound = false;
    forEachEntry(listing, [&](std::string_view bytes, bool) {
        if (exactFound || !mayEqualBytes(bytes, exact)) return;
        if (bytes == exact) {
            exactFound = true;
            return;
        }
        std::u16string name = fromBytes(bytes);
        if (!equalIgnoringCase(name, component)) return;
        if (!best || ntfsOrder(name, *best)) {
            best = std::move(name);
            bestBytes = bytes;
        }
    });
    if (exactFound) return exact;
    if (!best) return std::nullopt;
    return bestBytes;
}

// The entry of `directory` that names `component`. A directory not read yet
// is asked for the exact name first, which a volume answers with one call
// however large the directory; only when that fails is it read.
std::optional<std::string> findComponent(const std::string& directory, std::u16string_view component,
                                         PathMemory& memory) {
    const std::string exact = toBytes(component);
    const auto known = memory.listings.find(directory);
    if (known != memory.listings.end()) return findInListing(known->second, component, exact);
    if (exists(joinPath(directory, exact))) return exact;
    Listing scratch;
    const Listing* listing = listingOf(directory, memory, scratch);
    if (listing == nullptr) return std::nullopt;
    return findInListing(*listing, component, exact);
}

}  // namespace

bool isSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

std::string currentDirectory() {
    char* current = ::getcwd(nullptr, 0);
    if (current == nullptr) return {};
    std::string directory(current);
    std::free(current);
    return directory;
}

std::string joinPath(const std::string& directory, const std::string& name) {
    if (directory.empty()) return name;
    if (directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

const Listing* listingOf(const std::string& directory, PathMemory& memory, Listing& scratch) {
    if (!memory.active) return readDirectory(directory, scratch) ? &scratch : nullptr;
    const auto known = memory.listings.find(directory);
    if (known != memory.listings.end()) return &known->second;
    if (!readDirectory(directory, scratch)) return nullptr;
    return &memory.listings.emplace(directory, std::move(scratch)).first->second;
}

std::optional<std::string> resolvePath(std::u16string_view path, PathMemory& memory) {
    if (path.empty()) return std::nullopt;
    // What is kept is kept by absolute path, so that it holds wherever the
    // run's current directory is.
    std::string resolved;
    if (isSeparator(path[0])) resolved = "/";
    else if (memory.active) resolved = memory.currentDirectory.empty() ? currentDirectory() : memory.currentDirectory;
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
        std::optional<std::string> name;
        if (memory.active) {
            auto key = std::make_pair(resolved, std::u16string(component));
            const auto known = memory.components.find(key);
            if (known != memory.components.end()) {
                name = known->second;
            } else {
                name = findComponent(resolved, component, memory);
                memory.components.emplace(std::move(key), name);
            }
        } else {
            name = findComponent(resolved, component, memory);
        }
        if (!name) return std::nullopt;
        resolved = joinPath(resolved, *name);
    }
    return resolved.empty() ? std::string(".") : resolved;
}

}  // namespace winsvc

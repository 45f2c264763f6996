// The layer over a POSIX file system that holds a Windows installation
// (a mounted volume, an offline image, a Wine prefix). Each operation keeps
// the Windows contract the report relies on:
// - paths take "\" and "/" as separators and match each component exactly,
//   else without regard to case, as a Windows volume mounted here needs;
// - wide text is UTF-16; a file-name byte that is not UTF-8 travels as the
//   lone surrogate U+DC80 + byte and is written back as that byte;
// - output is UTF-8 with "\n" line ends.
#include "winsvc.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "format.h"
#include "peversion.h"

extern char** environ;

namespace winsvc {

namespace {

// --- Text ---------------------------------------------------------------

constexpr char16_t escapedByteBase = 0xDC00;

// Decodes UTF-8; every byte that does not start a valid, shortest-form
// sequence of a scalar value becomes U+DC80..U+DCFF.
std::u16string fromBytes(const std::string& bytes) {
    std::u16string out;
    out.reserve(bytes.size());
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char b = s[i];
        std::size_t length = 0;
        char32_t cp = 0;
        char32_t minimum = 0;
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            length = 2, cp = b & 0x1F, minimum = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            length = 3, cp = b & 0x0F, minimum = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            length = 4, cp = b & 0x07, minimum = 0x10000;
        }
        bool valid = length != 0 && i + length <= n;
        for (std::size_t k = 1; valid && k < length; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) valid = false;
            else cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        valid = valid && cp >= minimum && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        if (!valid) {
            out.push_back(static_cast<char16_t>(escapedByteBase + b));
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += length;
    }
    return out;
}

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The inverse of fromBytes; a lone surrogate that stands for no byte is "?".
std::string toBytes(const char16_t* text, std::size_t length) {
    std::string out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        const char16_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            appendUtf8(out, 0x10000 + ((char32_t(c) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else if (c >= escapedByteBase + 0x80 && c <= escapedByteBase + 0xFF) {
            out.push_back(static_cast<char>(c - escapedByteBase));
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            out.push_back('?');
        } else {
            appendUtf8(out, c);
        }
    }
    return out;
}

std::string toBytes(const std::u16string& text) { return toBytes(text.data(), text.size()); }

// Upper case as Windows compares names, for the scripts a Windows volume
// commonly holds: ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic.
// Every pair has the same UTF-8 length, and ASCII pairs only with ASCII,
// which lets mayMatchBytes reject a name without decoding it.
char16_t upcaseUnit(char16_t c) {
    if (c >= u'a' && c <= u'z') return c - 0x20;
    if (c < 0xE0) return c == 0xB5 ? char16_t(0x39C) : c;
    if (c <= 0xFE) return c == 0xF7 ? c : char16_t(c - 0x20);
    if (c == 0xFF) return 0x178;
    if (c >= 0x100 && c <= 0x17F) {
        // Pairs of upper and lower case, upper first, except where the pairing
        // shifts by one after the dotless i; those without a partner stay.
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c : char16_t(c - 1);
        if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
        return (c & 1) ? char16_t(c - 1) : c;
    }
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 0x20;
    if (c == 0x3C2) return 0x3A3;
    if (c >= 0x430 && c <= 0x44F) return c - 0x20;
    if (c >= 0x450 && c <= 0x45F) return c - 0x50;
    return c;
}

// A cheap first test, on the raw bytes, of whether `name` can begin with
// `prefix` without regard to case: partners align byte for byte, so an ASCII
// byte must meet the same letter in either case. Names that pass are
// decoded and compared in full.
bool mayMatchBytes(const char* name, std::size_t nameLength, const std::string& prefix) {
    if (nameLength < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const unsigned char a = static_cast<unsigned char>(prefix[i]);
        const unsigned char b = static_cast<unsigned char>(name[i]);
        if ((a & 0x80) && (b & 0x80)) continue;
        if (upcaseUnit(a) != upcaseUnit(b)) return false;
    }
    return true;
}

bool equalIgnoringCase(const std::u16string& left, const std::u16string& right) {
    if (left.size() != right.size()) return false;
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (upcaseUnit(left[i]) != upcaseUnit(right[i])) return false;
    }
    return true;
}

// NTFS keeps a directory's names in the ordinal order of their upper-cased
// UTF-16 units; names equal in that order fall back to their own units.
bool ntfsOrder(const std::u16string& left, const std::u16string& right) {
    const std::size_t n = std::min(left.size(), right.size());
    for (std::size_t i = 0; i < n; ++i) {
        const char16_t a = upcaseUnit(left[i]);
        const char16_t b = upcaseUnit(right[i]);
        if (a != b) return a < b;
    }
    if (left.size() != right.size()) return left.size() < right.size();
    return left < right;
}

// Whole-name match of "*" and "?" without regard to case.
bool matchesPattern(const std::u16string& name, const std::u16string& pattern) {
    std::size_t n = 0, p = 0;
    std::size_t starPattern = std::u16string::npos, starName = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == u'?' || (pattern[p] != u'*' && upcaseUnit(pattern[p]) == upcaseUnit(name[n])))) {
            ++n, ++p;
        } else if (p < pattern.size() && pattern[p] == u'*') {
            starPattern = p++;
            starName = n;
        } else if (starPattern != std::u16string::npos) {
            p = starPattern + 1;
            n = ++starName;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == u'*') ++p;
    return p == pattern.size();
}

// --- Paths --------------------------------------------------------------

bool isSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

bool exists(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

std::string joinPath(const std::string& directory, const std::string& name) {
    if (directory.empty()) return name;
    if (directory.back() == '/') return directory + name;
    return directory + "/" + name;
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
            const char c = name[letters[k]];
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
std::optional<std::string> findComponent(const std::string& directory, const std::u16string& component) {
    const std::string exact = toBytes(component);
    if (exists(joinPath(directory, exact))) return exact;
    if (isProbeable(exact)) return probeCaseVariants(directory, exact);
    DIR* stream = ::opendir(directory.empty() ? "." : directory.c_str());
    if (stream == nullptr) return std::nullopt;
    std::optional<std::u16string> best;
    std::string bestBytes;
    while (const dirent* entry = ::readdir(stream)) {
        const std::size_t length = std::strlen(entry->d_name);
        if (length != exact.size() || !mayMatchBytes(entry->d_name, length, exact)) continue;
        std::u16string name = fromBytes(std::string(entry->d_name, length));
        if (!equalIgnoringCase(name, component)) continue;
        if (!best || ntfsOrder(name, *best)) {
            best = std::move(name);
            bestBytes = entry->d_name;
        }
    }
    ::closedir(stream);
    if (!best) return std::nullopt;
    return bestBytes;
}

// Maps a Windows-style path onto this file system. A path that names an
// entry exactly as it stands is taken whole first, so that a directory whose
// POSIX name holds "\" (saved by the run and set again) is found as itself.
std::optional<std::string> resolvePath(const std::u16string& path) {
    if (path.empty()) return std::nullopt;
    const std::string literal = toBytes(path);
    if (exists(literal)) return literal;
    std::string resolved = isSeparator(path[0]) ? "/" : "";
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = start;
        while (end < path.size() && !isSeparator(path[end])) ++end;
        const std::u16string component = path.substr(start, end - start);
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

// --- Enumeration --------------------------------------------------------

struct FoundEntry {
    std::u16string name;
    bool isDirectory;
};

struct Search {
    std::vector<FoundEntry> entries;
    std::size_t next = 0;
};

void storeEntry(const FoundEntry& entry, WIN32_FIND_DATAW* record) {
    *record = WIN32_FIND_DATAW{};
    record->dwFileAttributes = entry.isDirectory ? fileAttributeDirectory : fileAttributeNormal;
    std::copy(entry.name.begin(), entry.name.end(), record->cFileName);
    record->cFileName[entry.name.size()] = 0;
}

// --- Environment --------------------------------------------------------

// The value of the variable named `name`, matched without regard to case as
// Windows does; an exact match wins over a case-folded one.
std::optional<std::u16string> environmentValue(const std::u16string& name) {
    std::optional<std::u16string> folded;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const char* equals = std::strchr(*entry, '=');
        if (equals == nullptr || equals == *entry) continue;
        const std::u16string entryName = fromBytes(std::string(*entry, static_cast<std::size_t>(equals - *entry)));
        if (entryName == name) return fromBytes(equals + 1);
        if (!folded && equalIgnoringCase(entryName, name)) folded = fromBytes(equals + 1);
    }
    return folded;
}

// --- Version information ------------------------------------------------

// The version block of the file `path` names, if it is a regular file that
// holds one. Anything else (a FIFO, a device, a directory) is never read, so
// the run cannot block on it.
std::optional<std::vector<unsigned char>> versionBlockOf(const WCHAR* path) {
    if (path == nullptr) return std::nullopt;
    const std::optional<std::string> resolved = resolvePath(path);
    struct stat info;
    // A device can act on being opened: test the kind first, and again on
    // what was opened, in case the name changed in between.
    if (!resolved || ::stat(resolved->c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    const int fd = ::open(resolved->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    std::vector<unsigned char> block;
    const bool found = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && readVersionBlockFromFile(fd, block);
    ::close(fd);
    if (!found) return std::nullopt;
    return block;
}

// The fixed record of a block, when the root value holds all of it with its
// signature.
std::optional<VS_FIXEDFILEINFO> fixedRecordOf(const std::vector<unsigned char>& block) {
    void* value = nullptr;
    unsigned length = 0;
    VS_FIXEDFILEINFO fixed;
    if (!findRootValue(block.data(), &value, &length) || length < sizeof fixed) return std::nullopt;
    std::memcpy(&fixed, value, sizeof fixed);
    if (fixed.dwSignature != fixedFileInfoSignature) return std::nullopt;
    return fixed;
}

}  // namespace

// --- The operations -----------------------------------------------------

// There is no file-system redirection here, as on 32-bit Windows.
BOOL Wow64DisableWow64FsRedirection(void**) { return 0; }
BOOL Wow64RevertWow64FsRedirection(void*) { return 0; }

DWORD ExpandEnvironmentStringsW(const WCHAR* source, WCHAR* destination, DWORD size) {
    if (source == nullptr) return 0;
    const std::u16string text(source);
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t close = text[i] == u'%' ? text.find(u'%', i + 1) : std::u16string::npos;
        if (close == std::u16string::npos) {
            out.push_back(text[i++]);
            continue;
        }
        const std::u16string name = text.substr(i + 1, close - i - 1);
        const std::optional<std::u16string> value = name.empty() ? std::nullopt : environmentValue(name);
        if (value) {
            out += *value;
            i = close + 1;
        } else {
            // An undefined name stays as written; its closing "%" may open the next one.
            out.append(text, i, close - i);
            i = close;
        }
    }
    const std::size_t needed = out.size() + 1;
    if (needed > 0xFFFFFFFFu) return 0;
    if (destination != nullptr && needed <= size) {
        std::copy(out.begin(), out.end(), destination);
        destination[out.size()] = 0;
    }
    return static_cast<DWORD>(needed);
}

DWORD GetCurrentDirectoryW(DWORD bufferLength, WCHAR* buffer) {
    char* current = ::getcwd(nullptr, 0);
    if (current == nullptr) return 0;
    const std::u16string directory = fromBytes(current);
    std::free(current);
    if (directory.size() + 1 > bufferLength || buffer == nullptr) return static_cast<DWORD>(directory.size() + 1);
    std::copy(directory.begin(), directory.end(), buffer);
    buffer[directory.size()] = 0;
    return static_cast<DWORD>(directory.size());
}

BOOL SetCurrentDirectoryW(const WCHAR* pathName) {
    if (pathName == nullptr) return 0;
    const std::optional<std::string> path = resolvePath(pathName);
    return path && ::chdir(path->c_str()) == 0;
}

// The version of the installation that %windir% names, from the file
// version of its kernel32.dll. A program whose manifest lists no supported
// OS versions is told 6.2 by Windows 8 and later, as here.
BOOL GetVersionExW(OSVERSIONINFOW* versionInformation) {
    if (versionInformation == nullptr || versionInformation->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW)) return 0;
    WCHAR path[pathCapacity];
    const DWORD expanded = ExpandEnvironmentStringsW(u"%windir%\\system32\\kernel32.dll", path, pathCapacity);
    if (expanded == 0 || expanded > pathCapacity) return 0;
    const std::optional<std::vector<unsigned char>> block = versionBlockOf(path);
    const std::optional<VS_FIXEDFILEINFO> fixed = block ? fixedRecordOf(*block) : std::nullopt;
    if (!fixed) return 0;
    DWORD major = fixed->dwFileVersionMS >> 16;
    DWORD minor = fixed->dwFileVersionMS & 0xFFFF;
    DWORD build = fixed->dwFileVersionLS >> 16;
    if (major > 6 || (major == 6 && minor >= 2)) major = 6, minor = 2, build = 9200;
    versionInformation->dwMajorVersion = major;
    versionInformation->dwMinorVersion = minor;
    versionInformation->dwBuildNumber = build;
    versionInformation->dwPlatformId = 2;  // VER_PLATFORM_WIN32_NT
    versionInformation->szCSDVersion[0] = 0;
    return 1;
}

HANDLE FindFirstFileW(const WCHAR* fileName, WIN32_FIND_DATAW* findFileData) {
    if (fileName == nullptr || findFileData == nullptr) return searchFailed();
    const std::u16string path(fileName);
    std::size_t split = path.size();
    while (split > 0 && !isSeparator(path[split - 1])) --split;
    const std::u16string pattern = path.substr(split);
    if (pattern.empty()) return searchFailed();
    std::optional<std::string> directory = std::string(".");
    if (split > 0) directory = split == 1 ? std::string("/") : resolvePath(path.substr(0, split - 1));
    if (!directory) return searchFailed();

    // The pattern's text before its first wildcard, for the byte-level test.
    const std::string literalPrefix = toBytes(pattern.substr(0, pattern.find_first_of(u"*?")));
    DIR* stream = ::opendir(directory->c_str());
    if (stream == nullptr) return searchFailed();
    auto* search = new Search;
    while (const dirent* entry = ::readdir(stream)) {
        const std::size_t length = std::strlen(entry->d_name);
        if (!mayMatchBytes(entry->d_name, length, literalPrefix)) continue;
        std::u16string name = fromBytes(std::string(entry->d_name, length));
        if (name.size() >= pathCapacity || !matchesPattern(name, pattern)) continue;
        search->entries.push_back({std::move(name), entry->d_type == DT_DIR});
    }
    ::closedir(stream);
    if (search->entries.empty()) {
        delete search;
        return searchFailed();
    }
    std::sort(search->entries.begin(), search->entries.end(),
              [](const FoundEntry& a, const FoundEntry& b) { return ntfsOrder(a.name, b.name); });
    storeEntry(search->entries[search->next++], findFileData);
    return search;
}

BOOL FindNextFileW(HANDLE findFile, WIN32_FIND_DATAW* findFileData) {
    if (findFile == nullptr || findFile == searchFailed() || findFileData == nullptr) return 0;
    auto* search = static_cast<Search*>(findFile);
    if (search->next >= search->entries.size()) return 0;
    storeEntry(search->entries[search->next++], findFileData);
    return 1;
}

BOOL FindClose(HANDLE findFile) {
    if (findFile == nullptr || findFile == searchFailed()) return 0;
    delete static_cast<Search*>(findFile);
    return 1;
}

DWORD GetFileVersionInfoSizeW(const WCHAR* fileName, DWORD* handle) {
    if (handle != nullptr) *handle = 0;
    const std::optional<std::vector<unsigned char>> block = versionBlockOf(fileName);
    return block ? static_cast<DWORD>(block->size()) : 0;
}

// Copies at most `length` bytes of the block. A copy cut short declares its
// own length, so that the root query stays inside what was copied.
BOOL GetFileVersionInfoW(const WCHAR* fileName, DWORD, DWORD length, void* data) {
    if (data == nullptr || length < 2) return 0;
    const std::optional<std::vector<unsigned char>> block = versionBlockOf(fileName);
    if (!block) return 0;
    const std::size_t copied = std::min<std::size_t>(length, block->size());
    std::memcpy(data, block->data(), copied);
    if (copied < block->size()) {
        auto* bytes = static_cast<unsigned char*>(data);
        bytes[0] = static_cast<unsigned char>(copied & 0xFF);
        bytes[1] = static_cast<unsigned char>(copied >> 8);
    }
    return 1;
}

// Only the root block, the one query the report makes.
BOOL VerQueryValueW(const void* block, const WCHAR* subBlock, void** buffer, unsigned* length) {
    if (block == nullptr || subBlock == nullptr || buffer == nullptr || length == nullptr) return 0;
    if (std::u16string_view(subBlock) != u"\\") return 0;
    return findRootValue(block, buffer, length);
}

void printFormatted(const WCHAR* format, ...) {
    std::u16string text;
    std::va_list arguments;
    va_start(arguments, format);
    formatWide(format, arguments, [](void* context, const WCHAR* units, std::size_t count) {
        static_cast<std::u16string*>(context)->append(units, count);
    }, &text);
    va_end(arguments);
    const std::string bytes = toBytes(text);
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}

}  // namespace winsvc

// The layer over a POSIX file system that holds a Windows installation (a
// mounted volume, an offline image, a Wine prefix): the operations the
// report calls, under their Windows names. The helpers it stands on are
// units of their own: textcodec (file-system bytes as UTF-16), winnames
// (how Windows compares, orders and matches names), posixpath (Windows paths
// on this file system) and peversion (the version resource of a PE file).
//
// Where it knowingly differs from Windows:
// - names are only long names: a short 8.3 name (PROGRA~1) finds nothing,
//   and a pattern matches long names only;
// - the version resource's language is chosen as neutral, then English
//   (United States), then the first, where Windows consults the user
//   interface language;
// - there is no file-system redirection, as on 32-bit Windows;
// - the OS version comes from %windir%\system32\kernel32.dll's file
//   version, not from the running system.
#include "winsvc.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "format.h"
#include "peversion.h"
#include "posixpath.h"
#include "textcodec.h"
#include "winnames.h"

extern char** environ;

namespace winsvc {

namespace {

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
    void* value = nullptr;
    unsigned length = 0;
    VS_FIXEDFILEINFO fixed{};
    if (!block || !findRootValue(block->data(), block->size(), &value, &length) ||
        !copyFixedFileInfo(value, length, fixed))
        return 0;
    DWORD major = fixed.dwFileVersionMS >> 16;
    DWORD minor = fixed.dwFileVersionMS & 0xFFFF;
    DWORD build = fixed.dwFileVersionLS >> 16;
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
        const std::string_view bytes(entry->d_name);
        if (!mayMatchBytes(bytes, literalPrefix)) continue;
        std::u16string name = fromBytes(bytes);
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
    // The block is what GetFileVersionInfoW stored: its wLength says how
    // much of it there is.
    const auto* bytes = static_cast<const unsigned char*>(block);
    const std::size_t blockSize = bytes[0] | std::size_t{bytes[1]} << 8;
    return findRootValue(block, blockSize, buffer, length);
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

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
// - names are compared by the upcase table of an NTFS volume as mkntfs
//   writes it, which another Windows version's volume may not share;
// - of several names equal without regard to case, which only a POSIX file
//   system holds, the exact one is taken, else the first in NTFS order;
// - the version resource's language is chosen as neutral, then English
//   (United States), then the first, where Windows consults the user
//   interface language;
// - there is no file-system redirection, as on 32-bit Windows;
// - the OS version comes from %windir%\system32\kernel32.dll's file
//   version, not from the running system;
// - a run reads each directory once and does not see it change;
// - output is UTF-8, with every control character of a name shown as "?".
#include "winsvc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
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

// --- The run's view of the installation ---------------------------------

// On Windows a run sees the native system directory while redirection is
// switched off. Here the same pair of calls brackets what the run reads:
// between them each directory is read once, each path component looked up
// once and each version block read once, as the installation does not
// change under a run; and a relative windir means the directory the run
// started in. Outside a run nothing is kept.
struct RunView {
    PathMemory paths;
    std::string startDirectory;  // where the run began
    std::map<std::string, std::optional<std::vector<unsigned char>>> versionBlocks;  // by resolved path
    std::u16string reportedDirectory;  // what GetCurrentDirectoryW last answered
};

RunView& view() {
    static RunView instance;
    return instance;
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
        const std::u16string entryName = fromBytes(std::string_view(*entry, static_cast<std::size_t>(equals - *entry)));
        if (entryName == name) return fromBytes(equals + 1);
        if (!folded && equalIgnoringCase(entryName, name)) folded = fromBytes(equals + 1);
    }
    return folded;
}

// A relative windir is taken from the directory the run started in, so that
// it names the same installation for every operation of the run, wherever
// the run has moved to by then.
std::u16string anchoredWindir(std::u16string value) {
    if (value.empty() || isSeparator(value[0])) return value;
    const std::string start = view().paths.active ? view().startDirectory : currentDirectory();
    if (start.empty()) return value;
    return fromBytes(start) + u"/" + value;
}

// --- Version information ------------------------------------------------

// The version block of the file `path` names, if it is a regular file that
// holds one. Anything else (a FIFO, a device, a directory) is never read, so
// the run cannot block on it.
std::optional<std::vector<unsigned char>> readVersionBlockOf(const std::string& resolved);

std::optional<std::vector<unsigned char>> versionBlockOf(const WCHAR* path) {
    if (path == nullptr) return std::nullopt;
    RunView& run = view();
    const std::optional<std::string> resolved = resolvePath(path, run.paths);
    if (!resolved) return std::nullopt;
    if (!run.paths.active) return readVersionBlockOf(*resolved);
    const auto known = run.versionBlocks.find(*resolved);
    if (known != run.versionBlocks.end()) return known->second;
    return run.versionBlocks.emplace(*resolved, readVersionBlockOf(*resolved)).first->second;
}

std::optional<std::vector<unsigned char>> readVersionBlockOf(const std::string& resolved) {
    struct stat info {};
    // A device can act on being opened: test the kind first, and again on
    // what was opened (the reader reads only a regular file), in case the
    // name changed in between.
    if (::stat(resolved.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    const int fd = ::open(resolved.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    std::vector<unsigned char> block;
    const bool found = readVersionBlockFromFile(fd, block);
    ::close(fd);
    if (!found) return std::nullopt;
    return block;
}

}  // namespace

// --- The operations -----------------------------------------------------

// There is no file-system redirection here, as on 32-bit Windows, so both
// calls fail; they only begin and end the run's view.
BOOL Wow64DisableWow64FsRedirection(void**) {
    RunView& run = view();
    run = RunView{};
    run.startDirectory = currentDirectory();
    run.paths.active = true;
    return 0;
}

BOOL Wow64RevertWow64FsRedirection(void*) {
    view() = RunView{};
    return 0;
}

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
        std::optional<std::u16string> value = name.empty() ? std::nullopt : environmentValue(name);
        if (value && equalIgnoringCase(name, u"windir")) value = anchoredWindir(std::move(*value));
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
    const std::string current = currentDirectory();
    if (current.empty()) return 0;
    const std::u16string directory = fromBytes(current);
    if (directory.size() + 1 > bufferLength || buffer == nullptr) return static_cast<DWORD>(directory.size() + 1);
    std::copy(directory.begin(), directory.end(), buffer);
    buffer[directory.size()] = 0;
    view().reportedDirectory = directory;
    return static_cast<DWORD>(directory.size());
}

BOOL SetCurrentDirectoryW(const WCHAR* pathName) {
    if (pathName == nullptr) return 0;
    RunView& run = view();
    // The directory this layer reported is set again as the POSIX name it
    // is, even when that name holds a "\"; any other path is resolved.
    const std::u16string_view asked(pathName);
    const std::optional<std::string> path =
        !run.reportedDirectory.empty() && asked == run.reportedDirectory ? toBytes(asked) : resolvePath(asked, run.paths);
    if (!path || ::chdir(path->c_str()) != 0) return 0;
    run.paths.currentDirectory = run.paths.active && (*path)[0] == '/' ? *path : std::string();
    return 1;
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
    RunView& run = view();
    const std::u16string_view directoryName = split == 0   ? u"."
                                              : split == 1 ? u"/"
                                                           : std::u16string_view(path).substr(0, split - 1);
    const std::optional<std::string> directory = resolvePath(directoryName, run.paths);
    if (!directory) return searchFailed();
    Listing scratch;
    const Listing* listing = listingOf(*directory, run.paths, scratch);
    if (listing == nullptr) return searchFailed();

    // The pattern's text before its first wildcard, for the byte-level test.
    const std::string literalPrefix = toBytes(pattern.substr(0, pattern.find_first_of(u"*?")));
    auto* search = new Search;
    forEachEntry(*listing, [&](std::string_view bytes, bool isDirectory) {
        if (!mayMatchBytes(bytes, literalPrefix)) return;
        std::u16string name = fromBytes(bytes);
        if (name.size() >= pathCapacity || !matchesPattern(name, pattern)) return;
        search->entries.push_back({std::move(name), isDirectory});
    });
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

namespace {

// What a file name may not write here, where the output is UTF-8 for a
// terminal or a line reader: every control character, the C1 controls
// U+0080 to U+009F (CSI among them) also as the raw bytes 0x80 to 0x9F of a
// name that is not UTF-8, and the line and paragraph separators U+2028 and
// U+2029, on which many line readers split.
bool isHiddenFromUtf8Output(WCHAR unit) {
    return isAsciiControl(unit) || (unit >= 0x80 && unit <= 0x9F) || unit == 0x2028 || unit == 0x2029 ||
           (unit >= escapedByteBase + 0x80 && unit <= escapedByteBase + 0x9F);
}

}  // namespace

void printFormatted(const WCHAR* format, ...) {
    std::u16string text;
    std::va_list arguments;
    va_start(arguments, format);
    formatWide(format, arguments, isHiddenFromUtf8Output, [](void* context, const WCHAR* units, std::size_t count) {
        static_cast<std::u16string*>(context)->append(units, count);
    }, &text);
    va_end(arguments);
    const std::string bytes = toBytes(text);
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}

}  // namespace winsvc

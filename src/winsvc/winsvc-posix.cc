// The layer over a POSIX file system that holds a Windows installation (a
// mounted volume, a Wine prefix): the operations the report calls, under
// their Windows names. It stands on units of its own: textcodec (file-system
// bytes as UTF-16), winnames (how Windows compares, orders and matches
// names), posixpath (Windows paths over a source of directories), hostfs
// (the host file system as such a source) and peversion (the version
// resource of a PE file). Where it knowingly answers otherwise than Windows
// is listed in the README, under "Differences from Windows".
//
// No operation ends the process: one that cannot get the memory it needs
// fails, as any other failure of that operation does.
#include "winsvc.h"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "diagnostic.h"
#include "format.h"
#include "hostfs.h"
#include "imagereader/httpsurl.h"
#include "imagereader/imagefs.h"
#include "peversion.h"
#include "posixpath.h"
#include "textcodec.h"
#include "winnames.h"

extern char** environ;

namespace winsvc {

namespace {

// --- The layer's state -------------------------------------------------

// On Windows a run sees the native system directory while redirection is
// switched off. Here the same pair of calls marks the start and the end of
// the run: at its start the layer takes a handle on the directory the run
// started in, from which a relative windir is taken, and begins to remember
// the small directories it reads (posixpath.h says how, and why that stays
// true); at its end it forgets them and makes that directory current again.
struct LayerState {
    bool inRun = false;
    DirectoryHandle start;
    // The top of the image a URL windir names, entered at the run's start.
    DirectoryHandle urlImage;
    // The current directory's own path, as the layer set it, and the
    // directory it set: the path holds while that is still current.
    std::optional<WindowsPath> currentPath;
    DirectoryStamp currentIdentity;
    // A current directory that the process's own cannot be, one inside an
    // image: the layer holds it, and looks relative paths up from it.
    DirectoryHandle heldCurrent;
    DirectoryMemory memory;
    // The version block read last, and the file it was read from: the
    // report asks for its size and then for the block itself.
    std::optional<std::vector<unsigned char>> lastBlock;
    FileStamp lastBlockFile;
    // What GetCurrentDirectoryW last answered, and that directory's handle.
    std::u16string reported;
    DirectoryHandle reportedDirectory;
    bool reportedIsStart = false;
    std::optional<WindowsPath> reportedPath;
    // Whether the run has said that its system directory could not be entered.
    bool toldOfSystemDirectory = false;
};

LayerState& layerState() {
    static LayerState state;
    return state;
}

void forgetReported(LayerState& state) {
    if (!state.reportedIsStart) closeDirectory(state.reportedDirectory);
    state.reportedDirectory = DirectoryHandle{};
    state.reportedIsStart = false;
    state.reported.clear();
    state.reportedPath.reset();
}

void resetLayer(LayerState& state) {
    forgetReported(state);
    closeDirectory(state.heldCurrent);
    closeDirectory(state.start);
    closeDirectory(state.urlImage);
    closeImages();
    state = LayerState{};
}

// Makes `directory` current: the process's own current directory when it is
// a host directory, else one the layer holds.
bool makeCurrent(LayerState& state, const DirectoryHandle& directory) {
    if (isHostHandle(directory)) {
        if (!makeHostDirectoryCurrent(directory)) return false;
        closeDirectory(state.heldCurrent);
        return true;
    }
    DirectoryHandle held;
    if (directory.methods == nullptr || directory.methods->openDirectory(directory, ".", held) != OpenResult::opened)
        return false;
    closeDirectory(state.heldCurrent);
    state.heldCurrent = held;
    return true;
}

DirectoryHandle currentDirectory(const LayerState& state) {
    return state.heldCurrent.methods != nullptr ? state.heldCurrent : hostCurrentDirectory();
}

bool openRoot(DirectoryHandle& root) { return openHostDirectory("/", root); }

// The current directory's own path, if the directory the layer set is still
// current. Within a run only the layer changes it; outside one anyone may
// have, and it is asked.
const WindowsPath* currentPathOf(LayerState& state) {
    if (!state.currentPath) return nullptr;
    if (state.inRun || state.heldCurrent.methods != nullptr) return &*state.currentPath;
    const DirectoryHandle current = hostCurrentDirectory();
    DirectoryStamp now;
    if (current.methods->stamp(current, now) && isSameDirectory(now, state.currentIdentity)) return &*state.currentPath;
    state.currentPath.reset();
    return nullptr;
}

void setCurrentPath(LayerState& state, const WindowsPath& path, const DirectoryHandle& directory) {
    state.currentPath.reset();
    if (state.inRun || directory.methods->stamp(directory, state.currentIdentity)) state.currentPath = path;
}

// Where `path` is looked up from. The current directory's own path is asked
// for only where Windows' rule for a full path under it can apply.
PathBases basesOf(LayerState& state, const WindowsPath& path) {
    PathBases bases;
    bases.current = currentDirectory(state);
    bases.currentClosesOpen = state.heldCurrent.methods == nullptr;
    if (state.currentPath && path.base != WindowsPath::Base::current && pathLiesUnder(path, *state.currentPath))
        bases.currentPath = currentPathOf(state);
    bases.start = state.start;
    bases.urlImage = state.urlImage;
    bases.openRoot = openRoot;
    return bases;
}

// Runs `operation`; its answer, or `failed` when it could not get memory.
template <class Result, class Operation>
Result guarded(Result failed, Operation operation) {
    try {
        return operation();
    } catch (...) {
        return failed;
    }
}

// --- Enumeration --------------------------------------------------------

struct FoundEntry {
    std::u16string name;
    DWORD attributes;
};

struct Search {
    std::vector<FoundEntry> entries;
    std::size_t next = 0;
};

void storeEntry(const FoundEntry& entry, WIN32_FIND_DATAW* record) {
    *record = WIN32_FIND_DATAW{};
    record->dwFileAttributes = entry.attributes;
    std::copy(entry.name.begin(), entry.name.end(), record->cFileName);
    record->cFileName[entry.name.size()] = 0;
}

// Whether `directory` is the root of its volume: its parent is itself, or
// lies on another device.
bool isVolumeRoot(const DirectoryHandle& directory) {
    DirectoryStamp own, parentStamp;
    DirectoryHandle parent;
    if (!directory.methods->stamp(directory, own) ||
        directory.methods->openDirectory(directory, "..", parent) != OpenResult::opened)
        return false;
    const bool stamped = parent.methods->stamp(parent, parentStamp);
    closeDirectory(parent);
    return stamped && (parentStamp.device != own.device || isSameDirectory(parentStamp, own));
}

// The entries of `directory` that match `pattern`, in NTFS order, each with
// the directory attribute when it is a directory or a link to one.
std::vector<FoundEntry> matchingEntries(const DirectoryHandle& directory, std::u16string_view pattern,
                                        DirectoryMemory& memory, bool& read) {
    // What every matching name begins with, for the byte-level test.
    const std::string literalPrefix = toBytes(patternPrefix(pattern));
    std::vector<FoundEntry> entries;
    std::vector<std::size_t> unknownKinds;
    read = forEachEntryBeginning(directory, literalPrefix, memory, [&](std::string_view bytes, EntryKind kind) {
        if (!mayMatchBytes(bytes, literalPrefix)) return true;
        std::u16string name = fromBytes(bytes);
        if (name.size() >= pathCapacity || !matchesPattern(name, pattern)) return true;
        if (kind == EntryKind::unknown) unknownKinds.push_back(entries.size());
        entries.push_back({std::move(name), kind == EntryKind::directory ? fileAttributeDirectory : fileAttributeNormal});
        return true;
    });
    // A listing that failed finds nothing: what it gave is not sorted, nor asked about.
    if (!read) return {};
    // The listing did not say (a link, or a file system that gives no
    // kinds): only the entries that match are asked.
    for (const std::size_t i : unknownKinds) {
        if (directory.methods->isDirectory(directory, toBytes(entries[i].name)))
            entries[i].attributes = fileAttributeDirectory;
    }
    std::sort(entries.begin(), entries.end(),
              [](const FoundEntry& a, const FoundEntry& b) { return ntfsOrder(a.name, b.name); });
    // Every directory but a volume's root begins with "." and "..".
    const bool dot = matchesPattern(u".", pattern), dotDot = matchesPattern(u"..", pattern);
    if ((dot || dotDot) && !isVolumeRoot(directory)) {
        std::vector<FoundEntry> links;
        if (dot) links.push_back({u".", fileAttributeDirectory});
        if (dotDot) links.push_back({u"..", fileAttributeDirectory});
        entries.insert(entries.begin(), links.begin(), links.end());
    }
    return entries;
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
// the run has moved to by then. It is written under the start directory's
// own prefix, which only this layer reads, rather than after that
// directory's host path, which may be longer than any buffer.
std::u16string anchoredWindir(std::u16string value) {
    const LayerState& state = layerState();
    if (namesImageByUrl(toBytes(value.substr(0, 8)))) {
        // The URL itself is never handed out: only its fragment, a path in the image.
        const std::size_t hash = value.find(u'#');
        std::u16string inside = std::u16string(urlImagePrefix) + (hash == std::u16string::npos ? u"" : value.substr(hash + 1));
        wipe(value);
        return inside;
    }
    if (value.empty() || isSeparator(value[0]) || !state.inRun || state.start.methods == nullptr) return value;
    return std::u16string(startDirectoryPrefix) + value;
}

// --- Version information ------------------------------------------------

long long readFileAt(void* file, std::uint64_t offset, void* buffer, std::size_t length) {
    const FileHandle& handle = *static_cast<const FileHandle*>(file);
    return handle.methods->readAt(handle, offset, buffer, length);
}

// The version block of the regular file `path` names, if it holds one. In
// a run, the one read last is answered again while its file is unchanged,
// if the file last changed long enough ago for a change to show (as for
// the directories a run keeps).
std::optional<std::vector<unsigned char>> versionBlockOf(const WCHAR* path) {
    if (path == nullptr) return std::nullopt;
    LayerState& state = layerState();
    const std::optional<WindowsPath> parsed = parseWindowsPath(path);
    if (!parsed) return std::nullopt;
    const FileStamp* known = state.inRun && state.lastBlock ? &state.lastBlockFile : nullptr;
    FileHandle file;
    const OpenResult result = openPathFile(*parsed, basesOf(state, *parsed), state.memory, known, file);
    if (result == OpenResult::unchanged) return state.lastBlock;
    if (result != OpenResult::opened) return std::nullopt;
    std::vector<unsigned char> block;
    const bool found = readVersionBlockFromReader(readFileAt, &file, file.stamp.size, block);
    const FileStamp read = file.stamp;
    closeFile(file);
    if (!found) return std::nullopt;
    if (state.inRun && changedLongAgo(read.changedSeconds)) {
        state.lastBlock = block;
        state.lastBlockFile = read;
    }
    return block;
}

}  // namespace

// --- The operations -----------------------------------------------------

// There is no file-system redirection here, as on 32-bit Windows, so both
// calls fail; they only mark the start and the end of the run.
BOOL Wow64DisableWow64FsRedirection(void**) {
    LayerState& state = layerState();
    resetLayer(state);
    noteStandardError();
    state.inRun = true;
    state.memory.active = true;
    if (openHostDirectory(".", state.start)) {
        WindowsPath startPath;
        startPath.base = WindowsPath::Base::start;
        setCurrentPath(state, startPath, state.start);
    }
    guarded(false, [&state] {
        std::optional<std::u16string> windir = environmentValue(u"windir");
        std::string bytes = windir ? toBytes(*windir) : std::string();
        if (windir) wipe(*windir);
        if (namesImageByUrl(bytes)) {
            nameImagesAfter({});
            enterImageByUrl(bytes, state.urlImage);
        } else {
            nameImagesAfter(bytes);
        }
        wipe(bytes);
        return true;
    });
    return 0;
}

BOOL Wow64RevertWow64FsRedirection(void*) {
    LayerState& state = layerState();
    if (state.start.methods != nullptr) makeHostDirectoryCurrent(state.start);
    resetLayer(state);
    return 0;
}

DWORD ExpandEnvironmentStringsW(const WCHAR* source, WCHAR* destination, DWORD size) {
    if (source == nullptr) return 0;
    return guarded<DWORD>(0, [&]() -> DWORD {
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
            // An undefined name stays as written, both its "%" with it.
            if (value) out += *value;
            else out.append(text, i, close + 1 - i);
            i = close + 1;
        }
        const std::size_t needed = out.size() + 1;
        if (needed > 0xFFFFFFFFu) return 0;
        if (destination != nullptr && needed <= size) {
            std::copy(out.begin(), out.end(), destination);
            destination[out.size()] = 0;
        }
        return static_cast<DWORD>(needed);
    });
}

namespace {

// The current directory's own path text, where the layer set it from the
// root, as Windows keeps it: in the spelling it was given.
std::optional<std::u16string> currentPathText(const WindowsPath* path) {
    if (path == nullptr || path->base != WindowsPath::Base::root) return std::nullopt;
    std::u16string text;
    for (const std::u16string& component : path->components) text += u"/" + component;
    return text.empty() ? u"/" : text;
}

}  // namespace

DWORD GetCurrentDirectoryW(DWORD bufferLength, WCHAR* buffer) {
    return guarded<DWORD>(0, [&]() -> DWORD {
        LayerState& state = layerState();
        const WindowsPath* path = currentPathOf(state);
        std::optional<std::u16string> directory = currentPathText(path);
        // Inside an image only the path the layer set tells where it is.
        if (!directory && state.heldCurrent.methods != nullptr) return 0;
        if (!directory) {
            char* current = ::getcwd(nullptr, 0);
            if (current == nullptr) return 0;
            directory = fromBytes(current);
            std::free(current);
        }
        if (directory->size() + 1 > bufferLength || buffer == nullptr) return static_cast<DWORD>(directory->size() + 1);
        std::copy(directory->begin(), directory->end(), buffer);
        buffer[directory->size()] = 0;
        // Kept with its handle, so that the text is set again as the
        // directory it is, even when its host name holds a "\".
        forgetReported(state);
        if (path != nullptr && path->base == WindowsPath::Base::start && path->parents == 0 &&
            path->components.empty()) {
            state.reportedDirectory = state.start;
            state.reportedIsStart = true;
        } else if (state.heldCurrent.methods != nullptr
                       ? state.heldCurrent.methods->openDirectory(state.heldCurrent, ".", state.reportedDirectory) !=
                             OpenResult::opened
                       : !openHostDirectory(".", state.reportedDirectory)) {
            return static_cast<DWORD>(directory->size());
        }
        state.reported = *directory;
        if (path != nullptr) state.reportedPath = *path;
        return static_cast<DWORD>(directory->size());
    });
}

namespace {

// When the directory `asked` could not be made current: if it is the
// system directory (%windir%\system32), the run lists the directory it
// started in, as Windows does, and a user is told so, once a run.
void tellOfSystemDirectory(LayerState& state, std::u16string_view asked) {
    if (!state.inRun || state.toldOfSystemDirectory) return;
    WCHAR system[pathCapacity];
    const DWORD expanded = ExpandEnvironmentStringsW(u"%windir%\\system32", system, pathCapacity);
    if (expanded == 0 || expanded > pathCapacity || asked != std::u16string_view(system)) return;
    state.toldOfSystemDirectory = true;
    std::optional<std::u16string> windir = environmentValue(u"windir");
    if (windir && namesImageByUrl(toBytes(windir->substr(0, 8)))) {
        // A URL is shown by its host alone: its path and query may be its secret.
        std::string bytes = toBytes(*windir);
        wipe(*windir);
        ImageUrl url;
        *windir = fromBytes(parseImageUrl(bytes, url) == UrlProblem::none ? urlShownName(url) : "https://");
        wipe(bytes);
        wipe(url.fetched);
    }
    char* started = ::getcwd(nullptr, 0);
    const std::string listed = started != nullptr ? escapedForLine(started) : std::string("(its path unknown)");
    std::free(started);
    const std::string what = windir ? "windir=" + escapedForLine(toBytes(*windir)) + ": its system32 cannot be entered"
                                    : std::string("windir is not set");
    writeDiagnostic(what + "; the UMDF section lists the directory the run started in, " + listed + ", instead");
}

}  // namespace

BOOL SetCurrentDirectoryW(const WCHAR* pathName) {
    if (pathName == nullptr) return 0;
    return guarded<BOOL>(0, [&]() -> BOOL {
        LayerState& state = layerState();
        const std::u16string_view asked(pathName);
        if (!state.reported.empty() && asked == state.reported) {
            if (!makeCurrent(state, state.reportedDirectory)) return 0;
            if (state.reportedPath) setCurrentPath(state, *state.reportedPath, state.reportedDirectory);
            else state.currentPath.reset();
            return 1;
        }
        const std::optional<WindowsPath> path = parseWindowsPath(asked);
        if (!path) return 0;
        // A relative path joins the current directory's own path, when that is known.
        const WindowsPath* current = path->base == WindowsPath::Base::current ? currentPathOf(state) : nullptr;
        std::optional<WindowsPath> full;
        if (path->base != WindowsPath::Base::current) full = *path;
        else if (current != nullptr) full = appendRelative(*current, *path);
        DirectoryHandle directory;
        if (!openPathDirectory(*path, basesOf(state, *path), state.memory, directory)) {
            tellOfSystemDirectory(state, asked);
            return 0;
        }
        const bool made = makeCurrent(state, directory);
        if (made && full) setCurrentPath(state, *full, directory);
        else if (made) state.currentPath.reset();
        closeDirectory(directory);
        return made ? 1 : 0;
    });
}

// The version of the installation that %windir% names, from the file
// version of its kernel32.dll. A program whose manifest lists no supported
// OS versions is told 6.2 by Windows 8 and later, as here.
BOOL GetVersionExW(OSVERSIONINFOW* versionInformation) {
    if (versionInformation == nullptr || versionInformation->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW)) return 0;
    WCHAR path[pathCapacity];
    const DWORD expanded = ExpandEnvironmentStringsW(u"%windir%\\system32\\kernel32.dll", path, pathCapacity);
    if (expanded == 0 || expanded > pathCapacity) return 0;
    const std::optional<std::vector<unsigned char>> block =
        guarded<std::optional<std::vector<unsigned char>>>(std::nullopt, [&] { return versionBlockOf(path); });
    void* value = nullptr;
    unsigned length = 0;
    VS_FIXEDFILEINFO fixed{};
    if (!block || !findRootValue(block->data(), block->size(), &value, &length) ||
        !copyFixedFileInfo(block->data(), block->size(), value, length, fixed))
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
    return guarded<HANDLE>(searchFailed(), [&]() -> HANDLE {
        const std::u16string_view path(fileName);
        std::size_t split = path.size();
        while (split > 0 && !isSeparator(path[split - 1])) --split;
        // The pattern is the path's last component, and loses its trailing
        // dots and spaces as one does: "*." is "*", "abc." is "abc".
        std::u16string_view pattern = path.substr(split);
        while (!pattern.empty() && (pattern.back() == u'.' || pattern.back() == u' ')) pattern.remove_suffix(1);
        if (pattern.empty()) return searchFailed();
        // The directory part is read as any path is.
        const std::optional<WindowsPath> directoryPath = split == 0 ? WindowsPath{} : parseWindowsPath(path.substr(0, split));
        if (!directoryPath) return searchFailed();
        LayerState& state = layerState();
        DirectoryHandle directory;
        if (!openPathDirectory(*directoryPath, basesOf(state, *directoryPath), state.memory, directory))
            return searchFailed();
        bool read = false;
        std::vector<FoundEntry> entries;
        try {
            entries = matchingEntries(directory, pattern, state.memory, read);
        } catch (...) {
            read = false;
        }
        closeDirectory(directory);
        if (!read || entries.empty()) return searchFailed();
        auto* search = new Search{std::move(entries), 0};
        storeEntry(search->entries[search->next++], findFileData);
        return search;
    });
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

// Windows asks for room for the block and for a converted copy of it, twice
// the block's length and 4 bytes, and so does this; the copy is not made,
// but its signature is written after the block when there is room.
constexpr unsigned char convertedCopySignature[] = {'F', 'E', '2', 'X'};

DWORD GetFileVersionInfoSizeW(const WCHAR* fileName, DWORD* handle) {
    if (handle != nullptr) *handle = 0;
    return guarded<DWORD>(0, [&]() -> DWORD {
        const std::optional<std::vector<unsigned char>> block = versionBlockOf(fileName);
        return block ? static_cast<DWORD>(2 * block->size() + sizeof convertedCopySignature) : 0;
    });
}

// Copies at most `length` bytes of the block. A copy cut short declares its
// own length, so that a query stays inside what was copied: Windows leaves
// the length the block declares, and its queries then read past the copy.
BOOL GetFileVersionInfoW(const WCHAR* fileName, DWORD, DWORD length, void* data) {
    if (data == nullptr || length < 2) return 0;
    return guarded<BOOL>(0, [&]() -> BOOL {
        const std::optional<std::vector<unsigned char>> block = versionBlockOf(fileName);
        if (!block) return 0;
        auto* bytes = static_cast<unsigned char*>(data);
        const std::size_t copied = std::min<std::size_t>(length, block->size());
        std::memcpy(bytes, block->data(), copied);
        if (copied < block->size()) {
            bytes[0] = static_cast<unsigned char>(copied & 0xFF);
            bytes[1] = static_cast<unsigned char>(copied >> 8);
        } else if (length - copied >= sizeof convertedCopySignature) {
            std::memcpy(bytes + copied, convertedCopySignature, sizeof convertedCopySignature);
        }
        return 1;
    });
}

BOOL VerQueryValueW(const void* block, const WCHAR* subBlock, void** buffer, unsigned* length) {
    if (block == nullptr || subBlock == nullptr || buffer == nullptr || length == nullptr) return 0;
    // The block is what GetFileVersionInfoW stored: its wLength says how
    // much of it there is.
    const auto* bytes = static_cast<const unsigned char*>(block);
    const std::size_t blockSize = bytes[0] | std::size_t{bytes[1]} << 8;
    return guarded<BOOL>(0, [&]() -> BOOL { return findValue(block, blockSize, subBlock, buffer, length); });
}

namespace {

// What a file name may not write here, where the output is UTF-8 for a
// terminal or a line reader: every control character, the C1 controls
// U+0080 to U+009F (CSI among them) also as the raw bytes 0x80 to 0x9F of a
// name that is not UTF-8, and the line and paragraph separators U+2028 and
// U+2029, on which many line readers split. A low surrogate after a high
// one is half of a character, never an escaped byte.
bool isHiddenFromUtf8Output(WCHAR previous, WCHAR unit) {
    return isAsciiControl(unit) || (unit >= 0x80 && unit <= 0x9F) || unit == 0x2028 || unit == 0x2029 ||
           (unit >= escapedByteBase + 0x80 && unit <= escapedByteBase + 0x9F && !isHighSurrogate(previous));
}

}  // namespace

void printFormatted(const WCHAR* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    try {
        std::u16string text;
        formatWide(format, arguments, isHiddenFromUtf8Output, [](void* context, const WCHAR* units, std::size_t count) {
            static_cast<std::u16string*>(context)->append(units, count);
        }, &text);
        const std::string bytes = toBytes(text);
        std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    } catch (...) {
        // Without memory for the line there is nothing to write.
    }
    va_end(arguments);
}

}  // namespace winsvc

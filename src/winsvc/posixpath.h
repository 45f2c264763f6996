// Windows paths over a source of directories (dirsource.h). A path is first
// read as Windows reads it, as text (GetFullPathNameW's rules): "\" and "/"
// both separate, repeated separators count as one, "." and ".." components
// are taken away as text, the last component loses its trailing dots and
// spaces and any other one trailing dot. Then each component names the entry of its directory spelled
// exactly as asked, else the first in NTFS order of those equal to it
// without regard to case, as it would on the NTFS volume the installation
// came from.
//
// Every lookup is made from a directory handle, never from the text of a
// host path, so no host path length limits it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dirsource.h"

namespace winsvc {

bool isSeparator(char16_t c);

// The text that begins a path taken from the directory a run started in;
// what a relative %windir% expands to follows it. No Windows path begins so.
inline constexpr std::u16string_view startDirectoryPrefix = u"\\\\?\\start\\";

// The text that begins a path inside the image a URL windir names; what
// follows its '#' follows it. No Windows path begins so either.
inline constexpr std::u16string_view urlImagePrefix = u"\\\\?\\url\\";

// A path once its text rules are applied: where it starts, how many ".."
// climb above that start (for a relative start only), and the components
// that follow, as the text rules leave them.
struct WindowsPath {
    enum class Base : unsigned char { root, current, start, urlImage };
    Base base = Base::current;
    std::size_t parents = 0;
    std::vector<std::u16string> components;
    bool endsInSeparator = false;  // names a directory, never a file
};

// Reads `text` as a path; nullopt for an empty text, or one of spaces only.
std::optional<WindowsPath> parseWindowsPath(std::u16string_view text);

// `relative` (a path from the current directory) appended to `current`,
// the current directory's own path, with its ".." taken away as text.
WindowsPath appendRelative(const WindowsPath& current, const WindowsPath& relative);

// What a run remembers of the directories it has read in full: the
// listings of a few small ones, each under the directory's identity and the
// time it last changed, so that one read again when it has changed, or
// reached another way, is answered rightly. A directory that changed in the
// last seconds is never kept, since a change within the same tick of its
// clock would leave that time as it was. Larger directories are read again
// whenever they are needed, so what is kept never grows with a directory.
struct DirectoryMemory {
    struct Listing {
        DirectoryStamp stamp;
        std::string entries;  // for each: a kind byte ('d', '-' or '?'), the name, a zero byte
        std::uint64_t lastUse = 0;
    };
    bool active = false;  // outside a run nothing is kept
    std::vector<Listing> listings;
    std::uint64_t uses = 0;
    // The directories read whole that were too large to keep, as they were
    // then: a name's case is found in them by trying its spellings, and
    // what was found for a name is kept.
    std::vector<DirectoryStamp> large;
    struct Folding {
        DirectoryStamp stamp;
        std::string asked;
        std::optional<std::string> name;
    };
    std::vector<Folding> foldings;
    // The names a run found only in another case, so far: where one is
    // looked up again, the directory's kept listing is asked first, and
    // the lookup of the name as spelled, bound to miss, is not made.
    std::vector<std::string> foldedNames;
    // The directories opened by a name that the kept listing of a settled
    // directory gave, a directory there and no link, each under that
    // directory's state: while the state holds, no entry of it has been
    // made, removed or renamed, so the name still leads to the directory
    // held, and a copy of its handle answers the lookup again. Closed when
    // the memory is.
    struct HeldDirectory {
        DirectoryStamp parent;
        std::string name;
        DirectoryHandle handle;
        HeldDirectory(const DirectoryStamp& parentStamp, std::string heldName, const DirectoryHandle& held)
            : parent(parentStamp), name(std::move(heldName)), handle(held) {}
        HeldDirectory(HeldDirectory&& other) noexcept
            : parent(other.parent), name(std::move(other.name)), handle(other.handle) {
            other.handle = DirectoryHandle{};
        }
        HeldDirectory& operator=(HeldDirectory&& other) noexcept {
            if (this != &other) {
                closeDirectory(handle);
                parent = other.parent;
                name = std::move(other.name);
                handle = other.handle;
                other.handle = DirectoryHandle{};
            }
            return *this;
        }
        HeldDirectory(const HeldDirectory&) = delete;
        HeldDirectory& operator=(const HeldDirectory&) = delete;
        ~HeldDirectory() { closeDirectory(handle); }
    };
    std::vector<HeldDirectory> held;
};

// The most a memory keeps, in bytes of listings, and the age a directory's
// last change must have to be kept.
constexpr std::size_t directoryMemoryBudget = std::size_t{192} * 1024;
constexpr std::int64_t settledSeconds = 2;

// Whether a last change at `changedSeconds` lies so far back that any later
// change shows in the time (a time in the future does not).
bool changedLongAgo(std::int64_t changedSeconds);

// Whether the full path `path` lies under `directory`, the current
// directory's own path: the same start, and its components, but for case.
bool pathLiesUnder(const WindowsPath& path, const WindowsPath& directory);

// Where the paths of a lookup start from: the current directory, and its own
// path when known (Windows looks a full path that lies under the current
// directory up from there, not from the root); the run's start directory,
// if any; and how to open the root.
struct PathBases {
    DirectoryHandle current;
    // Whether closing `current` leaves it open (the host's current
    // directory), so that it may be handed out as it is; else a copy is.
    bool currentClosesOpen = true;
    const WindowsPath* currentPath = nullptr;
    DirectoryHandle start;
    DirectoryHandle urlImage;  // the top of the image a URL windir names, if any
    bool (*openRoot)(DirectoryHandle& root) = nullptr;
};

// Calls visit(name, kind) for each entry of `directory`, from the memory
// when it holds the directory as it is now; false when it cannot be read.
// Visit returns false to stop.
template <class Visit>
bool forEachEntry(const DirectoryHandle& directory, DirectoryMemory& memory, Visit visit);

// The directory `path` names, opened into `directory`.
bool openPathDirectory(const WindowsPath& path, const PathBases& bases, DirectoryMemory& memory,
                       DirectoryHandle& directory);

// The regular file `path` names, opened into `file`; `unchanged`, and left
// unopened, when it is the file `known` describes (see SourceMethods).
OpenResult openPathFile(const WindowsPath& path, const PathBases& bases, DirectoryMemory& memory,
                        const FileStamp* known, FileHandle& file);

// As forEachEntry, for a caller that wants only the entries whose names
// begin with `prefix` (UTF-8 bytes) without regard to case: it may be given
// others too, but from a source that can list such a range alone
// (SourceMethods::listBeginning) only that range is read, and not kept.
template <class Visit>
bool forEachEntryBeginning(const DirectoryHandle& directory, std::string_view prefix, DirectoryMemory& memory,
                           Visit visit);

// --- The template's plumbing ----------------------------------------------

bool visitEntries(const DirectoryHandle& directory, DirectoryMemory& memory, EntryVisitor visit, void* context);
bool visitEntriesBeginning(const DirectoryHandle& directory, std::string_view prefix, DirectoryMemory& memory,
                           EntryVisitor visit, void* context);

template <class Visit>
bool forEachEntryBeginning(const DirectoryHandle& directory, std::string_view prefix, DirectoryMemory& memory,
                           Visit visit) {
    return visitEntriesBeginning(directory, prefix, memory, [](void* context, std::string_view name, EntryKind kind) {
        return (*static_cast<Visit*>(context))(name, kind);
    }, &visit);
}

template <class Visit>
bool forEachEntry(const DirectoryHandle& directory, DirectoryMemory& memory, Visit visit) {
    return visitEntries(directory, memory, [](void* context, std::string_view name, EntryKind kind) {
        return (*static_cast<Visit*>(context))(name, kind);
    }, &visit);
}

}  // namespace winsvc

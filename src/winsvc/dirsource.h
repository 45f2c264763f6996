// What the POSIX layer reads, behind one narrow interface: directories held
// open by handle, the names they list, an entry opened by its exact name,
// and files read at an offset. The path rules (posixpath.h) stand on this
// alone and never learn where a directory comes from. The host file system
// is one source (hostfs.h); another, such as the inside of an image file,
// plugs in beside it by filling the same methods for its own handles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace winsvc {

// What an entry is, as far as a listing or a lookup tells.
enum class EntryKind : unsigned char { directory, file, unknown };

// A directory's identity, and the time it last changed, which tells
// whether what was read of it still holds.
struct DirectoryStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t changedSeconds = 0;
    std::int64_t changedNanoseconds = 0;
};

// Whether two stamps are of the same directory, whatever its state.
inline bool isSameDirectory(const DirectoryStamp& a, const DirectoryStamp& b) {
    return a.device == b.device && a.inode == b.inode;
}

struct SourceMethods;

// An open directory. `fd` and `state` belong to the source that opened it.
struct DirectoryHandle {
    const SourceMethods* methods = nullptr;
    int fd = -1;
    void* state = nullptr;
};

// A regular file's identity, size and last change: what tells that a file
// read before is the same file, unchanged.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t changedSeconds = 0;
    std::int64_t changedNanoseconds = 0;
};

inline bool operator==(const FileStamp& a, const FileStamp& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.changedSeconds == b.changedSeconds &&
           a.changedNanoseconds == b.changedNanoseconds;
}

// An open regular file; its stamp gives its size in bytes.
struct FileHandle {
    const SourceMethods* methods = nullptr;
    int fd = -1;
    void* state = nullptr;
    FileStamp stamp;
};

// Called for each entry of a listing but "." and ".."; false stops it.
using EntryVisitor = bool (*)(void* context, std::string_view name, EntryKind kind);

// What an open found: `unchanged` is a file that is the one the caller
// already holds the contents of, and is left unopened; `notDirectory`, an
// entry that is there but is no directory, where a directory was asked for.
enum class OpenResult : unsigned char { opened, unchanged, missing, notDirectory, failed };

// One source's operations. Names are the source's own bytes, matched as the
// source's own file system matches them: the host's exactly, an image's
// NTFS volumes and WIM images as Windows does, without regard to case (the
// name spelled so first). Where a source finds no entry, the path layer
// (posixpath.h) looks for one equal but for case itself. ".." opens the
// parent. None of them ends the process or throws.
struct SourceMethods {
    // Visits every entry; false when the directory cannot be read whole.
    bool (*list)(const DirectoryHandle& directory, EntryVisitor visit, void* context);
    // The child directory `name`: missing when there is no such entry,
    // notDirectory when it is no directory (a source that cannot tell says
    // failed), failed when it cannot be opened.
    OpenResult (*openDirectory)(const DirectoryHandle& parent, std::string_view name, DirectoryHandle& child);
    // The regular file `name`, opened for reading only; anything else (a FIFO,
    // a device, a directory) fails without being opened, so no read can block
    // or act on a device. When it is the file `known` describes, it is left
    // unopened and the answer is `unchanged`.
    OpenResult (*openFile)(const DirectoryHandle& parent, std::string_view name, const FileStamp* known,
                           FileHandle& file);
    // Whether `name` is a directory, following links.
    bool (*isDirectory)(const DirectoryHandle& parent, std::string_view name);
    bool (*stamp)(const DirectoryHandle& directory, DirectoryStamp& stamp);
    // Up to `length` bytes at `offset`; the count read, 0 at the end, -1 on error.
    long long (*readAt)(const FileHandle& file, std::uint64_t offset, void* buffer, std::size_t length);
    void (*closeDirectory)(DirectoryHandle& directory);
    void (*closeFile)(FileHandle& file);
    // Optional (null where a source has no quicker way than `list`): visits
    // at least every entry whose name begins with `prefix` without regard
    // to case, and may leave out any other. A source whose directories are
    // kept in NTFS order finds those few without reading the rest.
    bool (*listBeginning)(const DirectoryHandle& directory, std::string_view prefix, EntryVisitor visit,
                          void* context);
    // Optional: the entry `name`, which is no directory, entered as one where
    // it holds a tree that another source reads, as the host's image files
    // do (imagefs.h); failed where it holds none. The path layer asks it,
    // and only it, when openDirectory said notDirectory.
    OpenResult (*enterFile)(const DirectoryHandle& parent, std::string_view name, DirectoryHandle& child) = nullptr;
    // Optional: whether an entry spelled exactly `name` is there, of any
    // kind, a link not followed. The path layer asks it where a directory
    // too large to keep would otherwise be read again for a name's case.
    bool (*holdsEntry)(const DirectoryHandle& directory, std::string_view name) = nullptr;
    // Optional: the directory that `names`, names spelled exactly and
    // joined by "/", reach from `parent`, each opened as openDirectory opens
    // it, in one call; the answers are openDirectory's, for the whole.
    OpenResult (*openDirectoryPath)(const DirectoryHandle& parent, std::string_view names,
                                    DirectoryHandle& child) = nullptr;
    // Optional: a second handle on the same open directory, closed on its
    // own, made without asking the file system (a copied descriptor).
    bool (*duplicate)(const DirectoryHandle& directory, DirectoryHandle& copy) = nullptr;
};

// Closes a handle of any source and leaves it empty; an empty one is left as it is.
inline void closeDirectory(DirectoryHandle& directory) {
    if (directory.methods != nullptr) directory.methods->closeDirectory(directory);
    directory = DirectoryHandle{};
}

inline void closeFile(FileHandle& file) {
    if (file.methods != nullptr) file.methods->closeFile(file);
    file = FileHandle{};
}

}  // namespace winsvc

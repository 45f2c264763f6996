#include "hostfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "imagereader/imagefs.h"

namespace winsvc {

namespace {

constexpr int directoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY;

// A name of the host is one component: never empty, and without "/" or a
// zero byte, so that no name can reach past the directory it is asked in.
bool isOneComponent(std::string_view name) {
    return !name.empty() && name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Opens a directory to read; one that may be passed through but not read
// (execute permission alone) is still opened, as a path, for the lookups
// made in it.
int openDirectoryAt(int parent, const char* name) {
    int fd;
    do fd = ::openat(parent, name, directoryFlags);
    while (fd < 0 && errno == EINTR);
#ifdef O_PATH
    if (fd < 0 && errno == EACCES) fd = ::openat(parent, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
#endif
    return fd;
}

EntryKind kindOf(unsigned char type) {
    if (type == DT_DIR) return EntryKind::directory;
    if (type == DT_UNKNOWN || type == DT_LNK) return EntryKind::unknown;
    return EntryKind::file;
}

// A descriptor of its own over the directory, read from its first entry:
// the handle's own, duplicated and rewound, or where the handle was opened
// as a path only, or is the current directory, the directory opened anew.
int listingDescriptor(const DirectoryHandle& directory) {
    if (directory.fd != AT_FDCWD) {
        const int copy = ::fcntl(directory.fd, F_DUPFD_CLOEXEC, 0);
        if (copy >= 0) {
            const int flags = ::fcntl(copy, F_GETFL);
            bool readable = flags >= 0;
#ifdef O_PATH
            readable = readable && (flags & O_PATH) == 0;
#endif
            if (readable && ::lseek(copy, 0, SEEK_SET) == 0) return copy;
            ::close(copy);
        }
    }
    return ::openat(directory.fd, ".", directoryFlags);
}

bool visitName(EntryVisitor visit, void* context, const char* name, unsigned char type, bool& stopped) {
    const std::string_view entry(name);
    if (entry == "." || entry == "..") return true;
    stopped = !visit(context, entry, kindOf(type));
    return !stopped;
}

#ifdef __linux__
// The kernel's own records, read straight into a buffer: the C library's
// stream would first ask the file system again what the descriptor is.
struct KernelDirent {
    std::uint64_t inode;
    std::int64_t offset;
    unsigned short length;
    unsigned char type;
    char name[1];
};

// Room for the records of a System32 of some 4,000 entries in one call,
// where the C library's 32 KiB take several. Taken from the heap, not the
// stack: the stack-clash probes would touch each of its 32 pages, a page
// fault each on a run's first listing, where the kernel fills only what
// the directory's records need.
constexpr std::size_t listingBufferBytes = std::size_t{128} * 1024;

bool listHost(const DirectoryHandle& directory, EntryVisitor visit, void* context) {
    const int fd = listingDescriptor(directory);
    if (fd < 0) return false;
    const std::unique_ptr<char[]> records(new (std::nothrow) char[listingBufferBytes]);
    if (records == nullptr) {
        ::close(fd);
        return false;
    }
    char* const buffer = records.get();
    bool whole = true, stopped = false;
    while (!stopped) {
        const long n = ::syscall(SYS_getdents64, fd, buffer, listingBufferBytes);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            whole = n == 0;
            break;
        }
        for (long at = 0; at < n && !stopped;) {
            const auto* entry = reinterpret_cast<const KernelDirent*>(buffer + at);
            if (entry->length == 0 || at + entry->length > n) {
                whole = false;
                stopped = true;
                break;
            }
            visitName(visit, context, entry->name, entry->type, stopped);
            at += entry->length;
        }
    }
    ::close(fd);
    return whole;
}
#else
bool listHost(const DirectoryHandle& directory, EntryVisitor visit, void* context) {
    const int fd = listingDescriptor(directory);
    if (fd < 0) return false;
    DIR* stream = ::fdopendir(fd);
    if (stream == nullptr) {
        ::close(fd);
        return false;
    }
    bool whole = true, stopped = false;
    while (!stopped) {
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (entry == nullptr) {
            whole = errno == 0;
            break;
        }
        visitName(visit, context, entry->d_name, entry->d_type, stopped);
    }
    ::closedir(stream);
    return whole;
}
#endif

// Opens the directory that `path`, relative to `parent`, names.
OpenResult openRelativeDirectory(const DirectoryHandle& parent, std::string_view path, DirectoryHandle& child) {
    const std::string copy(path);
    const int fd = openDirectoryAt(parent.fd, copy.c_str());
    if (fd < 0) {
        if (errno == ENOTDIR) return OpenResult::notDirectory;
        return errno == ENOENT ? OpenResult::missing : OpenResult::failed;
    }
    child = DirectoryHandle{parent.methods, fd, nullptr};
    return OpenResult::opened;
}

OpenResult openHostDirectoryPath(const DirectoryHandle& parent, std::string_view names, DirectoryHandle& child) {
    if (names.empty() || names.front() == '/' || names.find('\0') != std::string_view::npos) return OpenResult::failed;
    return openRelativeDirectory(parent, names, child);
}

OpenResult openHostDirectoryAt(const DirectoryHandle& parent, std::string_view name, DirectoryHandle& child) {
    if (!isOneComponent(name)) return OpenResult::failed;
    return openRelativeDirectory(parent, name, child);
}


OpenResult openHostFile(const DirectoryHandle& parent, std::string_view name, const FileStamp* known,
                        FileHandle& file) {
    if (!isOneComponent(name)) return OpenResult::failed;
    const std::string copy(name);
    struct stat info {};
    // The kind first: a device can act on being opened.
    if (::fstatat(parent.fd, copy.c_str(), &info, 0) != 0) return errno == ENOENT ? OpenResult::missing : OpenResult::failed;
    if (!S_ISREG(info.st_mode) || info.st_size < 0) return OpenResult::failed;
    if (known != nullptr && hostFileStamp(info) == *known) return OpenResult::unchanged;
    int fd;
    do fd = ::openat(parent.fd, copy.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return OpenResult::failed;
    // And again on what was opened, in case the name changed in between.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) {
        ::close(fd);
        return OpenResult::failed;
    }
    file = FileHandle{parent.methods, fd, nullptr, hostFileStamp(info)};
    return OpenResult::opened;
}

bool isHostDirectory(const DirectoryHandle& parent, std::string_view name) {
    if (!isOneComponent(name)) return false;
    const std::string copy(name);
    struct stat info {};
    return ::fstatat(parent.fd, copy.c_str(), &info, 0) == 0 && S_ISDIR(info.st_mode);
}

bool hostHoldsEntry(const DirectoryHandle& directory, std::string_view name) {
    if (!isOneComponent(name)) return false;
    const std::string copy(name);
    struct stat info {};
    return ::fstatat(directory.fd, copy.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

bool stampHost(const DirectoryHandle& directory, DirectoryStamp& stamp) {
    struct stat info {};
    const int status = directory.fd == AT_FDCWD ? ::fstatat(AT_FDCWD, ".", &info, 0) : ::fstat(directory.fd, &info);
    if (status != 0) return false;
    stamp.device = static_cast<std::uint64_t>(info.st_dev);
    stamp.inode = static_cast<std::uint64_t>(info.st_ino);
    stamp.changedSeconds = static_cast<std::int64_t>(info.st_mtim.tv_sec);
    stamp.changedNanoseconds = static_cast<std::int64_t>(info.st_mtim.tv_nsec);
    return true;
}

long long readHostAt(const FileHandle& file, std::uint64_t offset, void* buffer, std::size_t length) {
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) return -1;
    for (;;) {
        const ssize_t n = ::pread(file.fd, buffer, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

void closeHostDirectory(DirectoryHandle& directory) {
    if (directory.fd >= 0) ::close(directory.fd);
}

void closeHostFile(FileHandle& file) {
    if (file.fd >= 0) ::close(file.fd);
}

bool duplicateHost(const DirectoryHandle& directory, DirectoryHandle& copy) {
    if (directory.fd < 0) return false;
    const int fd = ::fcntl(directory.fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return false;
    copy = DirectoryHandle{directory.methods, fd, nullptr};
    return true;
}

// A regular file or a block device may hold an image, entered like a directory.
OpenResult enterHostFile(const DirectoryHandle& parent, std::string_view name, DirectoryHandle& child) {
    return isOneComponent(name) ? enterImage(parent, name, child) : OpenResult::failed;
}

constexpr SourceMethods hostMethods = {
    listHost,  openHostDirectoryAt, openHostFile,       isHostDirectory,
    stampHost, readHostAt,          closeHostDirectory, closeHostFile, nullptr, enterHostFile, hostHoldsEntry,
    openHostDirectoryPath, duplicateHost,
};

}  // namespace

DirectoryHandle hostCurrentDirectory() { return DirectoryHandle{&hostMethods, AT_FDCWD, nullptr}; }

bool openHostDirectory(const char* path, DirectoryHandle& directory) {
    const int fd = openDirectoryAt(AT_FDCWD, path);
    if (fd < 0) return false;
    directory = DirectoryHandle{&hostMethods, fd, nullptr};
    return true;
}

bool makeHostDirectoryCurrent(const DirectoryHandle& directory) {
    if (directory.methods != &hostMethods) return false;
    return directory.fd == AT_FDCWD || ::fchdir(directory.fd) == 0;
}

bool isHostHandle(const DirectoryHandle& directory) { return directory.methods == &hostMethods; }

FileStamp hostFileStamp(const struct stat& info) {
    FileStamp stamp;
    stamp.device = static_cast<std::uint64_t>(info.st_dev);
    stamp.inode = static_cast<std::uint64_t>(info.st_ino);
    stamp.size = info.st_size < 0 ? 0 : static_cast<std::uint64_t>(info.st_size);
    stamp.changedSeconds = static_cast<std::int64_t>(info.st_mtim.tv_sec);
    stamp.changedNanoseconds = static_cast<std::int64_t>(info.st_mtim.tv_nsec);
    return stamp;
}

}  // namespace winsvc

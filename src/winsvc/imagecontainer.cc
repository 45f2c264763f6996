/*
 * Recognises a disk image by its signatures and reads the disk inside it, either straight from the
 * descriptor or through libvhdi, libvmdk, libqcow or libewf, loaded with dlopen when a kind needs
 * them. openContainer switches on a kind such as detectContainer gives, and on success leaves in
 * the Container the disk's size, a read and a close function and, for a library, the object these
 * work on. readContainer then serves reads from a block cache and calls that read function for
 * blocks it does not hold. closeContainer ends the use through the stored close function.
 */
#include "imagecontainer.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#define LIBVMDK_HAVE_BFIO
#include <libbfio.h>
#include <libewf.h>
#include <libqcow.h>
#include <libvhdi.h>
#include <libvmdk.h>
#include <memory>
#include <new>

namespace winsvc {

namespace {

// All or nothing: a short read, as at the end of the file, is a failure. The first test keeps the
// end of the range within what a signed file offset can hold.
bool readExactly(int fd, std::uint64_t offset, void* buffer, std::size_t length) {
    if (offset > static_cast<std::uint64_t>(INT64_MAX) - length) return false;
    ssize_t n;
    do n = ::pread(fd, buffer, length, static_cast<off_t>(offset));
    while (n < 0 && errno == EINTR);
    // The sign is tested first, as -1 cast to size_t would be a huge count.
    return n >= 0 && static_cast<std::size_t>(n) == length;
}

// The caller must have `length` bytes ready. memcmp is used because some signatures hold zero
// bytes, at which a string comparison would stop.
bool startsWith(const unsigned char* bytes, const char* signature, std::size_t length) {
    return std::memcmp(bytes, signature, length) == 0;
}


// Sets `why` on failure alone, so a caller that gets null can return false at once with the reason
// in place.
void* loadLibrary(const char* soname, std::string& why) {
    void* library = ::dlopen(soname, ownLibraryFlags());
    if (library == nullptr) why = std::string(soname) + " is not installed";
    return library;
}

// --- Raw -------------------------------------------------------------------

long long readRaw(const Container& container, std::uint64_t offset, void* buffer, std::size_t length) {
    // Past the end is 0 bytes, not an error, and a read across the end is cut to what is left;
    // this also keeps the offset given to pread below the disk's size.
    if (offset >= container.size) return 0;
    if (length > container.size - offset) length = static_cast<std::size_t>(container.size - offset);
    ssize_t n;
    do n = ::pread(container.fd, buffer, length, static_cast<off_t>(offset));
    while (n < 0 && errno == EINTR);
    // May be fewer bytes than asked for; readContainer calls again until its block is full.
    return n;
}

// The descriptor was handed to openContainer by its caller and stays open here.
void closeRaw(Container&) {}

// --- libvhdi: VHD and VHDX -------------------------------------------------

struct Vhdi {
    // decltype takes the exact function type from the library's header without using the function,
    // so the program gets no link-time reference to it; the pointer is filled from the loaded
    // library.
    decltype(&libvhdi_file_read_buffer_at_offset) read;
    decltype(&libvhdi_file_close) close;
    decltype(&libvhdi_file_free) free;
    // Must start null: the library's initialize function creates an object only where the pointer
    // holds none.
    libvhdi_file_t* file = nullptr;
};

// The null last argument, here and in the other library calls, declines the library's error
// object; the return value alone tells of failure.
long long readVhdi(const Container& container, std::uint64_t offset, void* buffer, std::size_t length) {
    const auto* vhdi = static_cast<const Vhdi*>(container.object);
    return vhdi->read(vhdi->file, buffer, length, static_cast<off64_t>(offset), nullptr);
}

// The struct goes last, since the function pointers for closing and freeing are read from it.
void closeVhdi(Container& container) {
    auto* vhdi = static_cast<Vhdi*>(container.object);
    vhdi->close(vhdi->file, nullptr);
    vhdi->free(&vhdi->file, nullptr);
    delete vhdi;
}

// The library opens the file by name itself, apart from the container's descriptor. The container
// is filled only once all checks have passed, so a failed open leaves nothing in it to close.
bool openVhdi(const std::string& name, Container& container, std::string& why) {
    void* library = loadLibrary("libvhdi.so.1", why);
    if (library == nullptr) return false;
    // The unique_ptr frees the struct on an early return, but not the library's object in it: once
    // initialize has succeeded, each failing path must free that by hand.
    auto vhdi = std::make_unique<Vhdi>();
    decltype(&libvhdi_file_initialize) initialize;
    decltype(&libvhdi_file_open) open;
    decltype(&libvhdi_file_get_media_size) mediaSize;
    decltype(&libvhdi_file_get_disk_type) diskType;
    decltype(&libvhdi_file_get_bytes_per_sector) sectorSize;
    // All functions are found before any object is made, so a library that lacks one needs no
    // clean-up here.
    if (!librarySymbol(library, "libvhdi_file_initialize", initialize) ||
        !librarySymbol(library, "libvhdi_file_open", open) ||
        !librarySymbol(library, "libvhdi_file_get_media_size", mediaSize) ||
        !librarySymbol(library, "libvhdi_file_get_disk_type", diskType) ||
        !librarySymbol(library, "libvhdi_file_get_bytes_per_sector", sectorSize) ||
        !librarySymbol(library, "libvhdi_file_read_buffer_at_offset", vhdi->read) ||
        !librarySymbol(library, "libvhdi_file_close", vhdi->close) ||
        !librarySymbol(library, "libvhdi_file_free", vhdi->free)) {
        why = "libvhdi lacks a function this needs";
        return false;
    }
    if (initialize(&vhdi->file, nullptr) != 1) return false;
    if (open(vhdi->file, name.c_str(), LIBVHDI_OPEN_READ, nullptr) != 1) {
        vhdi->free(&vhdi->file, nullptr);
        why = "libvhdi cannot open it";
        return false;
    }
    size64_t size = 0;
    std::uint32_t type = 0, bytesPerSector = 512;
    // `type` starts at 0, so when a query fails before the type is known the general reason is
    // given. A differencing disk holds just the blocks that differ from its parent, so read alone
    // it would give wrong contents.
    if (mediaSize(vhdi->file, &size, nullptr) != 1 || diskType(vhdi->file, &type, nullptr) != 1 ||
        type == LIBVHDI_DISK_TYPE_DIFFERENTIAL) {
        why = type == LIBVHDI_DISK_TYPE_DIFFERENTIAL ? "a differencing disk, whose parent is not read" : "libvhdi cannot read it";
        vhdi->close(vhdi->file, nullptr);
        vhdi->free(&vhdi->file, nullptr);
        return false;
    }
    // Not knowing the sector size is no failure: on an error, or any size but 512 and 4096, the
    // container keeps the value it had.
    if (sectorSize(vhdi->file, &bytesPerSector, nullptr) == 1 && (bytesPerSector == 512 || bytesPerSector == 4096))
        container.sectorSize = bytesPerSector;
    container.size = size;
    container.library = library;
    // From here the container owns the struct, and closeVhdi deletes it.
    container.object = vhdi.release();
    container.read = readVhdi;
    container.close = closeVhdi;
    return true;
}

// --- libvmdk ---------------------------------------------------------------

struct Vmdk {
    decltype(&libvmdk_handle_read_buffer_at_offset) read;
    decltype(&libvmdk_handle_close) close;
    decltype(&libvmdk_handle_free) free;
    libvmdk_handle_t* handle = nullptr;
    // Set whenever `extents` is: openOwnExtent finds this function before it creates the pool, so
    // testing `extents` is enough before calling it.
    decltype(&libbfio_pool_free) poolFree = nullptr;
    libbfio_pool_t* extents = nullptr;  // the file itself, for a disk of one sparse extent
};

long long readVmdk(const Container& container, std::uint64_t offset, void* buffer, std::size_t length) {
    const auto* vmdk = static_cast<const Vmdk*>(container.object);
    return vmdk->read(vmdk->handle, buffer, length, static_cast<off64_t>(offset), nullptr);
}

void closeVmdk(Container& container) {
    auto* vmdk = static_cast<Vmdk*>(container.object);
    vmdk->close(vmdk->handle, nullptr);
    vmdk->free(&vmdk->handle, nullptr);
    // The pool is freed after the handle, which reads its extent through it.
    if (vmdk->extents != nullptr) vmdk->poolFree(&vmdk->extents, nullptr);
    delete vmdk;
}

// A sparse VMDK of one extent holds its own descriptor, which names the
// extent by the file name the disk was made under. The extent is this file,
// whatever its name now: given to the library as such, a renamed disk is
// read, and never another file that bears the old name.
bool openOwnExtent(void* library, Vmdk& vmdk, const std::string& name) {
    void* bfio = ::dlopen("libbfio.so.1", ownLibraryFlags());
    decltype(&libvmdk_handle_open_extent_data_files_file_io_pool) openExtents;
    decltype(&libbfio_file_initialize) fileInitialize;
    decltype(&libbfio_file_set_name) setName;
    decltype(&libbfio_handle_free) handleFree;
    decltype(&libbfio_pool_initialize) poolInitialize;
    decltype(&libbfio_pool_append_handle) append;
    // The null test must stay first, as the lookups after it need a loaded libbfio.
    if (bfio == nullptr || !librarySymbol(library, "libvmdk_handle_open_extent_data_files_file_io_pool", openExtents) ||
        !librarySymbol(bfio, "libbfio_file_initialize", fileInitialize) ||
        !librarySymbol(bfio, "libbfio_file_set_name", setName) ||
        !librarySymbol(bfio, "libbfio_handle_free", handleFree) ||
        !librarySymbol(bfio, "libbfio_pool_initialize", poolInitialize) ||
        !librarySymbol(bfio, "libbfio_pool_append_handle", append) ||
        !librarySymbol(bfio, "libbfio_pool_free", vmdk.poolFree))
        return false;
    libbfio_handle_t* file = nullptr;
    if (fileInitialize(&file, nullptr) != 1) return false;
    int entry = 0;
    // The pool starts with no entries and append adds the file. Until append succeeds the file
    // handle belongs to this function and is freed below; afterwards it belongs to the pool and
    // must not be freed here.
    if (setName(file, name.c_str(), name.size(), nullptr) != 1 ||
        poolInitialize(&vmdk.extents, 0, LIBBFIO_POOL_UNLIMITED_NUMBER_OF_OPEN_HANDLES, nullptr) != 1 ||
        append(vmdk.extents, &entry, file, LIBBFIO_OPEN_READ, nullptr) != 1) {
        handleFree(&file, nullptr);
        return false;
    }
    // On failure the pool, if made, stays in `vmdk.extents`; openVmdk frees it once it has closed
    // the handle.
    return openExtents(vmdk.handle, vmdk.extents, nullptr) == 1;
}

// The descriptor serves only to read the magic that tells a sparse file from a text descriptor;
// the library opens the disk by name.
bool openVmdk(int fd, const std::string& name, Container& container, std::string& why) {
    void* library = loadLibrary("libvmdk.so.1", why);
    if (library == nullptr) return false;
    auto vmdk = std::make_unique<Vmdk>();
    decltype(&libvmdk_handle_initialize) initialize;
    decltype(&libvmdk_handle_open) open;
    decltype(&libvmdk_handle_open_extent_data_files) openExtents;
    decltype(&libvmdk_handle_get_media_size) mediaSize;
    decltype(&libvmdk_handle_get_number_of_extents) extentCount;
    if (!librarySymbol(library, "libvmdk_handle_initialize", initialize) ||
        !librarySymbol(library, "libvmdk_handle_open", open) ||
        !librarySymbol(library, "libvmdk_handle_get_number_of_extents", extentCount) ||
        !librarySymbol(library, "libvmdk_handle_open_extent_data_files", openExtents) ||
        !librarySymbol(library, "libvmdk_handle_get_media_size", mediaSize) ||
        !librarySymbol(library, "libvmdk_handle_read_buffer_at_offset", vmdk->read) ||
        !librarySymbol(library, "libvmdk_handle_close", vmdk->close) ||
        !librarySymbol(library, "libvmdk_handle_free", vmdk->free)) {
        why = "libvmdk lacks a function this needs";
        return false;
    }
    if (initialize(&vmdk->handle, nullptr) != 1) return false;
    if (open(vmdk->handle, name.c_str(), LIBVMDK_OPEN_READ, nullptr) != 1) {
        vmdk->free(&vmdk->handle, nullptr);
        why = "libvmdk cannot open it";
        return false;
    }
    size64_t size = 0;
    int extents = 0;
    // A sparse file must have exactly one extent, because the pool offers this file alone: one
    // that counts two is refused. For any other VMDK, such as a text descriptor, the library finds
    // the extent files by the names given in it.
    const bool opened = isSparseVmdk(fd) ? extentCount(vmdk->handle, &extents, nullptr) == 1 && extents == 1 &&
                                     openOwnExtent(library, *vmdk, name)
                               : openExtents(vmdk->handle, nullptr) == 1;
    if (!opened || mediaSize(vmdk->handle, &size, nullptr) != 1) {
        why = "libvmdk cannot open its extents";
        // The same order as closeVmdk, with the pool last; the struct itself is left to the
        // unique_ptr.
        vmdk->close(vmdk->handle, nullptr);
        vmdk->free(&vmdk->handle, nullptr);
        if (vmdk->extents != nullptr) vmdk->poolFree(&vmdk->extents, nullptr);
        return false;
    }
    container.size = size;
    container.library = library;
    container.object = vmdk.release();
    container.read = readVmdk;
    container.close = closeVmdk;
    return true;
}

// --- libqcow ---------------------------------------------------------------

struct Qcow {
    decltype(&libqcow_file_read_buffer_at_offset) read;
    decltype(&libqcow_file_close) close;
    decltype(&libqcow_file_free) free;
    libqcow_file_t* file = nullptr;
};

long long readQcow(const Container& container, std::uint64_t offset, void* buffer, std::size_t length) {
    const auto* qcow = static_cast<const Qcow*>(container.object);
    return qcow->read(qcow->file, buffer, length, static_cast<off64_t>(offset), nullptr);
}

// Close, free, then delete, as in closeVhdi: the pointers called live in the struct.
void closeQcow(Container& container) {
    auto* qcow = static_cast<Qcow*>(container.object);
    qcow->close(qcow->file, nullptr);
    qcow->free(&qcow->file, nullptr);
    delete qcow;
}

// Follows openVhdi step by step, and differs in what it refuses: encrypted images and those with a
// backing file.
bool openQcow(const std::string& name, Container& container, std::string& why) {
    void* library = loadLibrary("libqcow.so.1", why);
    if (library == nullptr) return false;
    auto qcow = std::make_unique<Qcow>();
    decltype(&libqcow_file_initialize) initialize;
    decltype(&libqcow_file_open) open;
    decltype(&libqcow_file_get_media_size) mediaSize;
    decltype(&libqcow_file_get_encryption_method) encryption;
    decltype(&libqcow_file_get_utf8_backing_filename_size) backingName;
    if (!librarySymbol(library, "libqcow_file_initialize", initialize) ||
        !librarySymbol(library, "libqcow_file_open", open) ||
        !librarySymbol(library, "libqcow_file_get_media_size", mediaSize) ||
        !librarySymbol(library, "libqcow_file_get_encryption_method", encryption) ||
        !librarySymbol(library, "libqcow_file_get_utf8_backing_filename_size", backingName) ||
        !librarySymbol(library, "libqcow_file_read_buffer_at_offset", qcow->read) ||
        !librarySymbol(library, "libqcow_file_close", qcow->close) ||
        !librarySymbol(library, "libqcow_file_free", qcow->free)) {
        why = "libqcow lacks a function this needs";
        return false;
    }
    if (initialize(&qcow->file, nullptr) != 1) return false;
    if (open(qcow->file, name.c_str(), LIBQCOW_OPEN_READ, nullptr) != 1) {
        qcow->free(&qcow->file, nullptr);
        why = "libqcow cannot open it";
        return false;
    }
    size64_t size = 0;
    std::uint32_t method = 0;
    std::size_t backingNameSize = 0;
    // The size counts the terminating zero, so an empty name gives 1 and only a larger size means
    // a backing file. A call that does not return 1 counts as none.
    const bool backed = backingName(qcow->file, &backingNameSize, nullptr) == 1 && backingNameSize > 1;
    // An image with a backing file lacks the clusters it never changed, and no key is ever given
    // to the library, so neither kind could be read rightly.
    if (mediaSize(qcow->file, &size, nullptr) != 1 || encryption(qcow->file, &method, nullptr) != 1 ||
        method != LIBQCOW_ENCRYPTION_METHOD_NONE || backed) {
        why = backed ? "it has a backing file, which is not read" : "encrypted, or libqcow cannot read it";
        qcow->close(qcow->file, nullptr);
        qcow->free(&qcow->file, nullptr);
        return false;
    }
    container.size = size;
    container.library = library;
    container.object = qcow.release();
    container.read = readQcow;
    container.close = closeQcow;
    return true;
}

// --- libewf: E01 and its further segments ----------------------------------

struct Ewf {
    decltype(&libewf_handle_read_random) read;
    decltype(&libewf_handle_close) close;
    decltype(&libewf_handle_free) free;
    libewf_handle_t* handle = nullptr;
};

long long readEwf(const Container& container, std::uint64_t offset, void* buffer, std::size_t length) {
    const auto* ewf = static_cast<const Ewf*>(container.object);
    return ewf->read(ewf->handle, buffer, length, static_cast<off64_t>(offset), nullptr);
}

void closeEwf(Container& container) {
    auto* ewf = static_cast<Ewf*>(container.object);
    ewf->close(ewf->handle, nullptr);
    ewf->free(&ewf->handle, nullptr);
    delete ewf;
}

// Unlike the other formats, one disk may be spread over several files, so the library is given a
// list of names made from the one asked for.
bool openEwf(const std::string& name, Container& container, std::string& why) {
    void* library = loadLibrary("libewf.so.2", why);
    if (library == nullptr) return false;
    auto ewf = std::make_unique<Ewf>();
    decltype(&libewf_glob) glob;
    decltype(&libewf_glob_free) globFree;
    decltype(&libewf_handle_initialize) initialize;
    decltype(&libewf_handle_open) open;
    decltype(&libewf_handle_get_media_size) mediaSize;
    if (!librarySymbol(library, "libewf_glob", glob) || !librarySymbol(library, "libewf_glob_free", globFree) ||
        !librarySymbol(library, "libewf_handle_initialize", initialize) ||
        !librarySymbol(library, "libewf_handle_open", open) ||
        !librarySymbol(library, "libewf_handle_get_media_size", mediaSize) ||
        !librarySymbol(library, "libewf_handle_read_random", ewf->read) ||
        !librarySymbol(library, "libewf_handle_close", ewf->close) ||
        !librarySymbol(library, "libewf_handle_free", ewf->free)) {
        why = "libewf lacks a function this needs";
        return false;
    }
    // The segment files beside it: disk.E01, disk.E02, ...
    char** segments = nullptr;
    int count = 0;
    // With the format unknown, the library works out the naming scheme from the file's extension.
    // A count of 0 is refused too, as open needs at least one file.
    if (glob(name.c_str(), name.size(), LIBEWF_FORMAT_UNKNOWN, &segments, &count, nullptr) != 1 || count <= 0) {
        why = "libewf finds no segment files";
        return false;
    }
    // A flag rather than early returns, so that the list of segments is freed at one place
    // whatever fails.
    bool opened = initialize(&ewf->handle, nullptr) == 1;
    if (opened && open(ewf->handle, segments, count, LIBEWF_OPEN_READ, nullptr) != 1) {
        ewf->free(&ewf->handle, nullptr);
        opened = false;
    }
    // Only open needs the names, so they go whether or not it succeeded.
    globFree(segments, count, nullptr);
    size64_t size = 0;
    // Each failing step undoes what came before it: here the handle is open and must be closed
    // before it is freed, while after a failed open it is only freed.
    if (opened && mediaSize(ewf->handle, &size, nullptr) != 1) {
        ewf->close(ewf->handle, nullptr);
        ewf->free(&ewf->handle, nullptr);
        opened = false;
    }
    if (!opened) {
        why = "libewf cannot open it";
        return false;
    }
    container.size = size;
    container.library = library;
    container.object = ewf.release();
    container.read = readEwf;
    container.close = closeEwf;
    return true;
}

}  // namespace

// RTLD_NOW makes a library with an unresolved function fail at dlopen, not in the middle of a
// read. RTLD_LOCAL keeps its symbols from libraries loaded later, and RTLD_DEEPBIND has it prefer
// its own symbols to the program's of the same name.
int ownLibraryFlags() {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime refuses RTLD_DEEPBIND.
    return RTLD_NOW | RTLD_LOCAL;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || __has_feature(thread_sanitizer)
    // Clang tells of its sanitizers through __has_feature; the flag is left out for the same
    // reason.
    return RTLD_NOW | RTLD_LOCAL;
#else
    return RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND;
#endif
#else
    return RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND;
#endif
}

// Raw is the answer whenever nothing else matches, also for a file too small or unreadable, so
// this never reports an error.
ContainerKind detectContainer(int fd, std::uint64_t size) {
    unsigned char head[1024] = {};
    // A file of 512 to 1023 bytes is read for its first 512 alone; the rest of `head` stays zero.
    // The signatures compared are at most 21 bytes long, so they lie within either length.
    if (size < 512 || !readExactly(fd, 0, head, size < sizeof head ? 512 : sizeof head)) return ContainerKind::raw;
    if (startsWith(head, "vhdxfile", 8)) return ContainerKind::vhdx;
    if (startsWith(head, "conectix", 8)) return ContainerKind::vhd;  // a dynamic disk's copy of its footer
    if (startsWith(head, "KDMV", 4) || startsWith(head, "COWD", 4) || startsWith(head, "# Disk DescriptorFile", 21))
        return ContainerKind::vmdk;
    if (startsWith(head, "QFI\xFB", 4)) return ContainerKind::qcow;
    if (startsWith(head, "EVF\x09\x0D\x0A\xFF\x00", 8) || startsWith(head, "EVF2\x0D\x0A\x81\x00", 8))
        return ContainerKind::ewf;
    if (startsWith(head, "MSWIM\0\0\0", 8)) return ContainerKind::wim;
    // A fixed VHD is the raw disk with a footer after it.
    unsigned char footer[8];
    // The footer is the last 512 bytes: in a file of 1049088 bytes it starts at 1048576. `size` is
    // at least 512 here, so the subtraction cannot wrap.
    if (readExactly(fd, size - 512, footer, sizeof footer) && startsWith(footer, "conectix", 8)) return ContainerKind::vhd;
    return ContainerKind::raw;
}

// True for the two binary magics alone: a text descriptor is also a VMDK to detectContainer, but
// holds no disk data itself. A file shorter than four bytes is not sparse.
bool isSparseVmdk(int fd) {
    unsigned char magic[4] = {};
    return readExactly(fd, 0, magic, sizeof magic) && (startsWith(magic, "KDMV", 4) || startsWith(magic, "COWD", 4));
}

// `kind` and `fd` are set even when the open fails; `read` and `close` only when it succeeds.
bool openContainer(ContainerKind kind, int fd, const std::string& name, Container& container, std::string& why) {
    container.kind = kind;
    container.fd = fd;
    switch (kind) {
    case ContainerKind::raw: {
        // Seeking to the end also gives the size of a block device, for which fstat reports 0. The
        // moved position does not matter, as reads go through pread.
        const off_t end = ::lseek(fd, 0, SEEK_END);
        if (end <= 0) {
            why = "empty";
            return false;
        }
        container.size = static_cast<std::uint64_t>(end);
        container.read = readRaw;
        container.close = closeRaw;
        return true;
    }
    case ContainerKind::vhd:
        // These two belong together: slot n lies at n * blockSize in a buffer of
        // BlockCache::bytes, so a changed block size needs a new slot count. They must be set
        // before the first read, which sizes the tables by them.
        container.cache.blockSize = std::size_t{4} * 1024;
        container.cache.blocks = BlockCache::bytes / container.cache.blockSize;
        return openVhdi(name, container, why);
    case ContainerKind::vhdx:
        return openVhdi(name, container, why);
    case ContainerKind::vmdk:
        return openVmdk(fd, name, container, why);
    case ContainerKind::qcow:
        return openQcow(name, container, why);
    case ContainerKind::ewf:
        return openEwf(name, container, why);
    case ContainerKind::wim:
        // A WIM is recognised but holds files, not a disk, so it ends in the refusal below.
        break;
    }
    why = "not a disk";
    return false;
}

// Copies from cached blocks, filling those that are absent. Returns the bytes read, 0 at or past
// the end, and -1 when nothing could be read. Calls change the cache without a lock, so two on one
// container must not overlap.
long long readContainer(Container& container, std::uint64_t offset, void* buffer, std::size_t length) {
    if (offset >= container.size) return 0;
    if (length > container.size - offset) length = static_cast<std::size_t>(container.size - offset);
    BlockCache& cache = container.cache;
    if (!cache.data) {
        // Called from the libraries' C code, through which nothing may be thrown.
        cache.data.reset(new (std::nothrow) unsigned char[BlockCache::bytes]);
        if (!cache.data) return -1;
        try {
            // All ones marks an empty slot, a number no real block reaches. A last use of 0 is
            // below that of any filled slot, so empty slots are taken first.
            cache.blockNumber.assign(cache.blocks, ~std::uint64_t{0});
            cache.lastUse.assign(cache.blocks, 0);
        } catch (...) {
            // Drops the buffer too, since its presence is what tells later calls that the tables
            // are ready; the next call tries again.
            cache.data.reset();
            return -1;
        }
    }
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < length) {
        const std::uint64_t at = offset + done;
        const std::uint64_t block = at / cache.blockSize;
        // A block may lie only in the slots of its own set, so a lookup tests just `ways` of them.
        // With 64 slots in sets of 4 there would be 16 sets, and block 35 would go to set 3, slots
        // 12 to 15.
        const std::size_t set = static_cast<std::size_t>(block % (cache.blocks / BlockCache::ways)) * BlockCache::ways;
        // `cache.blocks` is one past the last slot and so stands for "not found".
        std::size_t slot = cache.blocks, oldest = set;
        for (std::size_t i = set; i < set + BlockCache::ways; ++i) {
            if (cache.blockNumber[i] == block) {
                slot = i;
                break;
            }
            // Remembers the least recently used slot of the set, the one to be replaced if the
            // block is absent.
            if (cache.lastUse[i] < cache.lastUse[oldest]) oldest = i;
        }
        const std::uint64_t blockStart = block * cache.blockSize;
        // The last block may be short: on a disk of 10000 bytes with blocks of 4096, block 2
        // starts at 8192 and has 1808.
        const std::size_t blockLength =
            static_cast<std::size_t>(std::min<std::uint64_t>(cache.blockSize, container.size - blockStart));
        if (slot == cache.blocks) {
            slot = oldest;
            // Emptied before the fill: if a read fails halfway, the slot's old number would
            // otherwise stand over partly overwritten data.
            cache.blockNumber[slot] = ~std::uint64_t{0};
            unsigned char* into = cache.data.get() + slot * cache.blockSize;
            std::size_t filled = 0;
            while (filled < blockLength) {
                const long long n = container.read(container, blockStart + filled, into + filled, blockLength - filled);
                // The block lies within the disk, so 0 bytes here is a failure as well. Bytes
                // already copied are still returned, and a caller that goes on from there gets the
                // -1 if the read fails again.
                if (n <= 0) return done > 0 ? static_cast<long long>(done) : -1;
                filled += static_cast<std::size_t>(n);
            }
            // Entered only now that the block is whole, so that a later lookup never finds a
            // partial one.
            cache.blockNumber[slot] = block;
        }
        // The counter serves as a clock: a higher value means a more recent use.
        cache.lastUse[slot] = ++cache.uses;
        const std::size_t within = static_cast<std::size_t>(at - blockStart);
        // Stops at the end of the request or of the block. With blocks of 4096, a read of 6000
        // bytes at 5000 takes 3192 from block 1, starting 904 into it, then 2808 from block 2.
        const std::size_t count = std::min(length - done, blockLength - within);
        std::memcpy(out + done, cache.data.get() + slot * cache.blockSize + within, count);
        done += count;
    }
    return static_cast<long long>(done);
}

// May be called twice: the close function is cleared after its first use, so the library's object
// is not freed again. The descriptor is left to whoever opened it.
void closeContainer(Container& container) {
    if (container.close != nullptr) container.close(container);
    container.close = nullptr;
    container.object = nullptr;
}

}  // namespace winsvc

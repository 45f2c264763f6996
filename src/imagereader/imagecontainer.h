// The disk inside an image file: the bytes of a raw disk or volume as they
// are, or those a container library (libvhdi, libvmdk, libqcow, libewf)
// reads out of a VHD, VHDX, VMDK, QCOW2 or E01. This runs in the image
// reader's child process only (imageserver.h): the libraries are loaded
// there, before the child gives up its rights, and never in the program
// that prints the report.
//
// Each library is loaded with dlopen, on its own (RTLD_LOCAL, and
// RTLD_DEEPBIND where the sanitizers allow it): each of Debian's libyal
// libraries carries and exports its own copy of libbfio and libcdata, and
// loaded side by side a call of one could reach another's copy.
#pragma once

#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace winsvc {

enum class ContainerKind : unsigned char { raw, vhd, vhdx, vmdk, qcow, ewf, wim };

// The libraries an image is read with, each by one soname: those of its
// kind, to open it (libvmdk with the libbfio it was linked with, through
// which it opens extents), and libntfs-3g with wimlib, whose decompressors
// unpack files that Windows compressed, to read a disk's volumes. All of
// them are loaded before the child gives up its rights, for a dlopen
// inside the sandbox reads no file.
enum class ImageLibrary : unsigned char { vhdi, vmdk, qcow, ewf, wim, ntfs3g, bfio };

const char* sonameOf(ImageLibrary library);

// Those an image of `kind` needs, in the order they are loaded.
std::vector<ImageLibrary> librariesFor(ContainerKind kind);

// The library, loaded on its own (see ownLibraryFlags); null, with `why`
// set, when it is not installed.
void* loadImageLibrary(ImageLibrary library, std::string& why);

// What the first and last bytes of the file `fd` (`size` bytes long) say it
// is; raw when no container's signature is there.
ContainerKind detectContainer(int fd, std::uint64_t size);

// Blocks of the disk kept in memory, 4 MiB of them: the NTFS library reads
// a directory's index and its MFT records a few hundred bytes at a time,
// and a container library answers each read by walking its own tables.
// The blocks are 64 KiB, a QCOW2 cluster, which a compressed image unpacks
// whole for any read; but 4 KiB for a VHD, which libvhdi reads a sector at
// a time, at a cost that grows with each sector. A block may lie in any of
// the `ways` slots of its set.
struct BlockCache {
    static constexpr std::size_t bytes = std::size_t{4} * 1024 * 1024;
    static constexpr std::size_t ways = 4;
    std::size_t blockSize = std::size_t{64} * 1024;
    std::size_t blocks = bytes / (std::size_t{64} * 1024);
    // blocks * blockSize, allocated at the first read and never cleared, so
    // that only the pages a run fills are ever touched.
    std::unique_ptr<unsigned char[]> data;
    std::vector<std::uint64_t> blockNumber;  // which block each slot holds; ~0 for none
    std::vector<std::uint64_t> lastUse;
    std::uint64_t uses = 0;
};

struct Container {
    ContainerKind kind = ContainerKind::raw;
    int fd = -1;                // the image file, read-only: raw disks are read from it
    void* library = nullptr;    // the container library, from dlopen
    void* object = nullptr;     // the library's handle on the image
    long long (*read)(const Container&, std::uint64_t offset, void* buffer, std::size_t length) = nullptr;
    void (*close)(Container&) = nullptr;
    std::uint64_t size = 0;     // the disk's size in bytes
    std::uint32_t sectorSize = 512;
    BlockCache cache;
};

// A file that an image names beside it: one of an E01's further segments,
// or an extent that a VMDK's descriptor names. `fd` is an O_PATH
// descriptor of it, a regular file of the image's directory.
struct NamedFile {
    std::string name;  // as the image names it
    int fd = -1;
};

// The files the image `fd` names beside it, found and checked before any
// library parses its bytes: an E01's further segments as libewf's glob of
// `name` finds them, the extents of a VMDK descriptor as its text names
// them. Each must be named without a directory (no '/', not "." or "..")
// and be a regular file of the current directory, not a link to one; the
// image itself then must be a regular file too: a block device is read as
// itself alone. False, with `why` set, when a name fails that: the image
// is not to be read. Their descriptors are the caller's to close.
bool findNamedFiles(ContainerKind kind, int fd, const std::string& name, std::vector<NamedFile>& files,
                    std::string& why);

// The most a VMDK descriptor may hold to be read: it is a few lines of text.
constexpr std::uint64_t vmdkDescriptorLimit = std::uint64_t{64} * 1024;

// A name that opens the file held at `fd`: /proc/self/fd/<fd>.
std::string descriptorPath(int fd);

// Opens the disk in the image `fd`, with the files it names, as
// findNamedFiles found them. The libraries open each of them through its
// descriptor (descriptorPath), never by a name of the image's: any name
// the program was given for it works, and no other file is read. False,
// with `why` set, when it is no disk this can read: a differencing disk or
// a backing file whose parent it would have to open, an encrypted one, a
// named file missing from `named`, or a library that is not installed.
bool openContainer(ContainerKind kind, int fd, const std::vector<NamedFile>& named, Container& container,
                   std::string& why);

// Up to `length` bytes of the disk at `offset`, through the block cache:
// the count read, 0 at the disk's end, -1 on error.
long long readContainer(Container& container, std::uint64_t offset, void* buffer, std::size_t length);

void closeContainer(Container& container);

// dlopen's flags for a library of its own, as above.
int ownLibraryFlags();

// The function `name` of a loaded library (none of a null one), into `function`.
template <class Function>
bool librarySymbol(void* library, const char* name, Function& function) {
    void* address = library == nullptr ? nullptr : ::dlsym(library, name);
    if (address == nullptr) return false;
    static_assert(sizeof function == sizeof address);
    std::memcpy(&function, &address, sizeof function);
    return true;
}

// Whether the image in `fd` is a sparse VMDK extent, which holds its own
// descriptor, rather than a descriptor that names its extents.
bool isSparseVmdk(int fd);

}  // namespace winsvc

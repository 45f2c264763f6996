// The disk inside an image file: the bytes of a raw disk or volume as they
// are, or those a container library (libvhdi, libvmdk, libqcow, libewf)
// reads out of a VHD, VHDX, VMDK, QCOW2 or E01, or our own readers out of
// a VDI and a dynamic or differencing VHD (vdicontainer.h,
// vhdcontainer.h). This runs in the image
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

#include "boundedread.h"

namespace winsvc {

enum class ContainerKind : unsigned char { raw, vhd, vhdx, vmdk, qcow, ewf, vdi, wim };

// The libraries an image is read with, each by one soname: those of its
// kind, to open it (libvmdk with the libbfio it was linked with, through
// which it opens extents), and libntfs-3g with wimlib, whose decompressors
// unpack files that Windows compressed, to read a disk's volumes. All of
// them are loaded before the child gives up its rights, for a dlopen
// inside the sandbox reads no file.
enum class ImageLibrary : unsigned char { vhdi, vmdk, qcow, ewf, wim, ntfs3g, bfio };

const char* sonameOf(ImageLibrary library);

// The Debian package that installs the library's soname, to name to a user
// who lacks it.
const char* packageOf(ImageLibrary library);

// The last of them, for a number that comes from the reader.
constexpr ImageLibrary lastImageLibrary = ImageLibrary::bfio;

// Those an image of `kind` needs, in the order they are loaded. A VDI needs
// none of its own: it is read by our own code (vdicontainer.h).
std::vector<ImageLibrary> librariesFor(ContainerKind kind);

// The library, loaded on its own (see ownLibraryFlags); null, with `why`
// set, when it is not installed.
void* loadImageLibrary(ImageLibrary library, std::string& why);

// What the first and last bytes of the file `fd` (`size` bytes long) say it
// is; raw when no container's signature is there. A file under 512 bytes
// may be a VMDK descriptor, and nothing else. Of a block device it also
// asks the logical sector size (BLKSSZGET), which openContainer takes: the
// reader calls this before its sandbox, which refuses every ioctl.
ContainerKind detectContainer(int fd, std::uint64_t size);

// The same, of an image whose bytes come from `read` (a fetcher's,
// fetcher.h), which has no sector size to ask.
ContainerKind detectContainerIn(ByteReader read, void* context, std::uint64_t size);

// The fewest bytes an image may hold: a VMDK descriptor's first line. Any
// other form needs a sector of 512 at least.
constexpr std::uint64_t smallestImage = 21;
constexpr std::uint64_t smallestDisk = 512;

// Blocks of the disk kept in memory, 4 MiB of them: the NTFS library reads
// a directory's index and its MFT records a few hundred bytes at a time,
// and a container library answers each read by walking its own tables.
// The blocks are 64 KiB, a QCOW2 cluster, which a compressed image unpacks
// whole for any read; but 4 KiB for a VHD that libvhdi reads (a fixed one),
// a sector at a time, at a cost that grows with each sector. A block may lie in any of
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

// Says to the source of an image's bytes that the `length` bytes at
// `offset` will soon be read, and waits while it brings them (a fetcher's,
// fetcher.h); false when it failed.
using ReadAhead = bool (*)(void* context, std::uint64_t offset, std::size_t length);

// The most bytes one ReadAhead asks for.
constexpr std::size_t readAheadLimit = std::size_t{1024} * 1024;

struct Container {
    ContainerKind kind = ContainerKind::raw;
    int fd = -1;                // the image file, read-only: raw disks are read from it
    void* library = nullptr;    // the container library, from dlopen
    void* object = nullptr;     // the library's handle on the image, or the context of `bytes`
    ByteReader bytes = nullptr; // a raw disk's bytes not read from a file (openContainerOver)
    long long (*read)(const Container&, std::uint64_t offset, void* buffer, std::size_t length) = nullptr;
    void (*close)(Container&) = nullptr;
    std::uint64_t size = 0;     // the disk's size in bytes
    // The disk's logical sector size: as a VHDX declares it or a block
    // device reports it; for every other form 4096 when a GPT header lies
    // at 4096 and not at 512, else 512.
    std::uint32_t sectorSize = 512;
    // Its bytes come over a network (openContainerOver), where a read
    // that misses the caches costs a round trip; and for a raw disk, the
    // way a run of them is asked for ahead of its reads.
    bool remote = false;
    ReadAhead ahead = nullptr;
    void* aheadContext = nullptr;
    // Where the disk's bytes lie in the file, for our own readers (VDI and
    // dynamic VHD), whose spans are asked for ahead; null where the disk's
    // offsets are the file's (a raw disk, a fixed VHD).
    void (*fileSpans)(const Container&, std::uint64_t offset, std::uint64_t length, FileSpanVisitor visit,
                      void* context) = nullptr;
    BlockCache cache;
};

// A file that an image names: one of an E01's further segments, an extent
// that a VMDK's descriptor names, a further part of a split WIM, or a
// parent of a snapshot chain (a QCOW2's backing file, a VMDK delta's
// parent, a differencing VHD's or VHDX's parent) and the extents that
// parent's descriptor names. `fd` is an O_PATH descriptor of it, a regular
// file.
struct NamedFile {
    std::string name;  // as the image, or the link that names it, names it
    int fd = -1;
    // 0 for a file the image names for itself; n for the image's nth
    // parent (`parent` set) and for the extents that parent names.
    unsigned link = 0;
    bool parent = false;
};

// The most disks a chain is read through, the image and its parents.
constexpr unsigned chainLinkLimit = 16;

// The files the image `fd` names, found and checked before any library
// parses its bytes: an E01's further segments as libewf's glob of `name`
// finds them, the extents of a VMDK descriptor as its text names them, a
// split WIM's further parts as Windows Setup and wimlib-imagex name them
// (install.swm, install2.swm, ...), each of which must carry the split's
// GUID and its own part number, and a chain's parents, link by link to its
// base, as each link's own header or descriptor names its parent
// (parentName). A segment, an extent or a part must be named without a
// directory (no '/', not "." or "..") and be a regular file of its
// descriptor's directory (the current one for the image's own), not a
// link to one. A parent is named relative to the directory of
// the link that names it, or by an absolute path; it is opened with
// O_NOFOLLOW, so its last component must be the regular file itself, not
// a link to it (the directories on its way may be links: the name is the
// one the disk was made with), and it must be of the image's own form, at
// most chainLinkLimit disks in all, none of them twice (by device and
// inode). The image then must be a regular file too: a block device is
// read as itself alone. False, with `why` set, when a name fails that: the
// image is not to be read. Their descriptors are the caller's to close.
bool findNamedFiles(ContainerKind kind, int fd, const std::string& name, std::vector<NamedFile>& files,
                    std::string& why);

// The parent that the disk in `fd`, of `kind`, names, as its format keeps
// it: a QCOW2's backing file name; a VMDK's parentFileNameHint (in its
// descriptor, or the one a sparse extent holds); a differencing VHD's
// relative parent locator (W2ru) or a differencing VHDX's (its parent
// locator's relative_path), a '\' read as '/': the absolute Windows paths
// both keep beside it name no file here. Empty for a disk that names
// none. False, with `why` set, when its header, tables or descriptor
// cannot be read within what they may hold, or a differencing VHD or VHDX
// names no relative parent.
bool parentName(ContainerKind kind, int fd, std::string& name, std::string& why);

// The most parts a split WIM may have to be read.
constexpr unsigned wimPartLimit = 100;


// The most a VMDK descriptor may hold to be read: it is a few lines of text.
constexpr std::uint64_t vmdkDescriptorLimit = std::uint64_t{64} * 1024;

// A name that opens the file held at `fd`: /proc/self/fd/<fd>.
std::string descriptorPath(int fd);

// Opens the disk in the image `fd`, with the files it names, as
// findNamedFiles found them. The libraries open each of them through its
// descriptor (descriptorPath), never by a name of the image's: any name
// the program was given for it works, and no other file is read. False,
// with `why` set, when it is no disk this can read: a chain whose links do
// not agree (a VHD's parent identifier or a VMDK's parentCID not its
// parent's own, a parent the library reads that is not the one `named`
// holds), an encrypted disk, a named file missing from `named`, or a
// library that is not installed.
bool openContainer(ContainerKind kind, int fd, const std::vector<NamedFile>& named, Container& container,
                   std::string& why);

// Up to `length` bytes of the disk at `offset`, through the block cache:
// the count read, 0 at the disk's end, -1 on error.
long long readContainer(Container& container, std::uint64_t offset, void* buffer, std::size_t length);

void closeContainer(Container& container);

// The disk in an image of `kind`, `size` bytes long, whose bytes `read`
// gives from `context` (a fetcher's, fetcher.h), which the container must
// not outlive: a raw disk or volume, a VHD, VHDX, sparse VMDK, QCOW2 or
// VDI, each alone. The libraries read it through a libbfio handle of
// their own copy of libbfio over `read`. False, with `why` set, for an
// image too small, of another form (a VMDK descriptor, whose extents are
// other files, an E01 or a WIM), or one that needs a parent, a backing
// file or an extent beside it, which one URL does not name.
bool openContainerOver(ContainerKind kind, ByteReader read, void* context, std::uint64_t size,
                       Container& container, std::string& why, ReadAhead ahead = nullptr);

// Brings the `length` bytes at disk offset `offset` of a disk read over a
// network ahead of their reads: of a raw disk by asking its source for
// them in one go (ahead); of a container by reading them now, in the order
// they lie, where the library's reads of the file then follow one another
// and the fetcher's read-ahead grows. Of a local disk, nothing.
void readContainerAhead(Container& container, std::uint64_t offset, std::size_t length);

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

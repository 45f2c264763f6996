#include "imagecontainer.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>
#define LIBVMDK_HAVE_BFIO
#define LIBVHDI_HAVE_BFIO
#define LIBQCOW_HAVE_BFIO
#include <libbfio.h>
#include <libewf.h>
#include <libqcow.h>
#include <libvhdi.h>
#include <libvmdk.h>
#include <memory>
#include <new>

#include "imagefaults.h"
#include "boundedread.h"
#include "sanitizers.h"
#include "vdicontainer.h"
#include "vhdcontainer.h"
#include "winsvc/textcodec.h"

namespace winsvc {

namespace {

bool readExactly(int fd, std::uint64_t offset, void* buffer, std::size_t length) {
    if (offset > static_cast<std::uint64_t>(INT64_MAX) - length) return false;
    ssize_t n;
    do n = ::pread(fd, buffer, length, static_cast<off_t>(offset));
    while (n < 0 && errno == EINTR);
    return n >= 0 && static_cast<std::size_t>(n) == length;
}

bool startsWith(const unsigned char* bytes, const char* signature, std::size_t length) {
    return std::memcmp(bytes, signature, length) == 0;
}

// --- The disk's sector size --------------------------------------------------

// What the block device a reader was started on reports as its logical
// sector size, asked by detectContainer before the sandbox: the device
// (st_rdev) and the size, 0 for none.
struct DeviceSectorSize {
    dev_t device = 0;
    std::uint32_t size = 0;
};
DeviceSectorSize deviceSectorSize;

void askDeviceSectorSize(int fd) {
    struct stat info {};
    int size = 0;
    if (::fstat(fd, &info) != 0 || !S_ISBLK(info.st_mode) || ::ioctl(fd, BLKSSZGET, &size) != 0) return;
    if (size == 512 || size == 1024 || size == 2048 || size == 4096)
        deviceSectorSize = {info.st_rdev, static_cast<std::uint32_t>(size)};
}

std::uint32_t reportedSectorSize(int fd) {
    struct stat info {};
    if (deviceSectorSize.size == 0 || ::fstat(fd, &info) != 0 || !S_ISBLK(info.st_mode) ||
        info.st_rdev != deviceSectorSize.device)
        return 0;
    return deviceSectorSize.size;
}

// Whether the disk holds "EFI PART" at `offset`; false where it cannot be read.
bool gptSignatureAt(const Container& container, std::uint64_t offset) {
    unsigned char signature[8] = {};
    if (offset > container.size || container.size - offset < sizeof signature) return false;
    std::size_t done = 0;
    while (done < sizeof signature) {
        const long long n = container.read(container, offset + done, signature + done, sizeof signature - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return startsWith(signature, "EFI PART", sizeof signature);
}

// A disk that does not declare its sector size tells it by where its GPT
// lies: the header is at LBA 1, its backup at the last LBA. 4096 when one
// of them is where 4096-byte sectors put it and neither where 512-byte
// ones do; 512 otherwise, for an MBR or a bare volume says nothing.
std::uint32_t sectorSizeByGpt(const Container& container) {
    if (container.size < std::uint64_t{3} * 4096) return 512;
    if (gptSignatureAt(container, 512) || gptSignatureAt(container, container.size - 512)) return 512;
    return gptSignatureAt(container, 4096) || gptSignatureAt(container, container.size - 4096) ? 4096 : 512;
}

// --- Raw -------------------------------------------------------------------

long long readRaw(const Container& container, std::uint64_t offset, void* buffer, std::size_t length) {
    if (offset >= container.size) return 0;
    if (length > container.size - offset) length = static_cast<std::size_t>(container.size - offset);
    ssize_t n;
    do n = ::pread(container.fd, buffer, length, static_cast<off_t>(offset));
    while (n < 0 && errno == EINTR);
    return n;
}

void closeRaw(Container&) {}

// --- Snapshot chains --------------------------------------------------------

// A disk of a chain: the image, or one of the parents findNamedFiles found.
struct Link {
    int fd;
    unsigned index;
    std::string name;  // as its child names it; empty for the image
};

// The image, then each parent to the base.
std::vector<Link> chainOf(int fd, const std::vector<NamedFile>& named) {
    std::vector<Link> links = {{fd, 0, ""}};
    for (const NamedFile& file : named) {
        if (file.parent) links.push_back({file.fd, file.link, file.name});
    }
    std::sort(links.begin(), links.end(), [](const Link& a, const Link& b) { return a.index < b.index; });
    return links;
}

// The name a library reads through its pair of functions (size, then text)
// for `handle`; empty when it reads none. False when it fails.
template <class Handle, class Size, class Text>
bool libraryName(Handle* handle, Size size, Text text, std::string& name) {
    name.clear();
    std::size_t length = 0;
    const int found = size(handle, &length, nullptr);
    if (found == 0 || (found == 1 && length <= 1)) return true;
    if (found != 1 || length > 4096) return false;
    name.resize(length);
    if (text(handle, reinterpret_cast<std::uint8_t*>(name.data()), length, nullptr) != 1) return false;
    name.resize(std::strlen(name.c_str()));
    return true;
}

// --- An image whose bytes come from elsewhere ------------------------------

// The bytes of an image named by URL (a fetcher's, fetcher.h) as a libbfio
// handle, for a library's *_open_file_io_handle: the reader and a position.
// Each of Debian's libyal libraries carries its own copy of libbfio, and a
// handle goes to the library whose copy made it.
struct ByteSource {
    ByteReader read = nullptr;
    void* context = nullptr;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    bool open = false;
};

ByteSource& sourceOf(intptr_t* io) { return *reinterpret_cast<ByteSource*>(io); }

int freeSource(intptr_t** io, libbfio_error_t** /*error*/) {
    if (io == nullptr) return -1;
    delete reinterpret_cast<ByteSource*>(*io);
    *io = nullptr;
    return 1;
}

int cloneSource(intptr_t** into, intptr_t* from, libbfio_error_t** /*error*/) {
    if (into == nullptr || from == nullptr) return -1;
    auto* copy = new (std::nothrow) ByteSource(sourceOf(from));
    if (copy == nullptr) return -1;
    copy->open = false;
    *into = reinterpret_cast<intptr_t*>(copy);
    return 1;
}

// For reading only.
int openSource(intptr_t* io, int flags, libbfio_error_t** /*error*/) {
    if ((flags & LIBBFIO_ACCESS_FLAG_WRITE) != 0) return -1;
    sourceOf(io).open = true;
    return 1;
}

int closeSource(intptr_t* io, libbfio_error_t** /*error*/) {
    sourceOf(io).open = false;
    return 0;
}

ssize_t readSource(intptr_t* io, std::uint8_t* buffer, std::size_t size, libbfio_error_t** /*error*/) {
    ByteSource& source = sourceOf(io);
    if (source.offset >= source.size) return 0;
    const auto length = static_cast<std::size_t>(
        std::min({static_cast<std::uint64_t>(size), source.size - source.offset, std::uint64_t{SSIZE_MAX}}));
    if (!readWithin(source.read, source.context, source.size, 0, source.offset, length, buffer)) return -1;
    source.offset += length;
    return static_cast<ssize_t>(length);
}

ssize_t writeSource(intptr_t* /*io*/, const std::uint8_t* /*buffer*/, std::size_t /*size*/,
                    libbfio_error_t** /*error*/) {
    return -1;
}

// A position from 0 to INT64_MAX; past the end reads nothing.
off64_t seekSource(intptr_t* io, off64_t offset, int whence, libbfio_error_t** /*error*/) {
    ByteSource& source = sourceOf(io);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR) base = source.offset;
    else if (whence == SEEK_END) base = source.size;
    else if (whence != SEEK_SET) return -1;
    constexpr auto most = static_cast<std::uint64_t>(INT64_MAX);
    if (base > most) return -1;
    // The distance, widened before it is taken from or added to the base.
    const std::uint64_t distance = offset < 0 ? static_cast<std::uint64_t>(-(offset + 1)) + 1
                                              : static_cast<std::uint64_t>(offset);
    if (offset < 0 ? distance > base : distance > most - base) return -1;
    source.offset = offset < 0 ? base - distance : base + distance;
    return static_cast<off64_t>(source.offset);
}

int existsSource(intptr_t* /*io*/, libbfio_error_t** /*error*/) { return 1; }

int isOpenSource(intptr_t* io, libbfio_error_t** /*error*/) { return sourceOf(io).open ? 1 : 0; }

int sizeOfSource(intptr_t* io, size64_t* size, libbfio_error_t** /*error*/) {
    if (size == nullptr) return -1;
    *size = sourceOf(io).size;
    return 1;
}

// A handle over `bytes`, made by the copy of libbfio in `library`; null
// when it cannot be made.
libbfio_handle_t* sourceHandle(void* library, const ByteSource& bytes) {
    decltype(&libbfio_handle_initialize) initialize;
    if (!librarySymbol(library, "libbfio_handle_initialize", initialize)) return nullptr;
    auto* source = new (std::nothrow) ByteSource(bytes);
    if (source == nullptr) return nullptr;
    source->offset = 0;
    source->open = false;
    libbfio_handle_t* handle = nullptr;
    if (initialize(&handle, reinterpret_cast<intptr_t*>(source), freeSource, cloneSource, openSource, closeSource,
                   readSource, writeSource, seekSource, existsSource, isOpenSource, sizeOfSource,
                   LIBBFIO_FLAG_IO_HANDLE_MANAGED | LIBBFIO_FLAG_IO_HANDLE_CLONE_BY_FUNCTION, nullptr) != 1) {
        delete source;
        return nullptr;
    }
    return handle;
}

bool startsSparseVmdk(const ByteSource& bytes) {
    unsigned char magic[4] = {};
    return readWithin(bytes.read, bytes.context, bytes.size, 0, 0, sizeof magic, magic) &&
           (startsWith(magic, "KDMV", 4) || startsWith(magic, "COWD", 4));
}

// The handles a library was given over an image's bytes, freed by that
// library's libbfio once the files that read them are closed.
struct SourceHandles {
    decltype(&libbfio_handle_free) free = nullptr;
    std::vector<libbfio_handle_t*> handles;
    bool add(void* library, const ByteSource& bytes) {
        decltype(&libbfio_handle_free) freeOfLibrary;
        if (!librarySymbol(library, "libbfio_handle_free", freeOfLibrary)) return false;
        free = freeOfLibrary;
        libbfio_handle_t* handle = sourceHandle(library, bytes);
        if (handle == nullptr) return false;
        handles.push_back(handle);
        return true;
    }
    void release() {
        for (libbfio_handle_t*& handle : handles) free(&handle, nullptr);
        handles.clear();
    }
};

// Why a disk by URL that needs another is not read: the other would be a
// file of its own, and a URL names one.
constexpr const char* differencingOverHttps = "a differencing disk, whose parent is not read over HTTPS";

// --- libvhdi: VHD and VHDX -------------------------------------------------

struct Vhdi {
    decltype(&libvhdi_file_read_buffer_at_offset) read;
    decltype(&libvhdi_file_close) close;
    decltype(&libvhdi_file_free) free;
    std::vector<libvhdi_file_t*> files;  // the image, then each parent; each open
    SourceHandles sources;               // an image's bytes from elsewhere (openVhdi's `over`)
};

long long readVhdi(const Container& container, std::uint64_t offset, void* buffer, std::size_t length) {
    const auto* vhdi = static_cast<const Vhdi*>(container.object);
    return vhdi->read(vhdi->files.front(), buffer, length, static_cast<off64_t>(offset), nullptr);
}

void releaseVhdi(Vhdi& vhdi) {
    for (libvhdi_file_t*& file : vhdi.files) {
        vhdi.close(file, nullptr);
        vhdi.free(&file, nullptr);
    }
    vhdi.files.clear();
    vhdi.sources.release();
}

void closeVhdi(Container& container) {
    auto* vhdi = static_cast<Vhdi*>(container.object);
    releaseVhdi(*vhdi);
    delete vhdi;
}

// A differencing disk is read through the parents findNamedFiles found,
// each the disk whose identifier its child names as its parent's. With
// `over`, the image is read from those bytes, alone.
bool openVhdi(int fd, const std::vector<NamedFile>& named, Container& container, std::string& why,
              const ByteSource* over = nullptr) {
    void* library = loadImageLibrary(ImageLibrary::vhdi, why);
    if (library == nullptr) return false;
    auto vhdi = std::make_unique<Vhdi>();
    decltype(&libvhdi_file_initialize) initialize;
    decltype(&libvhdi_file_open) open;
    decltype(&libvhdi_file_open_file_io_handle) openHandle;
    decltype(&libvhdi_file_get_media_size) mediaSize;
    decltype(&libvhdi_file_get_disk_type) diskType;
    decltype(&libvhdi_file_get_bytes_per_sector) sectorSize;
    decltype(&libvhdi_file_get_identifier) identifier;
    decltype(&libvhdi_file_get_parent_identifier) parentIdentifier;
    decltype(&libvhdi_file_set_parent_file) setParent;
    if (!librarySymbol(library, "libvhdi_file_initialize", initialize) ||
        !librarySymbol(library, "libvhdi_file_open", open) ||
        !librarySymbol(library, "libvhdi_file_open_file_io_handle", openHandle) ||
        !librarySymbol(library, "libvhdi_file_get_media_size", mediaSize) ||
        !librarySymbol(library, "libvhdi_file_get_disk_type", diskType) ||
        !librarySymbol(library, "libvhdi_file_get_bytes_per_sector", sectorSize) ||
        !librarySymbol(library, "libvhdi_file_get_identifier", identifier) ||
        !librarySymbol(library, "libvhdi_file_get_parent_identifier", parentIdentifier) ||
        !librarySymbol(library, "libvhdi_file_set_parent_file", setParent) ||
        !librarySymbol(library, "libvhdi_file_read_buffer_at_offset", vhdi->read) ||
        !librarySymbol(library, "libvhdi_file_close", vhdi->close) ||
        !librarySymbol(library, "libvhdi_file_free", vhdi->free)) {
        why = "libvhdi lacks a function this needs";
        return false;
    }
    const std::vector<Link> links = over != nullptr ? std::vector<Link>{{-1, 0, ""}} : chainOf(fd, named);
    for (std::size_t i = 0; i < links.size(); ++i) {
        libvhdi_file_t* file = nullptr;
        if (initialize(&file, nullptr) != 1 || (over != nullptr && !vhdi->sources.add(library, *over))) {
            if (file != nullptr) vhdi->free(&file, nullptr);
            releaseVhdi(*vhdi);
            return false;
        }
        const int opened = over != nullptr
                               ? openHandle(file, vhdi->sources.handles.back(), LIBVHDI_OPEN_READ, nullptr)
                               : open(file, descriptorPath(links[i].fd).c_str(), LIBVHDI_OPEN_READ, nullptr);
        if (opened != 1) {
            vhdi->free(&file, nullptr);
            releaseVhdi(*vhdi);
            why = "libvhdi cannot open it";
            return false;
        }
        vhdi->files.push_back(file);
        std::uint32_t type = 0;
        const bool last = i + 1 == links.size();
        if (diskType(file, &type, nullptr) != 1) why = "libvhdi cannot read it";
        else if (type == LIBVHDI_DISK_TYPE_DIFFERENTIAL && over != nullptr) why = differencingOverHttps;
        else if (type == LIBVHDI_DISK_TYPE_DIFFERENTIAL && last) why = "a differencing disk whose parent is not named";
        else if (type != LIBVHDI_DISK_TYPE_DIFFERENTIAL && !last) why = "libvhdi reads no parent where one was found";
        else continue;
        releaseVhdi(*vhdi);
        return false;
    }
    for (std::size_t i = links.size() - 1; i-- > 0;) {
        std::uint8_t expected[16] = {}, own[16] = {};
        if (parentIdentifier(vhdi->files[i], expected, sizeof expected, nullptr) != 1 ||
            identifier(vhdi->files[i + 1], own, sizeof own, nullptr) != 1 || std::memcmp(expected, own, sizeof own) != 0) {
            why = "its parent " + links[i + 1].name + " is not the disk its identifier names";
            releaseVhdi(*vhdi);
            return false;
        }
        if (setParent(vhdi->files[i], vhdi->files[i + 1], nullptr) != 1) {
            why = "libvhdi cannot read it through its parent";
            releaseVhdi(*vhdi);
            return false;
        }
    }
    size64_t size = 0;
    std::uint32_t bytesPerSector = 512;
    if (mediaSize(vhdi->files.front(), &size, nullptr) != 1) {
        why = "libvhdi cannot read it";
        releaseVhdi(*vhdi);
        return false;
    }
    if (sectorSize(vhdi->files.front(), &bytesPerSector, nullptr) == 1 &&
        (bytesPerSector == 512 || bytesPerSector == 4096))
        container.sectorSize = bytesPerSector;
    container.size = size;
    container.library = library;
    container.object = vhdi.release();
    container.read = readVhdi;
    container.close = closeVhdi;
    return true;
}

// --- libvmdk ---------------------------------------------------------------

struct VmdkLink {
    libvmdk_handle_t* handle = nullptr;
    libbfio_pool_t* extents = nullptr;  // its extents, or the file itself for a disk of one sparse extent
};

struct Vmdk {
    decltype(&libvmdk_handle_read_buffer_at_offset) read;
    decltype(&libvmdk_handle_close) close;
    decltype(&libvmdk_handle_free) free;
    decltype(&libbfio_pool_free) poolFree = nullptr;
    std::vector<VmdkLink> links;  // the image, then each parent
    SourceHandles sources;        // an image's bytes from elsewhere (openVmdk's `over`)
};

long long readVmdk(const Container& container, std::uint64_t offset, void* buffer, std::size_t length) {
    const auto* vmdk = static_cast<const Vmdk*>(container.object);
    return vmdk->read(vmdk->links.front().handle, buffer, length, static_cast<off64_t>(offset), nullptr);
}

void releaseVmdk(Vmdk& vmdk) {
    for (VmdkLink& link : vmdk.links) {
        vmdk.close(link.handle, nullptr);
        vmdk.free(&link.handle, nullptr);
        if (link.extents != nullptr) vmdk.poolFree(&link.extents, nullptr);
    }
    vmdk.links.clear();
    vmdk.sources.release();
}

void closeVmdk(Container& container) {
    auto* vmdk = static_cast<Vmdk*>(container.object);
    releaseVmdk(*vmdk);
    delete vmdk;
}

// The extents go to the library as a pool of libbfio files, each opened
// through its descriptor: a sparse VMDK of one extent holds its own
// descriptor, which names the extent by the file name the disk was made
// under, and the extent is this file, whatever its name now (a renamed
// disk is read, never another file that bears the old name); a
// descriptor's extents are the files findNamedFiles checked, entry by
// entry in the descriptor's order. With `over`, the one extent is those
// bytes.
bool openExtentPool(void* library, Vmdk& vmdk, VmdkLink& link, const std::vector<int>& extents,
                    const ByteSource* over) {
    std::string why;
    void* bfio = loadImageLibrary(ImageLibrary::bfio, why);
    decltype(&libvmdk_handle_open_extent_data_files_file_io_pool) openExtents;
    decltype(&libbfio_file_initialize) fileInitialize;
    decltype(&libbfio_file_set_name) setName;
    decltype(&libbfio_handle_free) handleFree;
    decltype(&libbfio_pool_initialize) poolInitialize;
    decltype(&libbfio_pool_set_handle) setHandle;
    if (bfio == nullptr || !librarySymbol(library, "libvmdk_handle_open_extent_data_files_file_io_pool", openExtents) ||
        !librarySymbol(bfio, "libbfio_file_initialize", fileInitialize) ||
        !librarySymbol(bfio, "libbfio_file_set_name", setName) ||
        !librarySymbol(bfio, "libbfio_handle_free", handleFree) ||
        !librarySymbol(bfio, "libbfio_pool_initialize", poolInitialize) ||
        !librarySymbol(bfio, "libbfio_pool_set_handle", setHandle) ||
        !librarySymbol(bfio, "libbfio_pool_free", vmdk.poolFree))
        return false;
    if (poolInitialize(&link.extents, static_cast<int>(extents.size()), LIBBFIO_POOL_UNLIMITED_NUMBER_OF_OPEN_HANDLES,
                       nullptr) != 1)
        return false;
    if (over != nullptr) {
        libbfio_handle_t* source = sourceHandle(bfio, *over);
        if (source == nullptr) return false;
        if (setHandle(link.extents, 0, source, LIBBFIO_OPEN_READ, nullptr) != 1) {
            handleFree(&source, nullptr);
            return false;
        }
        return openExtents(link.handle, link.extents, nullptr) == 1;
    }
    for (std::size_t entry = 0; entry < extents.size(); ++entry) {
        if (extents[entry] < 0) continue;  // an extent of zeros, held in no file
        const std::string path = descriptorPath(extents[entry]);
        libbfio_handle_t* file = nullptr;
        if (fileInitialize(&file, nullptr) != 1) return false;
        if (setName(file, path.c_str(), path.size(), nullptr) != 1 ||
            setHandle(link.extents, static_cast<int>(entry), file, LIBBFIO_OPEN_READ, nullptr) != 1) {
            handleFree(&file, nullptr);
            return false;
        }
    }
    return openExtents(link.handle, link.extents, nullptr) == 1;
}

// The descriptor's extents as the files findNamedFiles opened, in the
// library's order; false when the library names one that was not checked.
bool extentFiles(void* library, libvmdk_handle_t* handle, const std::vector<NamedFile>& named,
                 std::vector<int>& extents) {
    decltype(&libvmdk_handle_get_number_of_extents) extentCount;
    decltype(&libvmdk_handle_get_extent_descriptor) descriptor;
    decltype(&libvmdk_extent_descriptor_free) descriptorFree;
    decltype(&libvmdk_extent_descriptor_get_type) type;
    decltype(&libvmdk_extent_descriptor_get_utf8_filename_size) nameSize;
    decltype(&libvmdk_extent_descriptor_get_utf8_filename) fileName;
    if (!librarySymbol(library, "libvmdk_handle_get_number_of_extents", extentCount) ||
        !librarySymbol(library, "libvmdk_handle_get_extent_descriptor", descriptor) ||
        !librarySymbol(library, "libvmdk_extent_descriptor_free", descriptorFree) ||
        !librarySymbol(library, "libvmdk_extent_descriptor_get_type", type) ||
        !librarySymbol(library, "libvmdk_extent_descriptor_get_utf8_filename_size", nameSize) ||
        !librarySymbol(library, "libvmdk_extent_descriptor_get_utf8_filename", fileName))
        return false;
    int count = 0;
    if (extentCount(handle, &count, nullptr) != 1 || count <= 0 || count > 4096) return false;
    for (int index = 0; index < count; ++index) {
        libvmdk_extent_descriptor_t* extent = nullptr;
        if (descriptor(handle, index, &extent, nullptr) != 1) return false;
        int kind = 0;
        std::size_t size = 0;
        std::string name;
        bool known = type(extent, &kind, nullptr) == 1;
        if (known && kind != LIBVMDK_EXTENT_TYPE_ZERO) {
            known = nameSize(extent, &size, nullptr) == 1 && size > 1 && size <= 4096;
            if (known) {
                name.resize(size);
                known = fileName(extent, reinterpret_cast<std::uint8_t*>(name.data()), size, nullptr) == 1;
                name.resize(std::strlen(name.c_str()));
            }
        }
        descriptorFree(&extent, nullptr);
        if (!known) return false;
        if (kind == LIBVMDK_EXTENT_TYPE_ZERO) {
            extents.push_back(-1);
            continue;
        }
        const auto file = std::find_if(named.begin(), named.end(), [&](const NamedFile& f) { return f.name == name; });
        if (file == named.end()) return false;
        extents.push_back(file->fd);
    }
    return true;
}

// Whether the O_PATH descriptor `fd` holds a sparse VMDK extent.
bool holdsSparseVmdk(int fd) {
    const int readable = ::open(descriptorPath(fd).c_str(), O_RDONLY | O_CLOEXEC);
    const bool sparse = readable >= 0 && isSparseVmdk(readable);
    if (readable >= 0) ::close(readable);
    return sparse;
}

// A delta is read through the parents findNamedFiles found, each the disk
// whose content ID (CID) its child names as its parentCID. With `over`,
// the image is read from those bytes, alone: a sparse VMDK, which holds
// its own descriptor and its one extent.
bool openVmdk(int fd, const std::vector<NamedFile>& named, Container& container, std::string& why,
              const ByteSource* over = nullptr) {
    void* library = loadImageLibrary(ImageLibrary::vmdk, why);
    if (library == nullptr) return false;
    auto vmdk = std::make_unique<Vmdk>();
    decltype(&libvmdk_handle_initialize) initialize;
    decltype(&libvmdk_handle_open) open;
    decltype(&libvmdk_handle_open_file_io_handle) openHandle;
    decltype(&libvmdk_handle_get_media_size) mediaSize;
    decltype(&libvmdk_handle_get_number_of_extents) extentCount;
    decltype(&libvmdk_handle_get_content_identifier) contentIdentifier;
    decltype(&libvmdk_handle_get_parent_content_identifier) parentContentIdentifier;
    decltype(&libvmdk_handle_get_utf8_parent_filename_size) parentNameSize;
    decltype(&libvmdk_handle_get_utf8_parent_filename) parentFileName;
    decltype(&libvmdk_handle_set_parent_handle) setParent;
    if (!librarySymbol(library, "libvmdk_handle_initialize", initialize) ||
        !librarySymbol(library, "libvmdk_handle_open", open) ||
        !librarySymbol(library, "libvmdk_handle_open_file_io_handle", openHandle) ||
        !librarySymbol(library, "libvmdk_handle_get_number_of_extents", extentCount) ||
        !librarySymbol(library, "libvmdk_handle_get_media_size", mediaSize) ||
        !librarySymbol(library, "libvmdk_handle_get_content_identifier", contentIdentifier) ||
        !librarySymbol(library, "libvmdk_handle_get_parent_content_identifier", parentContentIdentifier) ||
        !librarySymbol(library, "libvmdk_handle_get_utf8_parent_filename_size", parentNameSize) ||
        !librarySymbol(library, "libvmdk_handle_get_utf8_parent_filename", parentFileName) ||
        !librarySymbol(library, "libvmdk_handle_set_parent_handle", setParent) ||
        !librarySymbol(library, "libvmdk_handle_read_buffer_at_offset", vmdk->read) ||
        !librarySymbol(library, "libvmdk_handle_close", vmdk->close) ||
        !librarySymbol(library, "libvmdk_handle_free", vmdk->free)) {
        why = "libvmdk lacks a function this needs";
        return false;
    }
    void* bfio = over != nullptr ? loadImageLibrary(ImageLibrary::bfio, why) : nullptr;
    if (over != nullptr && (bfio == nullptr || !startsSparseVmdk(*over))) {
        if (bfio != nullptr) why = "a VMDK descriptor, whose extents are files beside it, not read over HTTPS";
        return false;
    }
    const std::vector<Link> links = over != nullptr ? std::vector<Link>{{-1, 0, ""}} : chainOf(fd, named);
    for (std::size_t i = 0; i < links.size(); ++i) {
        VmdkLink link;
        if (initialize(&link.handle, nullptr) != 1 || (over != nullptr && !vmdk->sources.add(bfio, *over))) {
            if (link.handle != nullptr) vmdk->free(&link.handle, nullptr);
            releaseVmdk(*vmdk);
            return false;
        }
        const int status = over != nullptr
                               ? openHandle(link.handle, vmdk->sources.handles.back(), LIBVMDK_OPEN_READ, nullptr)
                               : open(link.handle, descriptorPath(links[i].fd).c_str(), LIBVMDK_OPEN_READ, nullptr);
        if (status != 1) {
            vmdk->free(&link.handle, nullptr);
            releaseVmdk(*vmdk);
            why = "libvmdk cannot open it";
            return false;
        }
        vmdk->links.push_back(link);
        VmdkLink& opened = vmdk->links.back();
        int count = 0;
        std::vector<int> extents;
        bool listed;
        if (over != nullptr || (i == 0 ? isSparseVmdk(fd) : holdsSparseVmdk(links[i].fd))) {
            listed = extentCount(opened.handle, &count, nullptr) == 1 && count == 1;
            extents = {links[i].fd};
        } else {
            std::vector<NamedFile> own;
            std::copy_if(named.begin(), named.end(), std::back_inserter(own),
                         [&](const NamedFile& file) { return file.link == links[i].index && !file.parent; });
            listed = extentFiles(library, opened.handle, own, extents);
        }
        if (!listed || !openExtentPool(library, *vmdk, opened, extents, over)) {
            why = "libvmdk cannot open its extents";
            releaseVmdk(*vmdk);
            return false;
        }
        std::string parent;
        if (over != nullptr && libraryName(opened.handle, parentNameSize, parentFileName, parent) &&
            !parent.empty()) {
            why = differencingOverHttps;
            releaseVmdk(*vmdk);
            return false;
        }
        if (!libraryName(opened.handle, parentNameSize, parentFileName, parent) ||
            parent != (i + 1 < links.size() ? links[i + 1].name : "")) {
            why = "libvmdk reads a parent other than the one found";
            releaseVmdk(*vmdk);
            return false;
        }
    }
    for (std::size_t i = links.size() - 1; i-- > 0;) {
        std::uint32_t parentCid = 0, cid = 0;
        if (parentContentIdentifier(vmdk->links[i].handle, &parentCid, nullptr) != 1 ||
            contentIdentifier(vmdk->links[i + 1].handle, &cid, nullptr) != 1 || parentCid != cid) {
            why = "its parent " + links[i + 1].name + " is not the disk its parentCID names";
            releaseVmdk(*vmdk);
            return false;
        }
        if (setParent(vmdk->links[i].handle, vmdk->links[i + 1].handle, nullptr) != 1) {
            why = "libvmdk cannot read it through its parent";
            releaseVmdk(*vmdk);
            return false;
        }
    }
    size64_t size = 0;
    if (mediaSize(vmdk->links.front().handle, &size, nullptr) != 1) {
        why = "libvmdk cannot open its extents";
        releaseVmdk(*vmdk);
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
    std::vector<libqcow_file_t*> files;  // the image, then each backing file; each open
    SourceHandles sources;               // an image's bytes from elsewhere (openQcow's `over`)
};

long long readQcow(const Container& container, std::uint64_t offset, void* buffer, std::size_t length) {
    const auto* qcow = static_cast<const Qcow*>(container.object);
    return qcow->read(qcow->files.front(), buffer, length, static_cast<off64_t>(offset), nullptr);
}

void releaseQcow(Qcow& qcow) {
    for (libqcow_file_t*& file : qcow.files) {
        qcow.close(file, nullptr);
        qcow.free(&file, nullptr);
    }
    qcow.files.clear();
    qcow.sources.release();
}

void closeQcow(Container& container) {
    auto* qcow = static_cast<Qcow*>(container.object);
    releaseQcow(*qcow);
    delete qcow;
}

// An overlay is read through the backing files findNamedFiles found, each
// the one the library reads its child to name: QCOW2 keeps no identifier
// of its backing file's contents to check. With `over`, the image is read
// from those bytes, alone.
bool openQcow(int fd, const std::vector<NamedFile>& named, Container& container, std::string& why,
              const ByteSource* over = nullptr) {
    void* library = loadImageLibrary(ImageLibrary::qcow, why);
    if (library == nullptr) return false;
    auto qcow = std::make_unique<Qcow>();
    decltype(&libqcow_file_initialize) initialize;
    decltype(&libqcow_file_open) open;
    decltype(&libqcow_file_open_file_io_handle) openHandle;
    decltype(&libqcow_file_get_media_size) mediaSize;
    decltype(&libqcow_file_get_encryption_method) encryption;
    decltype(&libqcow_file_get_utf8_backing_filename_size) backingNameSize;
    decltype(&libqcow_file_get_utf8_backing_filename) backingName;
    decltype(&libqcow_file_set_parent_file) setParent;
    if (!librarySymbol(library, "libqcow_file_initialize", initialize) ||
        !librarySymbol(library, "libqcow_file_open", open) ||
        !librarySymbol(library, "libqcow_file_open_file_io_handle", openHandle) ||
        !librarySymbol(library, "libqcow_file_get_media_size", mediaSize) ||
        !librarySymbol(library, "libqcow_file_get_encryption_method", encryption) ||
        !librarySymbol(library, "libqcow_file_get_utf8_backing_filename_size", backingNameSize) ||
        !librarySymbol(library, "libqcow_file_get_utf8_backing_filename", backingName) ||
        !librarySymbol(library, "libqcow_file_set_parent_file", setParent) ||
        !librarySymbol(library, "libqcow_file_read_buffer_at_offset", qcow->read) ||
        !librarySymbol(library, "libqcow_file_close", qcow->close) ||
        !librarySymbol(library, "libqcow_file_free", qcow->free)) {
        why = "libqcow lacks a function this needs";
        return false;
    }
    const std::vector<Link> links = over != nullptr ? std::vector<Link>{{-1, 0, ""}} : chainOf(fd, named);
    for (std::size_t i = 0; i < links.size(); ++i) {
        libqcow_file_t* file = nullptr;
        if (initialize(&file, nullptr) != 1 || (over != nullptr && !qcow->sources.add(library, *over))) {
            if (file != nullptr) qcow->free(&file, nullptr);
            releaseQcow(*qcow);
            return false;
        }
        const int opened = over != nullptr
                               ? openHandle(file, qcow->sources.handles.back(), LIBQCOW_OPEN_READ, nullptr)
                               : open(file, descriptorPath(links[i].fd).c_str(), LIBQCOW_OPEN_READ, nullptr);
        if (opened != 1) {
            qcow->free(&file, nullptr);
            releaseQcow(*qcow);
            why = "libqcow cannot open it";
            return false;
        }
        qcow->files.push_back(file);
        std::uint32_t method = 0;
        std::string backing;
        if (encryption(file, &method, nullptr) != 1 || method != LIBQCOW_ENCRYPTION_METHOD_NONE)
            why = "encrypted, or libqcow cannot read it";
        else if (over != nullptr && libraryName(file, backingNameSize, backingName, backing) && !backing.empty())
            why = "an overlay, whose backing file is not read over HTTPS";
        else if (!libraryName(file, backingNameSize, backingName, backing) ||
                 backing != (i + 1 < links.size() ? links[i + 1].name : ""))
            why = "libqcow reads a backing file other than the one found";
        else continue;
        releaseQcow(*qcow);
        return false;
    }
    for (std::size_t i = links.size() - 1; i-- > 0;) {
        if (setParent(qcow->files[i], qcow->files[i + 1], nullptr) != 1) {
            why = "libqcow cannot read it through its backing file";
            releaseQcow(*qcow);
            return false;
        }
    }
    size64_t size = 0;
    if (mediaSize(qcow->files.front(), &size, nullptr) != 1) {
        why = "encrypted, or libqcow cannot read it";
        releaseQcow(*qcow);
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

bool openEwf(int fd, const std::vector<NamedFile>& named, Container& container, std::string& why) {
    void* library = loadImageLibrary(ImageLibrary::ewf, why);
    if (library == nullptr) return false;
    auto ewf = std::make_unique<Ewf>();
    decltype(&libewf_handle_initialize) initialize;
    decltype(&libewf_handle_open) open;
    decltype(&libewf_handle_get_media_size) mediaSize;
    decltype(&libewf_handle_get_bytes_per_sector) sectorSize;
    if (!librarySymbol(library, "libewf_handle_initialize", initialize) ||
        !librarySymbol(library, "libewf_handle_get_bytes_per_sector", sectorSize) ||
        !librarySymbol(library, "libewf_handle_open", open) ||
        !librarySymbol(library, "libewf_handle_get_media_size", mediaSize) ||
        !librarySymbol(library, "libewf_handle_read_random", ewf->read) ||
        !librarySymbol(library, "libewf_handle_close", ewf->close) ||
        !librarySymbol(library, "libewf_handle_free", ewf->free)) {
        why = "libewf lacks a function this needs";
        return false;
    }
    // The first segment is the image; its further ones as findNamedFiles found them.
    std::vector<std::string> paths = {descriptorPath(fd)};
    std::transform(named.begin(), named.end(), std::back_inserter(paths),
                   [](const NamedFile& segment) { return descriptorPath(segment.fd); });
    std::vector<char*> segments(paths.size());
    std::transform(paths.begin(), paths.end(), segments.begin(), [](std::string& path) { return path.data(); });
    bool opened = initialize(&ewf->handle, nullptr) == 1;
    if (opened &&
        open(ewf->handle, segments.data(), static_cast<int>(segments.size()), LIBEWF_OPEN_READ, nullptr) != 1) {
        ewf->free(&ewf->handle, nullptr);
        opened = false;
    }
    size64_t size = 0;
    if (opened && mediaSize(ewf->handle, &size, nullptr) != 1) {
        ewf->close(ewf->handle, nullptr);
        ewf->free(&ewf->handle, nullptr);
        opened = false;
    }
    if (!opened) {
        why = "libewf cannot open it";
        return false;
    }
    // As the acquisition read the disk: 4096 for a 4Kn drive.
    std::uint32_t bytesPerSector = 0;
    if (sectorSize(ewf->handle, &bytesPerSector, nullptr) == 1 && (bytesPerSector == 512 || bytesPerSector == 4096))
        container.sectorSize = bytesPerSector;
    container.size = size;
    container.library = library;
    container.object = ewf.release();
    container.read = readEwf;
    container.close = closeEwf;
    return true;
}

// --- VDI, by our own reader ------------------------------------------------

long long readImageFile(void* file, std::uint64_t offset, void* buffer, std::size_t length) {
    const int fd = *static_cast<const int*>(file);
    ssize_t n;
    do n = ::pread(fd, buffer, length, static_cast<off_t>(offset));
    while (n < 0 && errno == EINTR);
    return n;
}

struct Vdi {
    int fd = -1;
    VdiImage image;
};

long long readVdiContainer(const Container& container, std::uint64_t offset, void* buffer, std::size_t length) {
    return readVdi(static_cast<const Vdi*>(container.object)->image, offset, buffer, length);
}

void closeVdi(Container& container) { delete static_cast<Vdi*>(container.object); }

bool openVdiContainer(int fd, Container& container, std::string& why) {
    auto vdi = std::make_unique<Vdi>();
    vdi->fd = fd;
    const off_t end = ::lseek(fd, 0, SEEK_END);
    // The image is read through the descriptor kept beside it, in the same allocation.
    if (end <= 0 || !openVdi(readImageFile, &vdi->fd, static_cast<std::uint64_t>(end), vdi->image, why)) {
        if (end <= 0) why = "empty";
        return false;
    }
    container.size = vdi->image.diskSize;
    container.object = vdi.release();
    container.read = readVdiContainer;
    container.close = closeVdi;
    return true;
}

// --- Dynamic and differencing VHD, by our own reader ----------------------

// A descriptor that reads the file held at the O_PATH descriptor `fd`.
int reopenForReading(int fd) { return ::open(descriptorPath(fd).c_str(), O_RDONLY | O_CLOEXEC); }

// A disk of a chain our reader reads: its descriptor, held open for reading
// (the image's own, or one opened for a parent), and the disk.
struct VhdLink {
    int fd = -1;
    bool ownDescriptor = false;
    VhdImage image;
};

// The image, then each parent to the base; each link's image.parent the next.
struct VhdChain {
    std::vector<std::unique_ptr<VhdLink>> links;
    ~VhdChain() {
        for (const auto& link : links) {
            if (link->ownDescriptor) ::close(link->fd);
        }
    }
};

long long readVhdContainer(const Container& container, std::uint64_t offset, void* buffer, std::size_t length) {
    return readVhd(static_cast<const VhdChain*>(container.object)->links.front()->image, offset, buffer, length);
}

void closeVhd(Container& container) { delete static_cast<VhdChain*>(container.object); }

// The disk type the footer the reader trusts says: 0 when none is whole.
std::uint32_t vhdDiskTypeOf(int fd) {
    const off_t end = ::lseek(fd, 0, SEEK_END);
    return end <= 0 ? 0 : vhdDiskType(readImageFile, &fd, static_cast<std::uint64_t>(end));
}

// Whether our reader reads the chain: a dynamic disk, or differencing
// disks down to a dynamic base. A fixed disk, a chain on a fixed base, and
// links whose footers do not agree with the chain found (a differencing
// disk that names no parent) are libvhdi's, which says why, as before.
bool ownVhdChain(const std::vector<Link>& links) {
    for (std::size_t i = 0; i < links.size(); ++i) {
        const int fd = i == 0 ? links[i].fd : reopenForReading(links[i].fd);
        if (fd < 0) return false;
        const std::uint32_t type = vhdDiskTypeOf(fd);
        if (i > 0) ::close(fd);
        if (type != (i + 1 == links.size() ? vhdDynamicDisk : vhdDifferencingDisk)) return false;
    }
    return true;
}

bool openVhdChain(const std::vector<Link>& links, Container& container, std::string& why) {
    auto chain = std::make_unique<VhdChain>();
    for (std::size_t i = 0; i < links.size(); ++i) {
        const int fd = i == 0 ? links[i].fd : reopenForReading(links[i].fd);
        if (fd < 0) {
            why = "its parent " + links[i].name + " cannot be read";
            return false;
        }
        chain->links.push_back(std::make_unique<VhdLink>(VhdLink{fd, i > 0, {}}));
        VhdLink& link = *chain->links.back();
        const off_t end = ::lseek(fd, 0, SEEK_END);
        // Each disk is read through the descriptor kept beside it, in the same allocation.
        if (end <= 0 || !openVhd(readImageFile, &link.fd, static_cast<std::uint64_t>(end), link.image, why)) {
            if (end <= 0) why = "empty";
            if (i > 0) why = "its parent " + links[i].name + ": " + why;
            return false;
        }
    }
    for (std::size_t i = 0; i + 1 < chain->links.size(); ++i) {
        VhdImage& child = chain->links[i]->image;
        const VhdImage& parent = chain->links[i + 1]->image;
        if (child.parentIdentifier != parent.identifier) {
            why = "its parent " + links[i + 1].name + " is not the disk its identifier names";
            return false;
        }
        child.parent = &parent;
    }
    container.size = chain->links.front()->image.diskSize;
    container.object = chain.release();
    container.read = readVhdContainer;
    container.close = closeVhd;
    return true;
}

// --- The files an image names beside it ----------------------------------

// `name`, opened as a regular file of the current directory, not through a
// link; -1 when it is not one.
int openBeside(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return -1;
    const int fd = ::openat(AT_FDCWD, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool segmentNames(const std::string& name, std::vector<std::string>& names, std::string& why) {
    void* library = loadImageLibrary(ImageLibrary::ewf, why);
    decltype(&libewf_glob) glob;
    decltype(&libewf_glob_free) globFree;
    if (!librarySymbol(library, "libewf_glob", glob) || !librarySymbol(library, "libewf_glob_free", globFree)) {
        if (library != nullptr) why = "libewf lacks a function this needs";
        return false;
    }
    // disk.E01, disk.E02, ...: the glob goes by the name alone, and reads no file.
    char** segments = nullptr;
    int count = 0;
    if (glob(name.c_str(), name.size(), LIBEWF_FORMAT_UNKNOWN, &segments, &count, nullptr) != 1 || count <= 0) {
        why = "libewf finds no segment files";
        return false;
    }
    bool first = false;
    for (int i = 0; i < count; ++i) {
        if (segments[i] == nullptr) continue;
        const std::string segment = segments[i];
        if (segment == name) first = true;
        else names.push_back(segment);
    }
    globFree(segments, count, nullptr);
    if (!first) why = "it is not the first segment of its set";
    return first;
}

// The files a VMDK descriptor's extent lines name: RW, RDONLY or NOACCESS,
// a size, a type and a quoted name (none for an extent of zeros).
bool extentNames(int fd, std::vector<std::string>& names, std::string& why) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_size <= 0 ||
        static_cast<std::uint64_t>(info.st_size) > vmdkDescriptorLimit) {
        why = "a VMDK descriptor larger than a descriptor is";
        return false;
    }
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    if (!readExactly(fd, 0, text.data(), text.size())) {
        why = "its descriptor cannot be read";
        return false;
    }
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + at, end - at);
        at = end + 1;
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (!line.starts_with("RW") && !line.starts_with("RDONLY") && !line.starts_with("NOACCESS")) continue;
        const std::size_t open = line.find('"');
        if (open == std::string_view::npos) continue;
        const std::size_t close = line.find('"', open + 1);
        if (close == std::string_view::npos) {
            why = "an extent's name is not closed";
            return false;
        }
        const std::string name(line.substr(open + 1, close - open - 1));
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    return true;
}

// The fields of a WIM header that tie the parts of a split WIM together.
struct WimPart {
    unsigned char guid[16];
    unsigned number, count;
};

// The header at the start of the file open at `fd`; false when it is no WIM's.
bool readWimPart(int fd, WimPart& part) {
    unsigned char header[44] = {};
    if (!readExactly(fd, 0, header, sizeof header) || !startsWith(header, "MSWIM\0\0\0", 8)) return false;
    std::memcpy(part.guid, header + 24, sizeof part.guid);
    part.number = header[40] | unsigned{header[41]} << 8;
    part.count = header[42] | unsigned{header[43]} << 8;
    return true;
}

// The name of part `number` of the split whose first part is `first`, as
// wimlib-imagex and Windows Setup name them: the number before the last
// dot of the name, or after a name without one (install.swm, install2.swm).
std::string wimPartName(const std::string& first, unsigned number) {
    const std::size_t dot = first.rfind('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? first : first.substr(0, dot);
    const std::string extension = dot == std::string::npos || dot == 0 ? "" : first.substr(dot);
    return stem + std::to_string(number) + extension;
}

// The further parts of the split WIM open at `fd` and named `name`, each
// opened beside it and checked to be the part of its number of the same
// split; none for a WIM in one part. The parts are read only here, through
// a descriptor of their own, before any library parses a byte of them.
bool splitWimParts(int fd, const std::string& name, std::vector<NamedFile>& files, std::string& why) {
    WimPart first{};
    if (!readWimPart(fd, first)) {
        why = "its WIM header cannot be read";
        return false;
    }
    if (first.count <= 1) return true;
    if (first.number != 1) {
        why = "part " + std::to_string(first.number) + " of a split WIM, not its first";
        return false;
    }
    if (first.count > wimPartLimit) {
        why = "a split WIM of more than " + std::to_string(wimPartLimit) + " parts";
        return false;
    }
    struct stat image {};
    if (::fstat(fd, &image) != 0 || !S_ISREG(image.st_mode)) {
        why = "a split WIM, held in what is not a regular file";
        return false;
    }
    for (unsigned number = 2; number <= first.count; ++number) {
        const std::string partName = wimPartName(name, number);
        const int file = openBeside(partName);
        if (file < 0) {
            why = "a split WIM of " + std::to_string(first.count) + " parts whose part " + partName +
                  " is not a regular file beside it";
            return false;
        }
        files.push_back(NamedFile{partName, file});
        int readable;
        do readable = ::open(descriptorPath(file).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        while (readable < 0 && errno == EINTR);
        WimPart part{};
        const bool read = readable >= 0 && readWimPart(readable, part);
        if (readable >= 0) ::close(readable);
        if (!read || part.number != number || part.count != first.count ||
            std::memcmp(part.guid, first.guid, sizeof part.guid) != 0) {
            why = partName + " is not part " + std::to_string(number) + " of this split WIM";
            return false;
        }
    }
    return true;
}

// --- A snapshot chain's parents ------------------------------------------

// The `width` bytes of `bytes` at `at` as a number, little- or big-endian;
// false when they lie past its end (`at` is untrusted: compared, never added).
bool numberAt(const std::string& bytes, std::uint64_t at, std::size_t width, bool bigEndian, std::uint64_t& value) {
    if (at > bytes.size() || width > bytes.size() - at) return false;
    value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        const auto byte = static_cast<unsigned char>(bytes[static_cast<std::size_t>(at) + (bigEndian ? i : width - 1 - i)]);
        value = value << 8 | byte;
    }
    return true;
}

// `length` bytes of the file `fd` at `offset`, `limit` at most.
bool readBytes(int fd, std::uint64_t offset, std::uint64_t length, std::uint64_t limit, std::string& bytes) {
    if (length > limit) return false;
    bytes.assign(static_cast<std::size_t>(length), '\0');
    return readExactly(fd, offset, bytes.data(), bytes.size());
}

std::uint64_t fileSize(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

// The quoted value of `key` in a VMDK descriptor's text (key = "value"),
// empty when no line sets it.
std::string descriptorValue(std::string_view text, std::string_view key) {
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (!line.starts_with(key)) continue;
        line.remove_prefix(key.size());
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (line.empty() || line.front() != '=') continue;
        const std::size_t open = line.find('"');
        const std::size_t close = open == std::string_view::npos ? open : line.find('"', open + 1);
        if (close != std::string_view::npos) return std::string(line.substr(open + 1, close - open - 1));
    }
    return "";
}

// The text of a VMDK's descriptor: the file itself, or the one a sparse
// extent holds at its header's descriptor offset (both in sectors).
bool vmdkDescriptor(int fd, std::string& text, std::string& why) {
    why = "its descriptor is larger than a descriptor is, or cannot be read";
    if (!isSparseVmdk(fd)) return readBytes(fd, 0, fileSize(fd), vmdkDescriptorLimit, text);
    std::string header;
    std::uint64_t offset = 0, sectors = 0;
    if (!readBytes(fd, 0, 512, 512, header)) return false;
    if (header.compare(0, 4, "COWD") == 0 || !numberAt(header, 28, 8, false, offset) ||
        !numberAt(header, 36, 8, false, sectors) || sectors == 0) {
        text.clear();  // an ESX sparse extent, or one without a descriptor: no parent named here
        return true;
    }
    if (sectors > vmdkDescriptorLimit / 512 || offset > UINT64_MAX / 512) return false;
    if (!readBytes(fd, offset * 512, sectors * 512, vmdkDescriptorLimit, text)) return false;
    text.resize(std::strlen(text.c_str()));
    return true;
}

// The UTF-16LE name in `bytes`, up to its first NUL, as UTF-8 with '\\'
// read as '/': a Windows path as VHD and VHDX keep their parents'.
std::string windowsPathName(std::string_view bytes) {
    std::u16string units(bytes.size() / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                         static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
    units.resize(std::min(units.size(), units.find(u'\0')));
    std::string name = toBytes(units);
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

// A GUID as VHDX keeps it on disk (its first three fields little-endian).
using DiskGuid = std::array<unsigned char, 16>;
constexpr DiskGuid vhdxMetadataRegion = {0x06, 0xA2, 0x7C, 0x8B, 0x90, 0x47, 0x9A, 0x4B,
                                         0xB8, 0xFE, 0x57, 0x5F, 0x05, 0x0F, 0x88, 0x6E};
constexpr DiskGuid vhdxFileParameters = {0x37, 0x67, 0xA1, 0xCA, 0x36, 0xFA, 0x43, 0x4D,
                                         0xB3, 0xB6, 0x33, 0xF0, 0xAA, 0x44, 0xE7, 0x6B};
constexpr DiskGuid vhdxParentLocator = {0x2D, 0x5F, 0xD3, 0xA8, 0x0B, 0xB3, 0x4D, 0x45,
                                        0xAB, 0xF7, 0xD3, 0xD8, 0x48, 0x34, 0xAB, 0x0C};

bool guidAt(const std::string& bytes, std::uint64_t at, const DiskGuid& guid) {
    return at <= bytes.size() && guid.size() <= bytes.size() - at &&
           std::memcmp(bytes.data() + at, guid.data(), guid.size()) == 0;
}

// A differencing VHDX's relative parent locator: the region table (at 192
// KiB) says where the metadata region lies, whose table says where the
// file parameters (whose flag says the disk has a parent) and the parent
// locator lie; the locator's key-value entries hold "relative_path".
bool vhdxParentName(int fd, std::string& name, std::string& why) {
    const std::uint64_t tableSize = std::uint64_t{64} * 1024;
    std::string regions, metadata, parameters, locator;
    why = "its VHDX region or metadata table cannot be read";
    std::uint64_t count = 0, metadataAt = 0;
    if (!readBytes(fd, std::uint64_t{192} * 1024, tableSize, tableSize, regions) || regions.compare(0, 4, "regi") != 0 ||
        !numberAt(regions, 8, 4, false, count) || count > 2047)
        return false;
    for (std::uint64_t i = 0; i < count && metadataAt == 0; ++i) {
        if (guidAt(regions, 16 + 32 * i, vhdxMetadataRegion) && !numberAt(regions, 16 + 32 * i + 16, 8, false, metadataAt))
            return false;
    }
    if (metadataAt == 0 || !readBytes(fd, metadataAt, tableSize, tableSize, metadata) ||
        metadata.compare(0, 8, "metadata") != 0 || !numberAt(metadata, 10, 2, false, count) || count > 2047)
        return false;
    std::uint64_t flags = 0;
    bool hasParameters = false;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t entry = 32 + 32 * i;
        std::uint64_t offset = 0, length = 0;
        if (!numberAt(metadata, entry + 16, 4, false, offset) || !numberAt(metadata, entry + 20, 4, false, length) ||
            offset > UINT64_MAX - metadataAt)
            return false;
        if (guidAt(metadata, entry, vhdxFileParameters)) {
            if (!readBytes(fd, metadataAt + offset, 8, 8, parameters) || !numberAt(parameters, 4, 4, false, flags))
                return false;
            hasParameters = true;
        } else if (guidAt(metadata, entry, vhdxParentLocator)) {
            if (!readBytes(fd, metadataAt + offset, length, tableSize, locator)) return false;
        }
    }
    if (!hasParameters) return false;
    if ((flags & 2) == 0) return true;  // HasParent clear: no differencing disk
    std::uint64_t entries = 0;
    if (!numberAt(locator, 18, 2, false, entries)) entries = 0;
    for (std::uint64_t i = 0; i < entries; ++i) {
        const std::uint64_t entry = 20 + 12 * i;
        std::uint64_t keyAt = 0, valueAt = 0, keyLength = 0, valueLength = 0;
        if (!numberAt(locator, entry, 4, false, keyAt) || !numberAt(locator, entry + 4, 4, false, valueAt) ||
            !numberAt(locator, entry + 8, 2, false, keyLength) || !numberAt(locator, entry + 10, 2, false, valueLength) ||
            keyAt > locator.size() || keyLength > locator.size() - keyAt || valueAt > locator.size() ||
            valueLength > locator.size() - valueAt) {
            why = "its parent locator cannot be read";
            return false;
        }
        if (windowsPathName(std::string_view(locator).substr(keyAt, keyLength)) != "relative_path") continue;
        name = windowsPathName(std::string_view(locator).substr(valueAt, valueLength));
        if (!name.empty()) return true;
    }
    why = "a differencing VHDX that names its parent by no relative path";
    return false;
}

// A differencing VHD's relative parent locator: the footer (its last 512
// bytes) says the disk type and where the dynamic header lies, whose eight
// parent locator entries say where each platform's name of the parent is.
bool vhdParentName(int fd, std::string& name, std::string& why) {
    const std::uint64_t size = fileSize(fd);
    std::string footer, header;
    std::uint64_t type = 0, headerOffset = 0;
    why = "its VHD footer or dynamic header cannot be read";
    // A disk the footer it is read by calls no differencing one names no
    // parent (the trailing footer may be spoilt, its copy whole).
    if (vhdDiskTypeOf(fd) != vhdDifferencingDisk) return true;
    if (size < 512 || !readBytes(fd, size - 512, 512, 512, footer) || !numberAt(footer, 60, 4, true, type)) return false;
    if (type != 4) return true;  // not a differencing disk
    if (!numberAt(footer, 16, 8, true, headerOffset) || !readBytes(fd, headerOffset, 1024, 1024, header) ||
        header.compare(0, 8, "cxsparse") != 0)
        return false;
    for (std::uint64_t entry = 576; entry < 576 + 8 * 24; entry += 24) {
        std::uint64_t platform = 0, length = 0, offset = 0;
        if (!numberAt(header, entry, 4, true, platform) || !numberAt(header, entry + 8, 4, true, length) ||
            !numberAt(header, entry + 16, 8, true, offset))
            return false;
        if (platform != 0x57327275) continue;  // "W2ru": a Windows path relative to the child, in UTF-16LE
        std::string bytes;
        if (length == 0 || length % 2 != 0 || !readBytes(fd, offset, length, 2048, bytes)) {
            why = "its relative parent locator cannot be read";
            return false;
        }
        name = windowsPathName(bytes);
        if (name.empty()) break;
        return true;
    }
    why = "a differencing VHD that names its parent by no relative path";
    return false;
}

bool qcowParentName(int fd, std::string& name, std::string& why) {
    std::string header;
    std::uint64_t offset = 0, length = 0;
    why = "its QCOW2 header or backing file name cannot be read";
    if (!readBytes(fd, 0, 20, 20, header) || !numberAt(header, 8, 8, true, offset) ||
        !numberAt(header, 16, 4, true, length))
        return false;
    if (offset == 0 || length == 0) return true;
    // qemu keeps a backing file name under 1024 bytes.
    return readBytes(fd, offset, length, 1023, name);
}

// The directory part of `name` ("." for none) and its last component.
void splitPath(const std::string& name, std::string& directory, std::string& last) {
    const std::size_t slash = name.find_last_of('/');
    directory = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
    last = slash == std::string::npos ? name : name.substr(slash + 1);
}

// `last`, opened (O_PATH) as a regular file of the directory `directory`,
// not through a link; -1 when it is not one.
int openRegularIn(int directory, const std::string& last) {
    if (last.empty() || last == "." || last == ".." || last.find('/') != std::string::npos) return -1;
    const int fd = ::openat(directory, last.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The chain's links after the image `fd`, each parent with the extents its
// descriptor names, into `files`; the image's own extents too, for a VMDK.
// The directories they are found in are held only while this runs.
bool findChain(ContainerKind kind, int fd, std::vector<NamedFile>& files, std::string& why) {
    struct Held {
        std::vector<int> fds;
        ~Held() {
            for (const int each : fds) ::close(each);
        }
    } held;
    struct stat image {};
    if (::fstat(fd, &image) != 0) return false;
    std::vector<std::pair<dev_t, ino_t>> seen = {{image.st_dev, image.st_ino}};
    int directory = AT_FDCWD, current = fd;
    for (unsigned link = 0;; ++link) {
        if (kind == ContainerKind::vmdk && !isSparseVmdk(current)) {
            std::vector<std::string> extents;
            if (!extentNames(current, extents, why)) return false;
            if (!extents.empty() && !S_ISREG(image.st_mode)) {
                why = "a form that names further files, held in what is not a regular file";
                return false;
            }
            for (const std::string& each : extents) {
                const int file = openRegularIn(directory, each);
                if (file < 0) {
                    why = "it names " + each + ", which is not a regular file beside it";
                    return false;
                }
                files.push_back(NamedFile{each, file, link, false});
            }
        }
        std::string name;
        if (!parentName(kind, current, name, why)) return false;
        if (name.empty()) return true;
        if (!S_ISREG(image.st_mode)) {
            why = "a form that names further files, held in what is not a regular file";
            return false;
        }
        if (link + 1 >= chainLinkLimit) {
            why = "a chain of more than " + std::to_string(chainLinkLimit) + " disks";
            return false;
        }
        std::string path, last;
        splitPath(name, path, last);
        const int parentDirectory = ::openat(directory, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (parentDirectory >= 0) held.fds.push_back(parentDirectory);
        const int parent = parentDirectory < 0 ? -1 : openRegularIn(parentDirectory, last);
        if (parent < 0) {
            why = "its parent " + name + " is not a regular file";
            return false;
        }
        files.push_back(NamedFile{name, parent, link + 1, true});
        struct stat info {};
        if (::fstat(parent, &info) != 0) return false;
        if (std::find(seen.begin(), seen.end(), std::pair{info.st_dev, info.st_ino}) != seen.end()) {
            why = "a chain that holds " + name + " twice";
            return false;
        }
        seen.emplace_back(info.st_dev, info.st_ino);
        const int readable = reopenForReading(parent);
        if (readable < 0) {
            why = "its parent " + name + " cannot be read";
            return false;
        }
        held.fds.push_back(readable);
        if (detectContainer(readable, fileSize(readable)) != kind) {
            why = "its parent " + name + " is not of its own form";
            return false;
        }
        directory = parentDirectory;
        current = readable;
    }
}

}  // namespace

const char* sonameOf(ImageLibrary library) {
    switch (library) {
    case ImageLibrary::vhdi: return "libvhdi.so.1";
    case ImageLibrary::vmdk: return "libvmdk.so.1";
    case ImageLibrary::qcow: return "libqcow.so.1";
    case ImageLibrary::ewf: return "libewf.so.2";
    case ImageLibrary::wim: return "libwim.so.15";
    case ImageLibrary::ntfs3g: return "libntfs-3g.so.89";
    case ImageLibrary::bfio: return "libbfio.so.1";
    }
    return "";
}

const char* packageOf(ImageLibrary library) {
    switch (library) {
    case ImageLibrary::vhdi: return "libvhdi1";
    case ImageLibrary::vmdk: return "libvmdk1";
    case ImageLibrary::qcow: return "libqcow1";
    case ImageLibrary::ewf: return "libewf2";
    case ImageLibrary::wim: return "libwim15";
    case ImageLibrary::ntfs3g: return "libntfs-3g89";
    case ImageLibrary::bfio: return "libbfio1";
    }
    return "";
}

std::vector<ImageLibrary> librariesFor(ContainerKind kind) {
    const std::vector<ImageLibrary> ntfs = {ImageLibrary::ntfs3g, ImageLibrary::wim};
    std::vector<ImageLibrary> libraries;
    switch (kind) {
    case ContainerKind::wim: return {ImageLibrary::wim};
    case ContainerKind::raw:
    case ContainerKind::vdi: return ntfs;
    case ContainerKind::vhd:
    case ContainerKind::vhdx: libraries = {ImageLibrary::vhdi}; break;
    // libvmdk first: the libbfio loaded on its own is then the one it was linked with.
    case ContainerKind::vmdk: libraries = {ImageLibrary::vmdk, ImageLibrary::bfio}; break;
    case ContainerKind::qcow: libraries = {ImageLibrary::qcow}; break;
    case ContainerKind::ewf: libraries = {ImageLibrary::ewf}; break;
    }
    libraries.insert(libraries.end(), ntfs.begin(), ntfs.end());
    return libraries;
}

void* loadImageLibrary(ImageLibrary library, std::string& why) {
    void* loaded = libraryHiddenOnPurpose(sonameOf(library)) ? nullptr : ::dlopen(sonameOf(library), ownLibraryFlags());
    if (loaded == nullptr) why = std::string(sonameOf(library)) + " is not installed";
    return loaded;
}

std::string descriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool parentName(ContainerKind kind, int fd, std::string& name, std::string& why) {
    name.clear();
    std::string text, failure;
    bool read = true;
    switch (kind) {
    case ContainerKind::qcow: read = qcowParentName(fd, name, failure); break;
    case ContainerKind::vhd: read = vhdParentName(fd, name, failure); break;
    case ContainerKind::vhdx: read = vhdxParentName(fd, name, failure); break;
    case ContainerKind::vmdk:
        read = vmdkDescriptor(fd, text, failure);
        name = descriptorValue(text, "parentFileNameHint");
        break;
    default: break;
    }
    if (!read) {
        name.clear();
        why = failure;
    }
    return read;
}

bool findNamedFiles(ContainerKind kind, int fd, const std::string& name, std::vector<NamedFile>& files,
                    std::string& why) {
    if (kind == ContainerKind::vmdk || kind == ContainerKind::qcow || kind == ContainerKind::vhd ||
        kind == ContainerKind::vhdx) {
        if (findChain(kind, fd, files, why)) return true;
        for (const NamedFile& opened : files) ::close(opened.fd);
        files.clear();
        return false;
    }
    std::vector<std::string> names;
    if (kind == ContainerKind::wim) {
        if (splitWimParts(fd, name, files, why)) return true;
        for (const NamedFile& opened : files) ::close(opened.fd);
        files.clear();
        return false;
    }
    if (kind == ContainerKind::ewf) {
        if (!segmentNames(name, names, why)) return false;
    } else {
        return true;
    }
    struct stat image {};
    if (::fstat(fd, &image) != 0 || !S_ISREG(image.st_mode)) {
        why = "a form that names further files, held in what is not a regular file";
        return false;
    }
    for (const std::string& each : names) {
        const int file = openBeside(each);
        if (file < 0) {
            why = "it names " + each + ", which is not a regular file beside it";
            for (const NamedFile& opened : files) ::close(opened.fd);
            files.clear();
            return false;
        }
        files.push_back(NamedFile{each, file});
    }
    return true;
}

int ownLibraryFlags() {
#ifdef KESTRANE_UNDER_SANITIZER
    // The sanitizers' runtime refuses RTLD_DEEPBIND.
    return RTLD_NOW | RTLD_LOCAL;
#else
    return RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND;
#endif
}

namespace {

// Whole, or not at all, from `read`.
bool readWhole(ByteReader read, void* context, std::uint64_t size, std::uint64_t offset, void* into,
               std::size_t length) {
    return readWithin(read, context, size, 0, offset, length, into);
}

long long readFileDescriptor(void* file, std::uint64_t offset, void* buffer, std::size_t length) {
    const int fd = *static_cast<const int*>(file);
    if (offset > static_cast<std::uint64_t>(INT64_MAX) - length) return -1;
    ssize_t n;
    do n = ::pread(fd, buffer, length, static_cast<off_t>(offset));
    while (n < 0 && errno == EINTR);
    return n;
}

}  // namespace

ContainerKind detectContainer(int fd, std::uint64_t size) {
    askDeviceSectorSize(fd);
    return detectContainerIn(readFileDescriptor, &fd, size);
}

ContainerKind detectContainerIn(ByteReader read, void* context, std::uint64_t size) {
    unsigned char head[1024] = {};
    const char descriptor[] = "# Disk DescriptorFile";
    if (size < smallestImage) return ContainerKind::raw;
    if (size < smallestDisk) {
        // A VMDK descriptor of a few lines, as ESXi and qemu-img write them.
        const bool named = readWhole(read, context, size, 0, head, sizeof descriptor - 1) &&
                           startsWith(head, descriptor, sizeof descriptor - 1);
        return named ? ContainerKind::vmdk : ContainerKind::raw;
    }
    if (!readWhole(read, context, size, 0, head, size < sizeof head ? 512 : sizeof head)) return ContainerKind::raw;
    if (startsWith(head, "vhdxfile", 8)) return ContainerKind::vhdx;
    if (startsWith(head, "conectix", 8)) return ContainerKind::vhd;  // a dynamic disk's copy of its footer
    if (startsWith(head, "KDMV", 4) || startsWith(head, "COWD", 4) || startsWith(head, descriptor, sizeof descriptor - 1))
        return ContainerKind::vmdk;
    if (startsWith(head, "QFI\xFB", 4)) return ContainerKind::qcow;
    if (startsWith(head, "EVF\x09\x0D\x0A\xFF\x00", 8) || startsWith(head, "EVF2\x0D\x0A\x81\x00", 8))
        return ContainerKind::ewf;
    if (startsWith(head, "MSWIM\0\0\0", 8)) return ContainerKind::wim;
    const unsigned char vdi[4] = {0x7F, 0x10, 0xDA, 0xBE};  // vdiSignature, little-endian
    if (std::memcmp(head + vdiSignatureOffset, vdi, sizeof vdi) == 0) return ContainerKind::vdi;
    // A fixed VHD is the raw disk with a footer after it.
    unsigned char footer[8];
    if (readWhole(read, context, size, size - 512, footer, sizeof footer) && startsWith(footer, "conectix", 8))
        return ContainerKind::vhd;
    return ContainerKind::raw;
}

bool isSparseVmdk(int fd) {
    unsigned char magic[4] = {};
    return readExactly(fd, 0, magic, sizeof magic) && (startsWith(magic, "KDMV", 4) || startsWith(magic, "COWD", 4));
}

namespace {

bool openDisk(ContainerKind kind, int fd, const std::vector<NamedFile>& named, Container& container,
              std::string& why) {
    switch (kind) {
    case ContainerKind::raw: {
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
    case ContainerKind::vhd: {
        // A dynamic disk, and a chain on one, by our own reader; a fixed
        // disk, a chain on one, or a disk whose footers are both spoilt, by
        // libvhdi as before.
        const std::vector<Link> links = chainOf(fd, named);
        if (ownVhdChain(links)) return openVhdChain(links, container, why);
        container.cache.blockSize = std::size_t{4} * 1024;
        container.cache.blocks = BlockCache::bytes / container.cache.blockSize;
        return openVhdi(fd, named, container, why);
    }
    case ContainerKind::vhdx:
        return openVhdi(fd, named, container, why);
    case ContainerKind::vmdk:
        return openVmdk(fd, named, container, why);
    case ContainerKind::qcow:
        return openQcow(fd, named, container, why);
    case ContainerKind::ewf:
        return openEwf(fd, named, container, why);
    case ContainerKind::vdi:
        return openVdiContainer(fd, container, why);
    case ContainerKind::wim:
        break;
    }
    why = "not a disk";
    return false;
}

}  // namespace

bool openContainer(ContainerKind kind, int fd, const std::vector<NamedFile>& named, Container& container,
                   std::string& why) {
    container.kind = kind;
    container.fd = fd;
    if (!openDisk(kind, fd, named, container, why)) return false;
    // A VHDX and an E01 declare their sector size (openVhdi and openEwf
    // took it), and a block device reports its own; VHD, VMDK, QCOW2 and
    // VDI record none that their disk is partitioned by, nor does a raw
    // file. Where none is given but 512, which any tool writes by default,
    // the GPT tells.
    const bool declares = kind == ContainerKind::vhdx || kind == ContainerKind::ewf;
    const std::uint32_t declared = kind == ContainerKind::raw ? reportedSectorSize(fd)
                                   : declares                 ? container.sectorSize
                                                              : 0;
    container.sectorSize = declared > 512 ? declared : sectorSizeByGpt(container);
    return true;
}

namespace {

long long readOver(const Container& container, std::uint64_t offset, void* buffer, std::size_t length) {
    return container.bytes(container.object, offset, buffer, length);
}

void closeOver(Container&) {}

// A VDI, or a dynamic VHD, by our own readers, from bytes that come from
// elsewhere: the image alone, with no descriptor beside it.
template <class Image>
struct OwnOver {
    Image image;
};

template <class Image, long long (*readImage)(const Image&, std::uint64_t, void*, std::size_t)>
long long readOwnOver(const Container& container, std::uint64_t offset, void* buffer, std::size_t length) {
    return readImage(static_cast<const OwnOver<Image>*>(container.object)->image, offset, buffer, length);
}

template <class Image>
void closeOwnOver(Container& container) {
    delete static_cast<OwnOver<Image>*>(container.object);
}

template <class Image, void (*spansOf)(const Image&, std::uint64_t, std::uint64_t, FileSpanVisitor, void*)>
void ownOverSpans(const Container& container, std::uint64_t offset, std::uint64_t length, FileSpanVisitor visit,
                  void* context) {
    spansOf(static_cast<const OwnOver<Image>*>(container.object)->image, offset, length, visit, context);
}

// The container reads the disk that `open` finds in `bytes`, by `readImage`.
template <class Image, bool (*open)(FileReader, void*, std::uint64_t, Image&, std::string&),
          long long (*readImage)(const Image&, std::uint64_t, void*, std::size_t),
          void (*spansOf)(const Image&, std::uint64_t, std::uint64_t, FileSpanVisitor, void*)>
bool openOwnOver(const ByteSource& bytes, Container& container, std::string& why) {
    auto own = std::make_unique<OwnOver<Image>>();
    if (!open(bytes.read, bytes.context, bytes.size, own->image, why)) return false;
    container.size = own->image.diskSize;
    container.object = own.release();
    container.read = readOwnOver<Image, readImage>;
    container.close = closeOwnOver<Image>;
    container.fileSpans = ownOverSpans<Image, spansOf>;
    return true;
}

// A dynamic VHD by our own reader, a fixed one by libvhdi; a differencing
// one needs its parent.
bool openVhdOver(const ByteSource& bytes, Container& container, std::string& why) {
    const std::uint32_t type = vhdDiskType(bytes.read, bytes.context, bytes.size);
    if (type == vhdDifferencingDisk) {
        why = differencingOverHttps;
        return false;
    }
    if (type != vhdDynamicDisk) {
        container.cache.blockSize = std::size_t{4} * 1024;
        container.cache.blocks = BlockCache::bytes / container.cache.blockSize;
        return openVhdi(-1, {}, container, why, &bytes);
    }
    return openOwnOver<VhdImage, openVhd, readVhd, vhdFileSpans>(bytes, container, why);
}

bool openDiskOver(ContainerKind kind, const ByteSource& bytes, Container& container, std::string& why) {
    switch (kind) {
    case ContainerKind::raw:
        container.object = bytes.context;
        container.bytes = bytes.read;
        container.size = bytes.size;
        container.read = readOver;
        container.close = closeOver;
        return true;
    case ContainerKind::vhd: return openVhdOver(bytes, container, why);
    case ContainerKind::vhdx: return openVhdi(-1, {}, container, why, &bytes);
    case ContainerKind::vmdk: return openVmdk(-1, {}, container, why, &bytes);
    case ContainerKind::qcow: return openQcow(-1, {}, container, why, &bytes);
    case ContainerKind::vdi: return openOwnOver<VdiImage, openVdi, readVdi, vdiFileSpans>(bytes, container, why);
    case ContainerKind::ewf:
    case ContainerKind::wim: break;
    }
    why = "not a form read over HTTPS";
    return false;
}

}  // namespace

bool openContainerOver(ContainerKind kind, ByteReader read, void* context, std::uint64_t size,
                       Container& container, std::string& why, ReadAhead ahead) {
    if (size < (kind == ContainerKind::vmdk ? smallestImage : smallestDisk)) {
        why = "an image of " + std::to_string(size) + " bytes, too small to be a disk image";
        return false;
    }
    container.kind = kind;
    container.remote = true;
    const ByteSource bytes{read, context, size, 0, false};
    if (!openDiskOver(kind, bytes, container, why)) return false;
    // A raw disk's offsets are the file's, and so are a fixed VHD's; our
    // own readers say where theirs lie; a library's go where its tables
    // say, which it does not tell.
    if (kind == ContainerKind::raw || container.fileSpans != nullptr ||
        (kind == ContainerKind::vhd && vhdDiskType(read, context, size) == vhdFixedDisk)) {
        container.ahead = ahead;
        container.aheadContext = context;
    }
    const std::uint32_t declared = kind == ContainerKind::vhdx ? container.sectorSize : 0;
    container.sectorSize = declared > 512 ? declared : sectorSizeByGpt(container);
    return true;
}

void readContainerAhead(Container& container, std::uint64_t offset, std::size_t length) {
    if (!container.remote || offset >= container.size) return;
    length = static_cast<std::size_t>(std::min<std::uint64_t>(length, container.size - offset));
    if (container.ahead != nullptr && container.fileSpans != nullptr) {
        const auto askAhead = [](void* context, std::uint64_t at, std::uint64_t count) {
            const Container& of = *static_cast<const Container*>(context);
            for (std::uint64_t done = 0; done < count;) {
                const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(count - done, readAheadLimit));
                if (!of.ahead(of.aheadContext, at + done, piece)) return;
                done += piece;
            }
        };
        container.fileSpans(container, offset, length, askAhead, &container);
        return;
    }
    if (container.ahead != nullptr) {
        container.ahead(container.aheadContext, offset, length);
        return;
    }
    std::vector<unsigned char> scratch(std::min(length, std::size_t{256} * 1024));
    for (std::size_t done = 0; done < length;) {
        const long long n = readContainer(container, offset + done, scratch.data(), std::min(scratch.size(), length - done));
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

long long readContainer(Container& container, std::uint64_t offset, void* buffer, std::size_t length) {
    if (offset >= container.size) return 0;
    if (length > container.size - offset) length = static_cast<std::size_t>(container.size - offset);
    BlockCache& cache = container.cache;
    if (!cache.data) {
        // Called from the libraries' C code, through which nothing may be thrown.
        cache.data.reset(new (std::nothrow) unsigned char[BlockCache::bytes]);
        if (!cache.data) return -1;
        try {
            cache.blockNumber.assign(cache.blocks, ~std::uint64_t{0});
            cache.lastUse.assign(cache.blocks, 0);
        } catch (...) {
            cache.data.reset();
            return -1;
        }
    }
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < length) {
        const std::uint64_t at = offset + done;
        const std::uint64_t block = at / cache.blockSize;
        const std::size_t set = static_cast<std::size_t>(block % (cache.blocks / BlockCache::ways)) * BlockCache::ways;
        std::size_t slot = cache.blocks, oldest = set;
        for (std::size_t i = set; i < set + BlockCache::ways; ++i) {
            if (cache.blockNumber[i] == block) {
                slot = i;
                break;
            }
            if (cache.lastUse[i] < cache.lastUse[oldest]) oldest = i;
        }
        const std::uint64_t blockStart = block * cache.blockSize;
        const std::size_t blockLength =
            static_cast<std::size_t>(std::min<std::uint64_t>(cache.blockSize, container.size - blockStart));
        if (slot == cache.blocks) {
            slot = oldest;
            cache.blockNumber[slot] = ~std::uint64_t{0};
            unsigned char* into = cache.data.get() + slot * cache.blockSize;
            std::size_t filled = 0;
            while (filled < blockLength) {
                const long long n = container.read(container, blockStart + filled, into + filled, blockLength - filled);
                if (n <= 0) return done > 0 ? static_cast<long long>(done) : -1;
                filled += static_cast<std::size_t>(n);
            }
            cache.blockNumber[slot] = block;
        }
        cache.lastUse[slot] = ++cache.uses;
        const std::size_t within = static_cast<std::size_t>(at - blockStart);
        const std::size_t count = std::min(length - done, blockLength - within);
        std::memcpy(out + done, cache.data.get() + slot * cache.blockSize + within, count);
        done += count;
    }
    return static_cast<long long>(done);
}

void closeContainer(Container& container) {
    if (container.close != nullptr) container.close(container);
    container.close = nullptr;
    container.object = nullptr;
}

}  // namespace winsvc

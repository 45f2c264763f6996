#include "imagecontainer.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#define LIBVMDK_HAVE_BFIO
#include <libbfio.h>
#include <libewf.h>
#include <libqcow.h>
#include <libvhdi.h>
#include <libvmdk.h>
#include <memory>
#include <new>

#include "sanitizers.h"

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

// --- libvhdi: VHD and VHDX -------------------------------------------------

struct Vhdi {
    decltype(&libvhdi_file_read_buffer_at_offset) read;
    decltype(&libvhdi_file_close) close;
    decltype(&libvhdi_file_free) free;
    libvhdi_file_t* file = nullptr;
};

long long readVhdi(const Container& container, std::uint64_t offset, void* buffer, std::size_t length) {
    const auto* vhdi = static_cast<const Vhdi*>(container.object);
    return vhdi->read(vhdi->file, buffer, length, static_cast<off64_t>(offset), nullptr);
}

void closeVhdi(Container& container) {
    auto* vhdi = static_cast<Vhdi*>(container.object);
    vhdi->close(vhdi->file, nullptr);
    vhdi->free(&vhdi->file, nullptr);
    delete vhdi;
}

bool openVhdi(int fd, Container& container, std::string& why) {
    void* library = loadImageLibrary(ImageLibrary::vhdi, why);
    if (library == nullptr) return false;
    auto vhdi = std::make_unique<Vhdi>();
    decltype(&libvhdi_file_initialize) initialize;
    decltype(&libvhdi_file_open) open;
    decltype(&libvhdi_file_get_media_size) mediaSize;
    decltype(&libvhdi_file_get_disk_type) diskType;
    decltype(&libvhdi_file_get_bytes_per_sector) sectorSize;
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
    if (open(vhdi->file, descriptorPath(fd).c_str(), LIBVHDI_OPEN_READ, nullptr) != 1) {
        vhdi->free(&vhdi->file, nullptr);
        why = "libvhdi cannot open it";
        return false;
    }
    size64_t size = 0;
    std::uint32_t type = 0, bytesPerSector = 512;
    if (mediaSize(vhdi->file, &size, nullptr) != 1 || diskType(vhdi->file, &type, nullptr) != 1 ||
        type == LIBVHDI_DISK_TYPE_DIFFERENTIAL) {
        why = type == LIBVHDI_DISK_TYPE_DIFFERENTIAL ? "a differencing disk, whose parent is not read" : "libvhdi cannot read it";
        vhdi->close(vhdi->file, nullptr);
        vhdi->free(&vhdi->file, nullptr);
        return false;
    }
    if (sectorSize(vhdi->file, &bytesPerSector, nullptr) == 1 && (bytesPerSector == 512 || bytesPerSector == 4096))
        container.sectorSize = bytesPerSector;
    container.size = size;
    container.library = library;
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
    if (vmdk->extents != nullptr) vmdk->poolFree(&vmdk->extents, nullptr);
    delete vmdk;
}

// The extents go to the library as a pool of libbfio files, each opened
// through its descriptor: a sparse VMDK of one extent holds its own
// descriptor, which names the extent by the file name the disk was made
// under, and the extent is this file, whatever its name now (a renamed
// disk is read, never another file that bears the old name); a
// descriptor's extents are the files findNamedFiles checked, entry by
// entry in the descriptor's order.
bool openExtentPool(void* library, Vmdk& vmdk, const std::vector<int>& extents) {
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
    if (poolInitialize(&vmdk.extents, static_cast<int>(extents.size()), LIBBFIO_POOL_UNLIMITED_NUMBER_OF_OPEN_HANDLES,
                       nullptr) != 1)
        return false;
    for (std::size_t entry = 0; entry < extents.size(); ++entry) {
        if (extents[entry] < 0) continue;  // an extent of zeros, held in no file
        const std::string path = descriptorPath(extents[entry]);
        libbfio_handle_t* file = nullptr;
        if (fileInitialize(&file, nullptr) != 1) return false;
        if (setName(file, path.c_str(), path.size(), nullptr) != 1 ||
            setHandle(vmdk.extents, static_cast<int>(entry), file, LIBBFIO_OPEN_READ, nullptr) != 1) {
            handleFree(&file, nullptr);
            return false;
        }
    }
    return openExtents(vmdk.handle, vmdk.extents, nullptr) == 1;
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

bool openVmdk(int fd, const std::vector<NamedFile>& named, Container& container, std::string& why) {
    void* library = loadImageLibrary(ImageLibrary::vmdk, why);
    if (library == nullptr) return false;
    auto vmdk = std::make_unique<Vmdk>();
    decltype(&libvmdk_handle_initialize) initialize;
    decltype(&libvmdk_handle_open) open;
    decltype(&libvmdk_handle_get_media_size) mediaSize;
    decltype(&libvmdk_handle_get_number_of_extents) extentCount;
    if (!librarySymbol(library, "libvmdk_handle_initialize", initialize) ||
        !librarySymbol(library, "libvmdk_handle_open", open) ||
        !librarySymbol(library, "libvmdk_handle_get_number_of_extents", extentCount) ||
        !librarySymbol(library, "libvmdk_handle_get_media_size", mediaSize) ||
        !librarySymbol(library, "libvmdk_handle_read_buffer_at_offset", vmdk->read) ||
        !librarySymbol(library, "libvmdk_handle_close", vmdk->close) ||
        !librarySymbol(library, "libvmdk_handle_free", vmdk->free)) {
        why = "libvmdk lacks a function this needs";
        return false;
    }
    if (initialize(&vmdk->handle, nullptr) != 1) return false;
    if (open(vmdk->handle, descriptorPath(fd).c_str(), LIBVMDK_OPEN_READ, nullptr) != 1) {
        vmdk->free(&vmdk->handle, nullptr);
        why = "libvmdk cannot open it";
        return false;
    }
    size64_t size = 0;
    int count = 0;
    std::vector<int> extents;
    bool listed;
    if (isSparseVmdk(fd)) {
        listed = extentCount(vmdk->handle, &count, nullptr) == 1 && count == 1;
        extents = {fd};
    } else {
        listed = extentFiles(library, vmdk->handle, named, extents);
    }
    if (!listed || !openExtentPool(library, *vmdk, extents) || mediaSize(vmdk->handle, &size, nullptr) != 1) {
        why = "libvmdk cannot open its extents";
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

void closeQcow(Container& container) {
    auto* qcow = static_cast<Qcow*>(container.object);
    qcow->close(qcow->file, nullptr);
    qcow->free(&qcow->file, nullptr);
    delete qcow;
}

bool openQcow(int fd, Container& container, std::string& why) {
    void* library = loadImageLibrary(ImageLibrary::qcow, why);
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
    if (open(qcow->file, descriptorPath(fd).c_str(), LIBQCOW_OPEN_READ, nullptr) != 1) {
        qcow->free(&qcow->file, nullptr);
        why = "libqcow cannot open it";
        return false;
    }
    size64_t size = 0;
    std::uint32_t method = 0;
    std::size_t backingNameSize = 0;
    const bool backed = backingName(qcow->file, &backingNameSize, nullptr) == 1 && backingNameSize > 1;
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

bool openEwf(int fd, const std::vector<NamedFile>& named, Container& container, std::string& why) {
    void* library = loadImageLibrary(ImageLibrary::ewf, why);
    if (library == nullptr) return false;
    auto ewf = std::make_unique<Ewf>();
    decltype(&libewf_handle_initialize) initialize;
    decltype(&libewf_handle_open) open;
    decltype(&libewf_handle_get_media_size) mediaSize;
    if (!librarySymbol(library, "libewf_handle_initialize", initialize) ||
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
    container.size = size;
    container.library = library;
    container.object = ewf.release();
    container.read = readEwf;
    container.close = closeEwf;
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

std::vector<ImageLibrary> librariesFor(ContainerKind kind) {
    const std::vector<ImageLibrary> ntfs = {ImageLibrary::ntfs3g, ImageLibrary::wim};
    std::vector<ImageLibrary> libraries;
    switch (kind) {
    case ContainerKind::wim: return {ImageLibrary::wim};
    case ContainerKind::raw: return ntfs;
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
    void* loaded = ::dlopen(sonameOf(library), ownLibraryFlags());
    if (loaded == nullptr) why = std::string(sonameOf(library)) + " is not installed";
    return loaded;
}

std::string descriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool findNamedFiles(ContainerKind kind, int fd, const std::string& name, std::vector<NamedFile>& files,
                    std::string& why) {
    std::vector<std::string> names;
    if (kind == ContainerKind::ewf) {
        if (!segmentNames(name, names, why)) return false;
    } else if (kind == ContainerKind::vmdk && !isSparseVmdk(fd)) {
        if (!extentNames(fd, names, why)) return false;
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

ContainerKind detectContainer(int fd, std::uint64_t size) {
    unsigned char head[1024] = {};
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
    if (readExactly(fd, size - 512, footer, sizeof footer) && startsWith(footer, "conectix", 8)) return ContainerKind::vhd;
    return ContainerKind::raw;
}

bool isSparseVmdk(int fd) {
    unsigned char magic[4] = {};
    return readExactly(fd, 0, magic, sizeof magic) && (startsWith(magic, "KDMV", 4) || startsWith(magic, "COWD", 4));
}

bool openContainer(ContainerKind kind, int fd, const std::vector<NamedFile>& named, Container& container,
                   std::string& why) {
    container.kind = kind;
    container.fd = fd;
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
    case ContainerKind::vhd:
        container.cache.blockSize = std::size_t{4} * 1024;
        container.cache.blocks = BlockCache::bytes / container.cache.blockSize;
        return openVhdi(fd, container, why);
    case ContainerKind::vhdx:
        return openVhdi(fd, container, why);
    case ContainerKind::vmdk:
        return openVmdk(fd, named, container, why);
    case ContainerKind::qcow:
        return openQcow(fd, container, why);
    case ContainerKind::ewf:
        return openEwf(fd, named, container, why);
    case ContainerKind::wim:
        break;
    }
    why = "not a disk";
    return false;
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

#define LIBFSNTFS_HAVE_BFIO
#include "imagetree.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <libbfio.h>
#include <libfsntfs.h>
#include <numeric>
#include <optional>
#include <wimlib.h>

#include "partitiontable.h"
#include "winsvc/textcodec.h"
#include "winsvc/winnames.h"

namespace winsvc {

// The functions used of libfsntfs, and of the libbfio it reads through.
struct NtfsLibrary {
    void* library = nullptr;
    void* bfio = nullptr;
    decltype(&libbfio_handle_initialize) handleInitialize;
    decltype(&libbfio_handle_free) handleFree;
    decltype(&libfsntfs_volume_initialize) volumeInitialize;
    decltype(&libfsntfs_volume_open_file_io_handle) volumeOpen;
    decltype(&libfsntfs_volume_close) volumeClose;
    decltype(&libfsntfs_volume_free) volumeFree;
    decltype(&libfsntfs_volume_get_root_directory) rootDirectory;
    decltype(&libfsntfs_file_entry_free) entryFree;
    decltype(&libfsntfs_file_entry_get_sub_file_entry_by_utf16_name) childByName;
    decltype(&libfsntfs_file_entry_get_number_of_sub_file_entries) childCount;
    decltype(&libfsntfs_file_entry_get_sub_file_entry_by_index) childByIndex;
    decltype(&libfsntfs_file_entry_get_utf16_name_size) nameSize;
    decltype(&libfsntfs_file_entry_get_utf16_name) name;
    decltype(&libfsntfs_file_entry_has_directory_entries_index) isDirectory;
    decltype(&libfsntfs_file_entry_get_size) size;
    decltype(&libfsntfs_file_entry_read_buffer_at_offset) read;
    decltype(&libfsntfs_file_entry_get_file_reference) reference;
};

struct WimLibrary {
    void* library = nullptr;
    decltype(&wimlib_global_init) globalInit;
    decltype(&wimlib_open_wim) open;
    decltype(&wimlib_free) free;
    decltype(&wimlib_get_wim_info) info;
    decltype(&wimlib_iterate_dir_tree) iterate;
    decltype(&wimlib_extract_paths) extract;
    decltype(&wimlib_reference_resource_files) referenceFiles;
};

namespace {


std::unique_ptr<NtfsLibrary> loadNtfs(std::string& why) {
    auto ntfs = std::make_unique<NtfsLibrary>();
    ntfs->library = loadImageLibrary(ImageLibrary::fsntfs, why);
    // The libbfio that libfsntfs itself was linked with, already loaded with it.
    ntfs->bfio = ntfs->library == nullptr ? nullptr : loadImageLibrary(ImageLibrary::bfio, why);
    if (ntfs->library == nullptr || ntfs->bfio == nullptr) {
        why = "libfsntfs is not installed";
        return nullptr;
    }
    void* fs = ntfs->library;
    if (!librarySymbol(ntfs->bfio, "libbfio_handle_initialize", ntfs->handleInitialize) ||
        !librarySymbol(ntfs->bfio, "libbfio_handle_free", ntfs->handleFree) ||
        !librarySymbol(fs, "libfsntfs_volume_initialize", ntfs->volumeInitialize) ||
        !librarySymbol(fs, "libfsntfs_volume_open_file_io_handle", ntfs->volumeOpen) ||
        !librarySymbol(fs, "libfsntfs_volume_close", ntfs->volumeClose) ||
        !librarySymbol(fs, "libfsntfs_volume_free", ntfs->volumeFree) ||
        !librarySymbol(fs, "libfsntfs_volume_get_root_directory", ntfs->rootDirectory) ||
        !librarySymbol(fs, "libfsntfs_file_entry_free", ntfs->entryFree) ||
        !librarySymbol(fs, "libfsntfs_file_entry_get_sub_file_entry_by_utf16_name", ntfs->childByName) ||
        !librarySymbol(fs, "libfsntfs_file_entry_get_number_of_sub_file_entries", ntfs->childCount) ||
        !librarySymbol(fs, "libfsntfs_file_entry_get_sub_file_entry_by_index", ntfs->childByIndex) ||
        !librarySymbol(fs, "libfsntfs_file_entry_get_utf16_name_size", ntfs->nameSize) ||
        !librarySymbol(fs, "libfsntfs_file_entry_get_utf16_name", ntfs->name) ||
        !librarySymbol(fs, "libfsntfs_file_entry_has_directory_entries_index", ntfs->isDirectory) ||
        !librarySymbol(fs, "libfsntfs_file_entry_get_size", ntfs->size) ||
        !librarySymbol(fs, "libfsntfs_file_entry_read_buffer_at_offset", ntfs->read) ||
        !librarySymbol(fs, "libfsntfs_file_entry_get_file_reference", ntfs->reference)) {
        why = "libfsntfs lacks a function this needs";
        return nullptr;
    }
    return ntfs;
}

std::unique_ptr<WimLibrary> loadWimlib(std::string& why) {
    auto wimlib = std::make_unique<WimLibrary>();
    wimlib->library = loadImageLibrary(ImageLibrary::wim, why);
    if (!librarySymbol(wimlib->library, "wimlib_global_init", wimlib->globalInit) ||
        !librarySymbol(wimlib->library, "wimlib_open_wim", wimlib->open) ||
        !librarySymbol(wimlib->library, "wimlib_free", wimlib->free) ||
        !librarySymbol(wimlib->library, "wimlib_get_wim_info", wimlib->info) ||
        !librarySymbol(wimlib->library, "wimlib_iterate_dir_tree", wimlib->iterate) ||
        !librarySymbol(wimlib->library, "wimlib_extract_paths", wimlib->extract) ||
        !librarySymbol(wimlib->library, "wimlib_reference_resource_files", wimlib->referenceFiles)) {
        why = wimlib->library == nullptr ? "wimlib is not installed" : "wimlib lacks a function this needs";
        return nullptr;
    }
    return wimlib;
}

// --- NTFS through libbfio, over a range of the disk ------------------------

using Range = ImageVolume::Range;

int rangeOpen(intptr_t*, int, libbfio_error_t**) { return 1; }
int rangeClose(intptr_t*, libbfio_error_t**) { return 0; }
int rangeFree(intptr_t**, libbfio_error_t**) { return 1; }
int rangeClone(intptr_t** destination, intptr_t* source, libbfio_error_t**) {
    *destination = source;
    return 1;
}
int rangeExists(intptr_t*, libbfio_error_t**) { return 1; }
int rangeIsOpen(intptr_t*, libbfio_error_t**) { return 1; }

ssize_t rangeRead(intptr_t* handle, uint8_t* buffer, size_t size, libbfio_error_t**) {
    auto* range = reinterpret_cast<Range*>(handle);
    if (range->position >= range->length) return 0;
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(size, range->length - range->position));
    const long long n = readContainer(*range->container, range->offset + range->position, buffer, length);
    if (n < 0) return -1;
    range->position += static_cast<std::uint64_t>(n);
    return static_cast<ssize_t>(n);
}

ssize_t rangeWrite(intptr_t*, const uint8_t*, size_t, libbfio_error_t**) { return -1; }

off64_t rangeSeek(intptr_t* handle, off64_t offset, int whence, libbfio_error_t**) {
    auto* range = reinterpret_cast<Range*>(handle);
    std::int64_t base = 0;
    if (whence == SEEK_CUR) base = static_cast<std::int64_t>(range->position);
    else if (whence == SEEK_END) base = static_cast<std::int64_t>(range->length);
    else if (whence != SEEK_SET) return -1;
    if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) return -1;
    range->position = static_cast<std::uint64_t>(base + offset);
    return static_cast<off64_t>(range->position);
}

int rangeSize(intptr_t* handle, size64_t* size, libbfio_error_t**) {
    *size = reinterpret_cast<Range*>(handle)->length;
    return 1;
}

long long readDisk(void* container, std::uint64_t offset, void* buffer, std::size_t length) {
    return readContainer(*static_cast<Container*>(container), offset, buffer, length);
}

bool holdsNtfs(Container& container, const ImageVolume& volume) {
    unsigned char boot[16] = {};
    return volume.length >= 4096 && readContainer(container, volume.offset, boot, sizeof boot) == sizeof boot &&
           std::memcmp(boot + 3, "NTFS    ", 8) == 0;
}

bool openNtfsVolume(ImageTree& tree, ImageVolume& volume) {
    const NtfsLibrary& ntfs = *tree.ntfs;
    if (!holdsNtfs(tree.container, volume)) return false;
    volume.range = Range{&tree.container, volume.offset, volume.length, 0};
    libbfio_handle_t* io = nullptr;
    if (ntfs.handleInitialize(&io, reinterpret_cast<intptr_t*>(&volume.range), rangeFree, rangeClone, rangeOpen,
                              rangeClose, rangeRead, rangeWrite, rangeSeek, rangeExists, rangeIsOpen, rangeSize,
                              LIBBFIO_FLAG_IO_HANDLE_NON_MANAGED | LIBBFIO_FLAG_IO_HANDLE_CLONE_BY_REFERENCE,
                              nullptr) != 1)
        return false;
    libfsntfs_volume_t* fsVolume = nullptr;
    if (ntfs.volumeInitialize(&fsVolume, nullptr) != 1) {
        ntfs.handleFree(&io, nullptr);
        return false;
    }
    if (ntfs.volumeOpen(fsVolume, io, LIBFSNTFS_OPEN_READ, nullptr) != 1) {
        ntfs.volumeFree(&fsVolume, nullptr);
        ntfs.handleFree(&io, nullptr);
        return false;
    }
    volume.volume = fsVolume;
    volume.io = io;
    return true;
}

std::u16string ntfsName(const NtfsLibrary& ntfs, libfsntfs_file_entry_t* entry) {
    std::size_t size = 0;
    if (ntfs.nameSize(entry, &size, nullptr) != 1 || size == 0 || size > 256) return {};
    std::vector<std::uint16_t> units(size);
    if (ntfs.name(entry, units.data(), size, nullptr) != 1) return {};
    std::u16string name(units.begin(), units.end());
    while (!name.empty() && name.back() == 0) name.pop_back();
    return name;
}

ImageNode ntfsNode(const NtfsLibrary& ntfs, unsigned volume, libfsntfs_file_entry_t* entry) {
    ImageNode node;
    node.volume = volume;
    node.entry = entry;
    std::uint64_t reference = 0;
    if (ntfs.reference(entry, &reference, nullptr) == 1) node.key = reference & 0xFFFFFFFFFFFFull;
    node.directory = ntfs.isDirectory(entry, nullptr) == 1;
    size64_t size = 0;
    if (!node.directory && ntfs.size(entry, &size, nullptr) == 1) node.size = size;
    return node;
}

// The MFT records of the root directory, and of the first file that is not
// one of the volume's own.
constexpr std::uint64_t rootRecord = 5;
constexpr std::uint64_t firstUserRecord = 16;

bool isAscii(std::u16string_view name) {
    return std::all_of(name.begin(), name.end(), [](char16_t unit) { return unit < 0x80; });
}

OpenResult ntfsChild(ImageTree& tree, const ImageNode& directory, std::u16string_view name, ImageNode& child) {
    const NtfsLibrary& ntfs = *tree.ntfs;
    auto* entry = static_cast<libfsntfs_file_entry_t*>(directory.entry);
    libfsntfs_file_entry_t* found = nullptr;
    // The library's lookup walks the index, and folds ASCII letters only.
    const int result = ntfs.childByName(entry, reinterpret_cast<const std::uint16_t*>(name.data()), name.size(),
                                        &found, nullptr);
    if (result == 1 && equalIgnoringCase(ntfsName(ntfs, found), name)) {
        child = ntfsNode(ntfs, directory.volume, found);
        return OpenResult::opened;
    }
    if (found != nullptr) ntfs.entryFree(&found, nullptr);
    if (result == -1) return OpenResult::failed;
    // One that differs beyond ASCII letters, or that the library matched by
    // its short name: the listing, folded as the volume folds.
    if (isAscii(name) && result == 0) return OpenResult::missing;
    int count = 0;
    if (ntfs.childCount(entry, &count, nullptr) != 1) return OpenResult::failed;
    std::optional<int> best;
    std::u16string bestName;
    for (int i = 0; i < count; ++i) {
        libfsntfs_file_entry_t* sub = nullptr;
        if (ntfs.childByIndex(entry, i, &sub, nullptr) != 1) return OpenResult::failed;
        std::u16string subName = ntfsName(ntfs, sub);
        ntfs.entryFree(&sub, nullptr);
        if (!equalIgnoringCase(subName, name)) continue;
        if (subName == name) {
            best = i;
            break;
        }
        if (!best || ntfsOrder(subName, bestName)) best = i, bestName = std::move(subName);
    }
    if (!best) return OpenResult::missing;
    libfsntfs_file_entry_t* sub = nullptr;
    if (ntfs.childByIndex(entry, *best, &sub, nullptr) != 1) return OpenResult::failed;
    child = ntfsNode(ntfs, directory.volume, sub);
    return OpenResult::opened;
}

// Whether `name` begins with `prefix` (upper-cased) without regard to case.
bool beginsWith(std::u16string_view name, const std::u16string& prefix) {
    if (name.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (upcaseUnit(name[i]) != prefix[i]) return false;
    }
    return true;
}

// The name of the `index`th entry; empty when it cannot be read.
std::u16string ntfsNameAt(const NtfsLibrary& ntfs, libfsntfs_file_entry_t* directory, int index) {
    libfsntfs_file_entry_t* sub = nullptr;
    if (ntfs.childByIndex(directory, index, &sub, nullptr) != 1) return {};
    std::u16string name = ntfsName(ntfs, sub);
    ntfs.entryFree(&sub, nullptr);
    return name;
}

// The first entry whose upper-cased name is not below `prefix`, found by
// halving; an unreadable entry, or an index out of order (the image is
// untrusted), gives a wrong start at worst, never a wrong entry, since
// what is visited is still tested.
std::size_t ntfsLowerBound(const NtfsLibrary& ntfs, libfsntfs_file_entry_t* directory, std::size_t count,
                           const std::u16string& prefix) {
    std::size_t low = 0, high = count;
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        const std::u16string name = upcased(ntfsNameAt(ntfs, directory, static_cast<int>(middle)));
        if (!name.empty() && name < prefix) low = middle + 1;
        else high = middle;
    }
    return low;
}

bool ntfsList(ImageTree& tree, const ImageNode& directory, std::size_t first, std::u16string_view prefix,
              NodeVisitor visit, void* context) {
    const NtfsLibrary& ntfs = *tree.ntfs;
    auto* entry = static_cast<libfsntfs_file_entry_t*>(directory.entry);
    int count = 0;
    if (ntfs.childCount(entry, &count, nullptr) != 1 || count < 0) return false;
    const std::u16string upperPrefix = upcased(prefix);
    if (!prefix.empty() && first == 0) first = ntfsLowerBound(ntfs, entry, static_cast<std::size_t>(count), upperPrefix);
    for (std::size_t i = first; i < static_cast<std::size_t>(count); ++i) {
        libfsntfs_file_entry_t* sub = nullptr;
        if (ntfs.childByIndex(entry, static_cast<int>(i), &sub, nullptr) != 1) return false;
        const std::u16string name = ntfsName(ntfs, sub);
        const bool isDirectory = ntfs.isDirectory(sub, nullptr) == 1;
        std::uint64_t reference = 0;
        const bool metadata = directory.key == rootRecord && ntfs.reference(sub, &reference, nullptr) == 1 &&
                              (reference & 0xFFFFFFFFFFFFull) < firstUserRecord;
        ntfs.entryFree(&sub, nullptr);
        if (name.empty()) return false;
        // Past the names that begin so, none that follows does.
        if (!prefix.empty() && !beginsWith(name, upperPrefix)) break;
        // The volume's own files ($MFT, $Bitmap, ...), which Windows lists not.
        if (metadata) continue;
        if (!visit(context, i, name, isDirectory)) break;
    }
    return true;
}

// --- WIM ---------------------------------------------------------------------

struct WimFound {
    std::u16string_view wanted;
    bool matched = false;
    ImageNode node;
};

std::uint64_t pathKey(std::string_view path) {
    // FNV-1a
    const std::uint64_t hash = std::accumulate(path.begin(), path.end(), std::uint64_t{0xCBF29CE484222325ull},
                                               [](std::uint64_t sum, char c) {
                                                   return (sum ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
                                               });
    return hash & 0xFFFFFFFFFFFFull;
}

// wimlib's callbacks are called from C, through which nothing may be
// thrown: each answers nonzero, which ends the walk, when it cannot go on.
int wimEntryFound(const wimlib_dir_entry* entry, void* context) try {
    auto* found = static_cast<WimFound*>(context);
    if (entry->filename == nullptr || entry->full_path == nullptr) return 1;
    if (!found->wanted.empty() && !equalIgnoringCase(fromBytes(entry->filename), found->wanted)) return 0;
    found->matched = true;
    found->node.path = entry->full_path;
    found->node.key = pathKey(found->node.path);
    found->node.directory = (entry->attributes & WIMLIB_FILE_ATTRIBUTE_DIRECTORY) != 0;
    found->node.size = found->node.directory ? 0 : entry->streams[0].resource.uncompressed_size;
    return 0;
} catch (...) {
    static_cast<WimFound*>(context)->matched = false;
    return 1;
}

std::string joinWimPath(const std::string& directory, std::u16string_view name) {
    std::string path = directory;
    if (path.empty() || path.back() != '/') path += '/';
    return path + toBytes(name);
}

OpenResult wimChild(ImageTree& tree, const ImageNode& directory, std::u16string_view name, ImageNode& child) {
    // A name that would read as more than one component of wimlib's paths.
    if (name.find(u'/') != std::u16string_view::npos || name.find(u'\\') != std::u16string_view::npos)
        return OpenResult::missing;
    const std::string path = joinWimPath(directory.path, name);
    WimFound found{name, false, {}};
    const int status = tree.wimlib->iterate(static_cast<WIMStruct*>(tree.wim), static_cast<int>(directory.volume),
                                            path.c_str(), 0, wimEntryFound, &found);
    if (status == WIMLIB_ERR_PATH_DOES_NOT_EXIST || (status == 0 && !found.matched)) return OpenResult::missing;
    if (status != 0) return OpenResult::failed;
    child = std::move(found.node);
    child.volume = directory.volume;
    return OpenResult::opened;
}

struct WimListing {
    std::size_t skip;
    std::size_t index;
    NodeVisitor visit;
    void* context;
    bool stopped = false;
    bool failed = false;
};

int wimEntryListed(const wimlib_dir_entry* entry, void* context) try {
    auto* listing = static_cast<WimListing*>(context);
    const std::size_t index = listing->index++;
    if (listing->skip > 0) {
        --listing->skip;
        return 0;
    }
    if (entry->filename == nullptr) return 1;
    if (!listing->visit(listing->context, index, fromBytes(entry->filename),
                        (entry->attributes & WIMLIB_FILE_ATTRIBUTE_DIRECTORY) != 0)) {
        listing->stopped = true;
        return 1;
    }
    return 0;
} catch (...) {
    static_cast<WimListing*>(context)->failed = true;
    return 1;
}

// wimlib holds an image's whole tree in memory: the listing is read whole,
// and left to the caller to sort out.
bool wimList(ImageTree& tree, const ImageNode& directory, std::size_t first, NodeVisitor visit, void* context) {
    WimListing listing{first, 0, visit, context};
    const int status = tree.wimlib->iterate(static_cast<WIMStruct*>(tree.wim), static_cast<int>(directory.volume),
                                            directory.path.c_str(), WIMLIB_ITERATE_DIR_TREE_FLAG_CHILDREN,
                                            wimEntryListed, &listing);
    return !listing.failed && (status == 0 || listing.stopped);
}

// wimlib unpacks a file only onto a file system or onto standard output,
// and only whole: in the child, standard output is made the tree's one
// memory file for the while, emptied first unless it holds this file.
bool unpackWimFile(ImageTree& tree, const ImageNode& file) {
    if (tree.scratchHeld && tree.scratchVolume == file.volume && tree.scratchPath == file.path) return true;
    if (file.size > wimFileLimit || tree.scratch < 0) return false;
    tree.scratchHeld = false;
    // The descriptor's offset, which standard output shares, goes back too.
    if (::ftruncate(tree.scratch, 0) != 0 || ::lseek(tree.scratch, 0, SEEK_SET) != 0) return false;
    const int saved = ::dup(STDOUT_FILENO);
    if (saved < 0 || ::dup2(tree.scratch, STDOUT_FILENO) < 0) {
        if (saved >= 0) ::close(saved);
        return false;
    }
    const char* paths[] = {file.path.c_str()};
    const int status = tree.wimlib->extract(static_cast<WIMStruct*>(tree.wim), static_cast<int>(file.volume), ".",
                                            paths, 1, WIMLIB_EXTRACT_FLAG_TO_STDOUT);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    if (status != 0) return false;
    tree.scratchVolume = file.volume;
    tree.scratchPath = file.path;
    tree.scratchHeld = true;
    return true;
}

}  // namespace

ContainerKind imageKind(int fd) {
    const off_t end = ::lseek(fd, 0, SEEK_END);
    return end < 0 ? ContainerKind::raw : detectContainer(fd, static_cast<std::uint64_t>(end));
}

void loadImageLibraries(ContainerKind kind) {
    // Loaded now and kept: a later dlopen of the same name finds them loaded.
    std::string why;
    for (const ImageLibrary library : librariesFor(kind)) loadImageLibrary(library, why);
}

bool openImageTree(int fd, const std::vector<NamedFile>& named, ContainerKind kind, ImageTree& tree,
                   std::string& why) {
    // A VMDK descriptor is a few lines; any other form needs a sector at least.
    const off_t end = ::lseek(fd, 0, SEEK_END);
    const std::uint64_t smallest = kind == ContainerKind::vmdk ? smallestImage : smallestDisk;
    if (end < 0 || static_cast<std::uint64_t>(end) < smallest) {
        why = "a file of " + std::to_string(end < 0 ? 0 : end) + " bytes, too small to be a disk image";
        return false;
    }
    if (kind == ContainerKind::wim) {
        std::unique_ptr<WimLibrary> wimlib = loadWimlib(why);
        if (!wimlib) return false;
        tree.scratch = ::memfd_create("wim-file", MFD_CLOEXEC);
        if (tree.scratch < 0) {
            why = "no memory file to unpack its files into";
            return false;
        }
        WIMStruct* wim = nullptr;
        if (wimlib->globalInit(WIMLIB_INIT_FLAG_DEFAULT_CASE_INSENSITIVE) != 0 ||
            wimlib->open(descriptorPath(fd).c_str(), 0, &wim) != 0) {
            why = "wimlib cannot open it";
            return false;
        }
        // A split WIM's further parts, as findNamedFiles checked them, each
        // by its descriptor: wimlib opens them now and frees them with it.
        if (!named.empty()) {
            std::vector<std::string> paths(named.size());
            std::transform(named.begin(), named.end(), paths.begin(),
                           [](const NamedFile& part) { return descriptorPath(part.fd); });
            std::vector<const char*> parts(paths.size());
            std::transform(paths.begin(), paths.end(), parts.begin(), [](const std::string& path) { return path.c_str(); });
            if (wimlib->referenceFiles(wim, parts.data(), static_cast<unsigned>(parts.size()), 0, 0) != 0) {
                wimlib->free(wim);
                why = "wimlib cannot read the further parts of the split WIM";
                return false;
            }
        }
        wimlib_wim_info info{};
        if (wimlib->info(wim, &info) != 0) {
            wimlib->free(wim);
            why = "wimlib cannot read it";
            return false;
        }
        for (unsigned image = 1; image <= info.image_count && image <= 4096; ++image)
            tree.volumes.push_back(ImageVolume{image, 0, 0, ImageVolume::State::open, nullptr, nullptr, {}});
        tree.wim = wim;
        tree.wimlib = wimlib.release();
        return true;
    }
    std::unique_ptr<NtfsLibrary> ntfs = loadNtfs(why);
    if (!ntfs || !openContainer(kind, fd, named, tree.container, why)) return false;
    tree.ntfs = ntfs.release();
    return true;
}

void closeImageTree(ImageTree& tree) {
    if (tree.windowsFound) releaseNode(tree, tree.windows);
    tree.windowsFound = false;
    if (tree.ntfs != nullptr) {
        for (ImageVolume& volume : tree.volumes) {
            if (volume.volume == nullptr) continue;
            auto* fsVolume = static_cast<libfsntfs_volume_t*>(volume.volume);
            auto* io = static_cast<libbfio_handle_t*>(volume.io);
            tree.ntfs->volumeClose(fsVolume, nullptr);
            tree.ntfs->volumeFree(&fsVolume, nullptr);
            tree.ntfs->handleFree(&io, nullptr);
        }
        delete tree.ntfs;
        tree.ntfs = nullptr;
    }
    if (tree.wimlib != nullptr) {
        tree.wimlib->free(static_cast<WIMStruct*>(tree.wim));
        delete tree.wimlib;
        tree.wimlib = nullptr;
    }
    tree.volumes.clear();
    closeContainer(tree.container);
    if (tree.scratch >= 0) ::close(tree.scratch);
    tree.scratch = -1;
    tree.scratchHeld = false;
}

namespace {

// The disk's volumes, read from its partition table the first time they are asked for.
void findVolumes(ImageTree& tree) {
    if (tree.ntfs == nullptr || !tree.volumes.empty()) return;
    PartitionTable table;
    if (!readPartitionTable(readDisk, &tree.container, tree.container.size, tree.container.sectorSize, table)) return;
    if (table.scheme == PartitionScheme::none) {
        tree.volumes.push_back(ImageVolume{1, 0, tree.container.size, ImageVolume::State::untried, nullptr, nullptr, {}});
        return;
    }
    for (const Partition& partition : table.partitions) {
        if (isExtendedPartitionType(partition.mbrType)) continue;
        tree.volumes.push_back(ImageVolume{partition.number, partition.offset, partition.length,
                                           ImageVolume::State::untried, nullptr, nullptr, {}});
    }
}

}  // namespace

std::vector<unsigned> volumeNumbers(ImageTree& tree) {
    findVolumes(tree);
    std::vector<unsigned> numbers(tree.volumes.size());
    std::transform(tree.volumes.begin(), tree.volumes.end(), numbers.begin(),
                   [](const ImageVolume& volume) { return volume.number; });
    return numbers;
}

bool volumeRoot(ImageTree& tree, unsigned number, ImageNode& root) {
    findVolumes(tree);
    for (ImageVolume& volume : tree.volumes) {
        if (volume.number != number) continue;
        if (tree.wimlib != nullptr) {
            root = ImageNode{};
            root.volume = number;
            root.path = "/";
            root.key = pathKey(root.path);
            root.directory = true;
            return true;
        }
        if (volume.state == ImageVolume::State::untried)
            volume.state = openNtfsVolume(tree, volume) ? ImageVolume::State::open : ImageVolume::State::unreadable;
        if (volume.state != ImageVolume::State::open) return false;
        libfsntfs_file_entry_t* entry = nullptr;
        if (tree.ntfs->rootDirectory(static_cast<libfsntfs_volume_t*>(volume.volume), &entry, nullptr) != 1)
            return false;
        root = ntfsNode(*tree.ntfs, number, entry);
        root.directory = true;
        return true;
    }
    return false;
}

OpenResult childNode(ImageTree& tree, const ImageNode& directory, std::u16string_view name, ImageNode& child) {
    if (!directory.directory || name.empty()) return OpenResult::missing;
    return tree.wimlib != nullptr ? wimChild(tree, directory, name, child) : ntfsChild(tree, directory, name, child);
}

bool visitNodeEntries(ImageTree& tree, const ImageNode& directory, std::size_t first, std::u16string_view prefix,
                      NodeVisitor visit, void* context) {
    if (!directory.directory) return false;
    return tree.wimlib != nullptr ? wimList(tree, directory, first, visit, context)
                                  : ntfsList(tree, directory, first, prefix, visit, context);
}

long long readNode(ImageTree& tree, ImageNode& file, std::uint64_t offset, void* buffer, std::size_t length) {
    if (file.directory) return -1;
    if (offset >= file.size) return 0;
    length = static_cast<std::size_t>(std::min<std::uint64_t>(length, file.size - offset));
    if (tree.wimlib != nullptr) {
        if (!unpackWimFile(tree, file)) return -1;
        ssize_t n;
        do n = ::pread(tree.scratch, buffer, length, static_cast<off_t>(offset));
        while (n < 0 && errno == EINTR);
        return n;
    }
    return tree.ntfs->read(static_cast<libfsntfs_file_entry_t*>(file.entry), buffer, length,
                           static_cast<off64_t>(offset), nullptr);
}

void releaseNode(ImageTree& tree, ImageNode& node) {
    if (node.entry != nullptr && tree.ntfs != nullptr) {
        auto* entry = static_cast<libfsntfs_file_entry_t*>(node.entry);
        tree.ntfs->entryFree(&entry, nullptr);
    }
    node = ImageNode{};
}

const ImageNode* windowsDirectory(ImageTree& tree) {
    if (tree.windowsSought) return tree.windowsFound ? &tree.windows : nullptr;
    tree.windowsSought = true;
    for (const unsigned number : volumeNumbers(tree)) {
        ImageNode root, windows;
        if (!volumeRoot(tree, number, root)) continue;
        const bool found = childNode(tree, root, u"Windows", windows) == OpenResult::opened && windows.directory;
        releaseNode(tree, root);
        if (!found) {
            releaseNode(tree, windows);
            continue;
        }
        ImageNode system32;
        const bool holdsSystem = tree.wimlib != nullptr ||
                                 (childNode(tree, windows, u"System32", system32) == OpenResult::opened &&
                                  system32.directory);
        releaseNode(tree, system32);
        if (holdsSystem) {
            tree.windows = std::move(windows);
            tree.windowsFound = true;
            return &tree.windows;
        }
        releaseNode(tree, windows);
    }
    return nullptr;
}

std::vector<unsigned> volumesHoldingWindows(ImageTree& tree) {
    std::vector<unsigned> holding;
    for (const unsigned number : volumeNumbers(tree)) {
        ImageNode root, windows, system32;
        if (!volumeRoot(tree, number, root)) continue;
        bool holds = childNode(tree, root, u"Windows", windows) == OpenResult::opened && windows.directory;
        if (holds && tree.wimlib == nullptr)
            holds = childNode(tree, windows, u"System32", system32) == OpenResult::opened && system32.directory;
        releaseNode(tree, system32);
        releaseNode(tree, windows);
        releaseNode(tree, root);
        if (holds) holding.push_back(number);
    }
    return holding;
}

}  // namespace winsvc

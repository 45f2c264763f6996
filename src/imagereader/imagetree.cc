/*
 * Presents a WIM or a disk image as one tree of volumes, directories and files. Opening sets
 * either tree.wimlib or tree.ntfs, and the later calls choose their path by which one is set. A
 * caller takes a number from volumeNumbers, gets its root from volumeRoot, steps down with
 * childNode, then lists with visitNodeEntries or reads with readNode, and gives nodes back through
 * releaseNode before closeImageTree. Volumes are found and mounted on first use, and the tree also
 * keeps the Windows directory, WIM root names and the last unpacked file, so even lookups change
 * it.
 */
#include "imagetree.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <numeric>
#include <optional>
#include <wimlib.h>

#include "imagentfs.h"
#include "partitiontable.h"
#include "winsvc/textcodec.h"
#include "winsvc/winnames.h"

namespace winsvc {

// wimlib's functions, found at run time but typed from its header, so calls are checked at compile
// time. loadWimlib hands out a table only when each function was found.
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
        // Replaces whatever loadImageLibrary wrote; the null handle tells an absent library from
        // one that lacks a symbol.
        why = wimlib->library == nullptr ? "wimlib is not installed" : "wimlib lacks a function this needs";
        return nullptr;
    }
    return wimlib;
}

// --- NTFS --------------------------------------------------------------------

long long readDisk(void* container, std::uint64_t offset, void* buffer, std::size_t length) {
    // The shape readPartitionTable calls back with: `container` must be the address of a
    // Container, as findVolumes passes it.
    return readContainer(*static_cast<Container*>(container), offset, buffer, length);
}

// Looks for the NTFS name in bytes 3 to 10 of the volume. A volume under 4096 bytes or a short
// read counts as not NTFS, not as an error.
bool holdsNtfs(Container& container, const ImageVolume& volume) {
    unsigned char boot[16] = {};
    return volume.length >= 4096 && readContainer(container, volume.offset, boot, sizeof boot) == sizeof boot &&
           std::memcmp(boot + 3, "NTFS    ", 8) == 0;
}

bool openNtfsVolume(ImageTree& tree, ImageVolume& volume) {
    if (!holdsNtfs(tree.container, volume)) return false;
    // The range points into the tree, so the tree must stay at its address while the volume is in
    // use.
    volume.range = ImageVolume::Range{&tree.container, volume.offset, volume.length, 0};
    return mountNtfsVolume(*tree.ntfs, volume);
}

// --- WIM ---------------------------------------------------------------------

struct WimFound {
    // A view of the caller's string, valid only during the walk; an empty one would accept
    // whatever entry comes.
    std::u16string_view wanted;
    bool matched = false;
    ImageNode node;
};

// Derives a node's key from its path alone, so the same path gives the same key with no table to
// keep. Paths that differ only in case get different keys, and two paths could in principle share
// one.
std::uint64_t pathKey(std::string_view path) {
    // FNV-1a
    const std::uint64_t hash = std::accumulate(path.begin(), path.end(), std::uint64_t{0xCBF29CE484222325ull},
                                               [](std::uint64_t sum, char c) {
                                                   // Without the cast a signed char would be
                                                   // sign-extended: byte 0xC3 would enter as
                                                   // 0xFFFFFFFFFFFFFFC3 and flip the upper bits too.
                                                   return (sum ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
                                               });
    // Keeps the low 48 bits.
    return hash & 0xFFFFFFFFFFFFull;
}

// wimlib's callbacks are called from C, through which nothing may be
// thrown: each answers nonzero, which ends the walk, when it cannot go on.
int wimEntryFound(const wimlib_dir_entry* entry, void* context) try {
    auto* found = static_cast<WimFound*>(context);
    if (entry->filename == nullptr || entry->full_path == nullptr) return 1;
    // Returning 0 with `matched` still false makes wimChild answer missing, where a nonzero return
    // would make it answer failed.
    if (!found->wanted.empty() && !equalIgnoringCase(fromBytes(entry->filename), found->wanted)) return 0;
    found->matched = true;
    // The path comes from the entry, not from the request, so a file asked for in another case
    // still gets the same path and key.
    found->node.path = entry->full_path;
    found->node.key = pathKey(found->node.path);
    found->node.directory = (entry->attributes & WIMLIB_FILE_ATTRIBUTE_DIRECTORY) != 0;
    // In wimlib's entries the first stream is the unnamed one, the file's ordinary contents.
    found->node.size = found->node.directory ? 0 : entry->streams[0].resource.uncompressed_size;
    return 0;
} catch (...) {
    // The exception may come from copying the path, after `matched` was set.
    static_cast<WimFound*>(context)->matched = false;
    return 1;
}

// Adds a slash only where one is lacking: "/" and "Windows" give "/Windows", and "/Windows" and
// "System32" give "/Windows/System32".
std::string joinWimPath(const std::string& directory, std::u16string_view name) {
    std::string path = directory;
    if (path.empty() || path.back() != '/') path += '/';
    return path + toBytes(name);
}

// The most names of a root kept; a root holding more is looked up in as
// any directory is.
constexpr std::size_t wimRootNamesKept = 4096;

// Collects one root name per call. With 4096 names kept, the next entry returns 1, so the walk
// fails and the list counts as incomplete; a root of exactly 4096 names is still complete.
int wimRootNameListed(const wimlib_dir_entry* entry, void* context) try {
    auto* root = static_cast<ImageTree::WimRootNames*>(context);
    if (entry->filename == nullptr || root->names.size() >= wimRootNamesKept) return 1;
    root->names.push_back(fromBytes(entry->filename));
    return 0;
} catch (...) {
    return 1;
}

// Lists a volume's root once and keeps the outcome, a failed listing included, so it is not tried
// again. Use the returned reference before another volume's root is added to tree.wimRoots.
const ImageTree::WimRootNames& wimRootNames(ImageTree& tree, unsigned volume) {
    const auto kept = std::find_if(tree.wimRoots.begin(), tree.wimRoots.end(),
                                   [volume](const ImageTree::WimRootNames& root) { return root.volume == volume; });
    if (kept != tree.wimRoots.end()) return *kept;
    ImageTree::WimRootNames root;
    root.volume = volume;
    root.complete = tree.wimlib->iterate(static_cast<WIMStruct*>(tree.wim), static_cast<int>(volume), "/",
                                         WIMLIB_ITERATE_DIR_TREE_FLAG_CHILDREN, wimRootNameListed, &root) == 0;
    // A partial list cannot prove that a name is absent, so its names are dropped and only the
    // mark of incompleteness stays.
    if (!root.complete) root.names.clear();
    tree.wimRoots.push_back(std::move(root));
    return tree.wimRoots.back();
}

// Whether `name` is surely missing from the root of `volume`: no name there
// is it without regard to case, so no entry wimlib finds would be taken.
bool missingFromWimRoot(ImageTree& tree, unsigned volume, std::u16string_view name) {
    const ImageTree::WimRootNames& root = wimRootNames(tree, volume);
    // An incomplete list gives false, which sends wimChild on to ask wimlib itself.
    return root.complete && std::none_of(root.names.begin(), root.names.end(), [name](const std::u16string& each) {
               return equalIgnoringCase(each, name);
           });
}

// Looks up one name through wimlib, keeping "not there" (missing) apart from "could not tell"
// (failed). `child` is written only when the entry was opened.
OpenResult wimChild(ImageTree& tree, const ImageNode& directory, std::u16string_view name, ImageNode& child) {
    // A name that would read as more than one component of wimlib's paths.
    if (name.find(u'/') != std::u16string_view::npos || name.find(u'\\') != std::u16string_view::npos)
        return OpenResult::missing;
    // Answers a lookup in the root from the kept names, without a walk by wimlib; deeper
    // directories have no such list.
    if (directory.path == "/" && missingFromWimRoot(tree, directory.volume, name)) return OpenResult::missing;
    const std::string path = joinWimPath(directory.path, name);
    WimFound found{name, false, {}};
    // With flags of 0 wimlib visits only the entry at the path, not its children.
    const int status = tree.wimlib->iterate(static_cast<WIMStruct*>(tree.wim), static_cast<int>(directory.volume),
                                            path.c_str(), 0, wimEntryFound, &found);
    if (status == WIMLIB_ERR_PATH_DOES_NOT_EXIST || (status == 0 && !found.matched)) return OpenResult::missing;
    if (status != 0) return OpenResult::failed;
    child = std::move(found.node);
    // The callback sees only wimlib's entry, so the volume is filled in here.
    child.volume = directory.volume;
    return OpenResult::opened;
}

// The state of one listing: `index` counts each entry, skipped ones too, so the visitor gets
// positions in the whole directory. With skip at 2, entries 0 and 1 pass unseen and the first
// visit has index 2.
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
    // Ends the walk with neither flag set, so wimList reports failure.
    if (entry->filename == nullptr) return 1;
    if (!listing->visit(listing->context, index, fromBytes(entry->filename),
                        (entry->attributes & WIMLIB_FILE_ATTRIBUTE_DIRECTORY) != 0)) {
        // Marks that the visitor asked to stop, since the nonzero return alone would look like an
        // error.
        listing->stopped = true;
        return 1;
    }
    return 0;
} catch (...) {
    // Needed because wimList would otherwise see only a nonzero status, with no word of the
    // exception.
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
    // An early stop by the visitor is a success although the walk's status is nonzero; an
    // exception is a failure in each case.
    return !listing.failed && (status == 0 || listing.stopped);
}

// wimlib unpacks a file only onto a file system or onto standard output,
// and only whole: in the child, standard output is made the tree's one
// memory file for the while, emptied first unless it holds this file.
bool unpackWimFile(ImageTree& tree, const ImageNode& file) {
    // Lets a file read in many pieces be unpacked once. Reading two files in turn unpacks one at
    // each switch.
    if (tree.scratchHeld && tree.scratchVolume == file.volume && tree.scratchPath == file.path) return true;
    if (file.size > wimFileLimit || tree.scratch < 0) return false;
    // Cleared before the memory file is touched, so a failure further on cannot leave old path and
    // volume vouching for partial contents.
    tree.scratchHeld = false;
    // The descriptor's offset, which standard output shares, goes back too.
    if (::ftruncate(tree.scratch, 0) != 0 || ::lseek(tree.scratch, 0, SEEK_SET) != 0) return false;
    // Descriptor 1 belongs to the whole process: until it is restored, anything written to
    // standard output would land in the unpacked file.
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
    // Looked at only after standard output is restored, so a failed unpacking leaves descriptor 1
    // as it was.
    if (status != 0) return false;
    tree.scratchVolume = file.volume;
    tree.scratchPath = file.path;
    // Set last, once volume and path name what the memory file now holds.
    tree.scratchHeld = true;
    return true;
}

}  // namespace

// Finds the size by seeking, which moves the descriptor's offset; a file that cannot seek is taken
// as raw.
ContainerKind imageKind(int fd) {
    const off_t end = ::lseek(fd, 0, SEEK_END);
    return end < 0 ? ContainerKind::raw : detectContainer(fd, static_cast<std::uint64_t>(end));
}

void loadImageLibraries(ContainerKind kind) {
    // Loaded now and kept: a later dlopen of the same name finds them loaded.
    std::string why;
    // A failure is not reported here: `why` is dropped, and opening the tree asks for the library
    // again and gives the reason then.
    for (const ImageLibrary library : librariesFor(kind)) loadImageLibrary(library, why);
}

// Opens an image from a descriptor, by wimlib for a WIM and through a container and the NTFS
// library for the rest. tree.wimlib or tree.ntfs is set only at the end, on success. A failed WIM
// open can leave tree.scratch open, which closeImageTree closes.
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
        // wimlib is set to ignore case in paths, as Windows names need; wimEntryFound then checks
        // the name it found once more. The image is opened by a path made from its descriptor,
        // since wimlib takes a path.
        if (wimlib->globalInit(WIMLIB_INIT_FLAG_DEFAULT_CASE_INSENSITIVE) != 0 ||
            wimlib->open(descriptorPath(fd).c_str(), 0, &wim) != 0) {
            why = "wimlib cannot open it";
            return false;
        }
        // A split WIM's further parts, as findNamedFiles checked them, each
        // by its descriptor: wimlib opens them now and frees them with it.
        if (!named.empty()) {
            // `parts` points into these strings, so `paths` must keep its contents unchanged until
            // referenceFiles returns.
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
        // wimlib numbers images from 1, and that number serves as the volume number. There is
        // nothing to mount, so each volume starts as open; images past 4096 are left out.
        for (unsigned image = 1; image <= info.image_count && image <= 4096; ++image)
            tree.volumes.push_back(ImageVolume{image, 0, 0, ImageVolume::State::open, nullptr, nullptr, {}});
        // From here the tree owns the WIM and the function table; the failures above had to free
        // the WIM themselves.
        tree.wim = wim;
        tree.wimlib = wimlib.release();
        return true;
    }
    NtfsLibraryHandle ntfs = loadNtfsLibrary(why);
    if (!ntfs || !openContainer(kind, fd, named, tree.container, why)) return false;
    // Released only once the container is open; until then the handle frees the library on a
    // failed return.
    tree.ntfs = ntfs.release();
    return true;
}

// Opens a disk whose bytes come from a callback instead of a descriptor. It sets only tree.ntfs,
// so the tree is treated as a disk whatever `kind` says, and it makes no check of its own for a
// smallest size.
bool openImageTreeOver(ContainerKind kind, ByteReader read, void* context, std::uint64_t size, ImageTree& tree,
                       std::string& why, ReadAhead ahead) {
    NtfsLibraryHandle ntfs = loadNtfsLibrary(why);
    if (!ntfs) return false;
    if (!openContainerOver(kind, read, context, size, tree.container, why, ahead)) return false;
    tree.ntfs = ntfs.release();
    return true;
}

// Undoes the opening from the inside out: kept nodes go before their volumes, volumes before the
// library that unmounts them, and the container last of these, because each volume's range reads
// through it.
void closeImageTree(ImageTree& tree) {
    if (tree.windowsFound) releaseNode(tree, tree.windows);
    tree.windowsFound = false;
    if (tree.systemKept) releaseNode(tree, tree.system);
    tree.systemKept = false;
    if (tree.ntfs != nullptr) {
        // Runs for volumes that were never tried or could not be mounted as well.
        for (ImageVolume& volume : tree.volumes) unmountNtfsVolume(*tree.ntfs, volume);
        NtfsLibraryDeleter{}(tree.ntfs);
        tree.ntfs = nullptr;
    }
    if (tree.wimlib != nullptr) {
        // The WIM is freed through the table, so the table must be deleted after it.
        tree.wimlib->free(static_cast<WIMStruct*>(tree.wim));
        delete tree.wimlib;
        tree.wimlib = nullptr;
    }
    tree.volumes.clear();
    closeContainer(tree.container);
    if (tree.scratch >= 0) ::close(tree.scratch);
    tree.scratch = -1;
    tree.scratchHeld = false;
    tree.wimRoots.clear();
}

namespace {

// The disk's volumes, read from its partition table the first time they are asked for.
void findVolumes(ImageTree& tree) {
    // A WIM's volumes were listed when it was opened, so only a disk goes on. If the table cannot
    // be read or gives no volume, the list stays empty and the next call reads it again.
    if (tree.ntfs == nullptr || !tree.volumes.empty()) return;
    PartitionTable table;
    if (!readPartitionTable(readDisk, &tree.container, tree.container.size, tree.container.sectorSize, table)) return;
    if (table.scheme == PartitionScheme::none) {
        // Without a partition table the whole image is taken as one volume, number 1 at offset 0.
        tree.volumes.push_back(ImageVolume{1, 0, tree.container.size, ImageVolume::State::untried, nullptr, nullptr, {}});
        return;
    }
    for (const Partition& partition : table.partitions) {
        // An extended partition only encloses logical ones and holds no file system of its own.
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

// Gives the root node of a volume, mounting an NTFS volume on its first use. False means an
// unknown number or a volume that could not be opened.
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
        // The outcome is kept either way, so an unreadable volume is not mounted again at each
        // request.
        if (volume.state == ImageVolume::State::untried)
            volume.state = openNtfsVolume(tree, volume) ? ImageVolume::State::open : ImageVolume::State::unreadable;
        if (volume.state != ImageVolume::State::open) return false;
        return ntfsRootNode(*tree.ntfs, volume, root);
    }
    return false;
}

// Finds one name directly under a directory. An empty name is refused here, which keeps
// wimEntryFound from accepting an arbitrary entry.
OpenResult childNode(ImageTree& tree, const ImageNode& directory, std::u16string_view name, ImageNode& child) {
    if (!directory.directory || name.empty()) return OpenResult::missing;
    return tree.wimlib != nullptr ? wimChild(tree, directory, name, child)
                                  : ntfsChildNode(*tree.ntfs, directory, name, child);
}

// Calls `visit` for entries from position `first` on. `prefix` reaches only the NTFS side; a WIM's
// entries come whatever their names, so a visitor must still filter them itself.
bool visitNodeEntries(ImageTree& tree, const ImageNode& directory, std::size_t first, std::u16string_view prefix,
                      NodeVisitor visit, void* context) {
    if (!directory.directory) return false;
    return tree.wimlib != nullptr ? wimList(tree, directory, first, visit, context)
                                  : ntfsListNode(*tree.ntfs, directory, first, prefix, visit, context);
}

// Returns the bytes read, 0 at or past the end, and -1 on failure; it may give fewer than asked
// for.
long long readNode(ImageTree& tree, ImageNode& file, std::uint64_t offset, void* buffer, std::size_t length) {
    if (file.directory) return -1;
    if (offset >= file.size) return 0;
    // Cuts the request at the file's end: for size 1000, offset 900 and length 4096, 100 bytes are
    // asked for. The test above keeps the subtraction from wrapping.
    length = static_cast<std::size_t>(std::min<std::uint64_t>(length, file.size - offset));
    if (tree.wimlib != nullptr) {
        if (!unpackWimFile(tree, file)) return -1;
        ssize_t n;
        do n = ::pread(tree.scratch, buffer, length, static_cast<off_t>(offset));
        while (n < 0 && errno == EINTR);
        return n;
    }
    return ntfsReadNode(*tree.ntfs, file, offset, buffer, length);
}

// The tree is the caller's to change: a node is its to release.
// cppcheck-suppress constParameter
void releaseNode(ImageTree& tree, ImageNode& node) {
    // Only NTFS nodes carry an entry to give back. The reset that follows means a second release
    // of the same node does nothing.
    if (node.entry != nullptr && tree.ntfs != nullptr) ntfsReleaseNode(*tree.ntfs, node);
    node = ImageNode{};
}

namespace {

// Whether volume `number` holds \Windows with \Windows\System32 in it (a
// WIM's image holds Windows with \Windows alone), its Windows directory
// then in `windows`, and its System32 in `system` (NTFS), which the
// caller releases.
bool holdsWindows(ImageTree& tree, unsigned number, ImageNode& windows, ImageNode& system) {
    ImageNode root;
    if (!volumeRoot(tree, number, root)) return false;
    const bool found = childNode(tree, root, u"Windows", windows) == OpenResult::opened && windows.directory;
    releaseNode(tree, root);
    // `system` stays empty for a WIM, which keepWindows later reads as no System32 to keep.
    if (found && tree.wimlib != nullptr) return true;
    const bool holds = found && childNode(tree, windows, systemDirectoryName, system) == OpenResult::opened &&
                       system.directory;
    // Also covers a "Windows" that was opened but is a file. Either node may be empty here, which
    // releaseNode accepts.
    if (!holds) {
        releaseNode(tree, system);
        releaseNode(tree, windows);
    }
    return holds;
}

// The first volume's Windows directory, and its System32, kept.
void keepWindows(ImageTree& tree, ImageNode& windows, ImageNode& system) {
    tree.windowsSought = tree.windowsFound = true;
    tree.windows = std::move(windows);
    // A WIM leaves no entry here, so nothing is marked as kept.
    tree.systemKept = system.entry != nullptr;
    tree.system = std::move(system);
}

}  // namespace

// Gives the Windows directory of the first volume that has one, searched for once. The node
// remains the tree's: the caller must not release it, and the pointer serves only until
// closeImageTree.
const ImageNode* windowsDirectory(ImageTree& tree) {
    if (tree.windowsSought) return tree.windowsFound ? &tree.windows : nullptr;
    // Set before the search, so that finding nothing is remembered too.
    tree.windowsSought = true;
    for (const unsigned number : volumeNumbers(tree)) {
        ImageNode windows, system;
        if (holdsWindows(tree, number, windows, system)) {
            keepWindows(tree, windows, system);
            return &tree.windows;
        }
    }
    return nullptr;
}

// Hands over the System32 node found during the search, once; the caller then owns and releases
// it. The name is compared exactly, so another spelling, or a second call, gets false and needs an
// ordinary lookup.
bool takeSystemDirectory(ImageTree& tree, std::u16string_view name, ImageNode& system) {
    if (!tree.systemKept || name != systemDirectoryName) return false;
    tree.systemKept = false;
    system = std::move(tree.system);
    tree.system = ImageNode{};
    return true;
}

// Checks all volumes, where windowsDirectory stops at the first match, and returns the numbers in
// volume order.
std::vector<unsigned> volumesHoldingWindows(ImageTree& tree) {
    std::vector<unsigned> holding;
    for (const unsigned number : volumeNumbers(tree)) {
        ImageNode windows, system;
        if (!holdsWindows(tree, number, windows, system)) continue;
        holding.push_back(number);
        if (!tree.windowsSought) {
            // The first is the one windowsDirectory finds: kept, not sought again.
            keepWindows(tree, windows, system);
        } else {
            releaseNode(tree, system);
            releaseNode(tree, windows);
        }
    }
    // With no match keepWindows never ran, so this spares windowsDirectory a search of its own.
    if (holding.empty()) tree.windowsSought = true;
    return holding;
}

}  // namespace winsvc

#include "imagentfs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>
#include <wimlib.h>

#include "imagewof.h"
#include "winsvc/winnames.h"

// libntfs-3g's headers need <ctime> and <sys/stat.h> before them, and
// define min and max as macros, which would break the standard's after them.
#include <ntfs-3g/types.h>
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/device.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/index.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/layout.h>
#include <ntfs-3g/logging.h>
#include <ntfs-3g/volume.h>
#undef min
#undef max

namespace winsvc {

struct NtfsLibrary {
    void* library = nullptr;
    void* wim = nullptr;
    ntfschar* unnamed = nullptr;  // the library's AT_UNNAMED, which it tells by its address
    decltype(&ntfs_device_alloc) deviceAlloc;
    decltype(&ntfs_device_free) deviceFree;
    decltype(&ntfs_device_mount) mount;
    decltype(&ntfs_umount) umount;
    decltype(&ntfs_inode_open) inodeOpen;
    decltype(&ntfs_inode_close) inodeClose;
    decltype(&ntfs_inode_lookup_by_name) lookup;
    decltype(&ntfs_index_ctx_get) indexBegin;
    decltype(&ntfs_index_ctx_put) indexEnd;
    decltype(&ntfs_index_lookup) indexLookup;
    decltype(&ntfs_index_next) indexNext;
    ntfschar* i30 = nullptr;  // the library's name of a directory's index
    decltype(&ntfs_attr_open) attrOpen;
    decltype(&ntfs_attr_close) attrClose;
    decltype(&ntfs_attr_pread) attrRead;
    decltype(&ntfs_attr_map_whole_runlist) mapRunlist;
    decltype(&ntfs_attr_get_search_ctx) searchBegin;
    decltype(&ntfs_attr_put_search_ctx) searchEnd;
    decltype(&ntfs_attr_lookup) attrLookup;
    decltype(&wimlib_free_decompressor) freeDecompressor;
    decltype(&wimlib_decompress) decompress;
    wimlib_decompressor* xpress = nullptr;  // for chunks of up to 16 KiB
    wimlib_decompressor* lzx = nullptr;     // of 32 KiB
};

void NtfsLibraryDeleter::operator()(const NtfsLibrary* library) const {
    if (library->xpress != nullptr) library->freeDecompressor(library->xpress);
    if (library->lzx != nullptr) library->freeDecompressor(library->lzx);
    delete library;
}

namespace {

// What an NTFS node's entry holds.
struct NtfsFile {
    const NtfsLibrary* ntfs = nullptr;
    ntfs_inode* inode = nullptr;
    ntfs_attr* data = nullptr;  // the unnamed stream; for WOF, WofCompressedData
    std::optional<WofFile> wof;
    struct Entry {
        std::u16string name;
        bool directory;
    };
    // A directory's names, read the first time they are asked for.
    std::optional<std::vector<Entry>> entries;
    bool indexAsked = false;  // its index asked for ahead (readIndexAhead)
};

// The MFT records of the volume's own files, which Windows lists not.
constexpr std::uint64_t firstUserRecord = 16;

// The stream a WOF-compressed file keeps its chunks in.
constexpr char16_t wofStreamName[] = u"WofCompressedData";

// A reparse point's data is at most 16 KiB.
constexpr std::size_t reparseLimit = 16 * 1024 + 8;

// --- The device: the volume's bytes, through the disk's block cache -------

using Range = ImageVolume::Range;

Range& rangeOf(ntfs_device* device) { return *static_cast<Range*>(device->d_private); }

int deviceOpen(ntfs_device* device, int flags) {
    if ((flags & O_ACCMODE) != O_RDONLY) {
        errno = EROFS;
        return -1;
    }
    device->d_state |= 1UL << ND_Open;
    return 0;
}

int deviceClose(ntfs_device* device) {
    device->d_state &= ~(1UL << ND_Open);
    return 0;
}

s64 devicePread(ntfs_device* device, void* buffer, s64 count, s64 offset) {
    Range& range = rangeOf(device);
    if (count < 0 || offset < 0) {
        errno = EINVAL;
        return -1;
    }
    const auto at = static_cast<std::uint64_t>(offset);
    if (at >= range.length) return 0;
    const auto length =
        static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(count), range.length - at));
    std::size_t done = 0;
    while (done < length) {
        const long long n =
            readContainer(*range.container, range.offset + at + done, static_cast<char*>(buffer) + done, length - done);
        if (n < 0) {
            errno = EIO;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<s64>(done);
}

s64 deviceRead(ntfs_device* device, void* buffer, s64 count) {
    Range& range = rangeOf(device);
    const s64 n = devicePread(device, buffer, count, static_cast<s64>(range.position));
    if (n > 0) range.position += static_cast<std::uint64_t>(n);
    return n;
}

s64 deviceSeek(ntfs_device* device, s64 offset, int whence) {
    Range& range = rangeOf(device);
    std::int64_t base = 0;
    if (whence == SEEK_CUR) base = static_cast<std::int64_t>(range.position);
    else if (whence == SEEK_END) base = static_cast<std::int64_t>(range.length);
    else if (whence != SEEK_SET) return -1;
    if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) {
        errno = EINVAL;
        return -1;
    }
    range.position = static_cast<std::uint64_t>(base + offset);
    return static_cast<s64>(range.position);
}

s64 deviceWrite(ntfs_device*, const void*, s64) {
    errno = EROFS;
    return -1;
}

s64 devicePwrite(ntfs_device*, const void*, s64, s64) {
    errno = EROFS;
    return -1;
}

int deviceSync(ntfs_device*) { return 0; }

int deviceStat(ntfs_device* device, struct stat* buffer) {
    std::memset(buffer, 0, sizeof *buffer);
    buffer->st_mode = S_IFREG | 0400;
    buffer->st_size = static_cast<off_t>(rangeOf(device).length);
    buffer->st_blksize = 4096;
    return 0;
}

int deviceIoctl(ntfs_device*, unsigned long, void*) {
    errno = ENOTTY;
    return -1;
}

ntfs_device_operations deviceOperations = {deviceOpen,  deviceClose,  deviceSeek, deviceRead,  deviceWrite,
                                           devicePread, devicePwrite, deviceSync, deviceStat, deviceIoctl};

// --- Loading -----------------------------------------------------------------

bool decompressChunk(void* context, WofAlgorithm algorithm, const void* in, std::size_t inSize, void* out,
                     std::size_t outSize) {
    const auto& ntfs = *static_cast<const NtfsLibrary*>(context);
    wimlib_decompressor* decompressor = algorithm == WofAlgorithm::lzx ? ntfs.lzx : ntfs.xpress;
    return ntfs.decompress(in, inSize, out, outSize, decompressor) == 0;
}

// --- Nodes -------------------------------------------------------------------

NtfsFile& fileOf(const ImageNode& node) { return *static_cast<NtfsFile*>(node.entry); }

void closeFile(NtfsFile* file) {
    if (file == nullptr) return;
    if (file->data != nullptr) file->ntfs->attrClose(file->data);
    if (file->inode != nullptr) file->ntfs->inodeClose(file->inode);
    delete file;
}

long long readAttribute(const NtfsLibrary& ntfs, ntfs_attr* attribute, std::uint64_t offset, void* buffer,
                        std::size_t length) {
    if (offset > static_cast<std::uint64_t>(INT64_MAX) || length > static_cast<std::size_t>(INT64_MAX)) return -1;
    return ntfs.attrRead(attribute, static_cast<s64>(offset), static_cast<s64>(length), buffer);
}

long long readWofStream(void* context, std::uint64_t offset, void* buffer, std::size_t length) {
    auto* file = static_cast<NtfsFile*>(context);
    return readAttribute(*file->ntfs, file->data, offset, buffer, length);
}

// The WOF algorithm of a file with a reparse point, if it is WOF's.
std::optional<WofAlgorithm> wofAlgorithm(const NtfsLibrary& ntfs, ntfs_inode* inode) {
    ntfs_attr* reparse = ntfs.attrOpen(inode, AT_REPARSE_POINT, ntfs.unnamed, 0);
    if (reparse == nullptr) return std::nullopt;
    std::optional<WofAlgorithm> found;
    if (reparse->data_size > 0 && static_cast<std::uint64_t>(reparse->data_size) <= reparseLimit) {
        std::vector<unsigned char> bytes(static_cast<std::size_t>(reparse->data_size));
        WofAlgorithm algorithm{};
        if (readAttribute(ntfs, reparse, 0, bytes.data(), bytes.size()) == static_cast<long long>(bytes.size()) &&
            parseWofReparse(bytes.data(), bytes.size(), algorithm))
            found = algorithm;
    }
    ntfs.attrClose(reparse);
    return found;
}

// The node of the file at `inode`, which it then owns; false (the inode
// closed) when its data cannot be opened.
bool makeNode(const NtfsLibrary& ntfs, unsigned volume, ntfs_inode* inode, ImageNode& node) {
    auto* file = new NtfsFile{&ntfs, inode, nullptr, std::nullopt, std::nullopt};
    node = ImageNode{};
    node.volume = volume;
    node.entry = file;
    node.key = inode->mft_no;
    node.directory = (inode->mrec->flags & MFT_RECORD_IS_DIRECTORY) != 0;
    if (node.directory) return true;
    file->data = ntfs.attrOpen(inode, AT_DATA, ntfs.unnamed, 0);
    if (file->data == nullptr || file->data->data_size < 0) {
        closeFile(file);
        node = ImageNode{};
        return false;
    }
    node.size = static_cast<std::uint64_t>(file->data->data_size);
    if ((inode->flags & FILE_ATTR_REPARSE_POINT) == 0) return true;
    const std::optional<WofAlgorithm> algorithm = wofAlgorithm(ntfs, inode);
    if (!algorithm) return true;
    // The unnamed stream is sparse, of the file's size; the bytes are in
    // the named one.
    ntfschar name[std::size(wofStreamName) - 1];
    for (std::size_t i = 0; i < std::size(name); ++i) name[i] = cpu_to_le16(static_cast<u16>(wofStreamName[i]));
    ntfs_attr* stream = ntfs.attrOpen(inode, AT_DATA, name, static_cast<u32>(std::size(name)));
    if (stream == nullptr || stream->data_size < 0) {
        if (stream != nullptr) ntfs.attrClose(stream);
        return true;  // read as it is, as ntfs-3g does
    }
    ntfs.attrClose(file->data);
    file->data = stream;
    WofFile wof;
    wof.algorithm = *algorithm;
    wof.size = node.size;
    wof.streamSize = static_cast<std::uint64_t>(stream->data_size);
    wof.read = readWofStream;
    wof.readContext = file;
    wof.decompress = decompressChunk;
    wof.decompressContext = const_cast<NtfsLibrary*>(&ntfs);
    if (!openWofFile(wof)) {
        closeFile(file);
        node = ImageNode{};
        return false;
    }
    file->wof = std::move(wof);
    return true;
}

bool openNode(const NtfsLibrary& ntfs, ntfs_volume* volume, unsigned number, std::uint64_t record, ImageNode& node) {
    ntfs_inode* inode = ntfs.inodeOpen(volume, static_cast<MFT_REF>(record));
    return inode != nullptr && makeNode(ntfs, number, inode, node);
}

// The entry's name, when it is one to list: not a short name (a second
// name of a file listed under its long one), nor one of the volume's own
// files, which Windows lists not. An entry of the index is untrusted: its
// key is checked to hold the name it says it does.
bool listedName(const INDEX_ENTRY& entry, NtfsFile::Entry& listed) {
    const std::uint64_t keyLength = le16_to_cpu(entry.key_length);
    const std::uint64_t entryLength = le16_to_cpu(entry.length);
    const std::uint64_t keyOffset = offsetof(INDEX_ENTRY, key);
    if (keyLength < sizeof(FILE_NAME_ATTR) || keyLength > entryLength || keyOffset > entryLength - keyLength)
        return false;
    const FILE_NAME_ATTR& name = entry.key.file_name;
    const std::uint64_t units = name.file_name_length;
    if (units == 0 || sizeof(FILE_NAME_ATTR) + 2 * units > keyLength) return false;
    if (name.file_name_type == FILE_NAME_DOS || MREF_LE(entry.indexed_file) < firstUserRecord) return false;
    listed.name.resize(static_cast<std::size_t>(units));
    for (std::size_t i = 0; i < listed.name.size(); ++i)
        listed.name[i] = static_cast<char16_t>(le16_to_cpu(name.file_name[i]));
    listed.directory = (name.file_attributes & FILE_ATTR_I30_INDEX_PRESENT) != 0;
    return true;
}

// The most of a directory's index asked for ahead of its walk: half the
// disk's block cache, where the walk then finds it.
constexpr std::uint64_t indexAheadLimit = BlockCache::bytes / 2;

// Runs of the index closer than this are asked for as one.
constexpr std::uint64_t indexAheadGap = std::uint64_t{128} * 1024;

// The most runs of an index read ahead; a longer runlist is left to the walk.
constexpr std::size_t indexAheadRuns = 4096;

// A walk reads a large index's blocks one at a time in the tree's order,
// not the order they lie in; over a network each block missed is a round
// trip. Where the disk's bytes can be asked for ahead (a raw disk by URL),
// the index's runs are, in the order they lie, the near ones joined, each
// span in one request. Once a directory; a local image is not read ahead.
void readIndexAhead(const NtfsLibrary& ntfs, NtfsFile& directory) {
    if (directory.indexAsked) return;
    directory.indexAsked = true;
    ntfs_volume* volume = directory.inode->vol;
    const Range& range = *static_cast<const Range*>(volume->dev->d_private);
    if (!range.container->remote) return;
    ntfs_attr* allocation = ntfs.attrOpen(directory.inode, AT_INDEX_ALLOCATION, ntfs.i30, 4);
    if (allocation == nullptr) return;
    // Each run's bytes on the volume, as [first, end).
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
    if (ntfs.mapRunlist(allocation) == 0 && allocation->rl != nullptr) {
        const unsigned bits = volume->cluster_size_bits;
        for (std::size_t i = 0; i < indexAheadRuns && allocation->rl[i].length != 0; ++i) {
            const runlist_element& run = allocation->rl[i];
            if (run.lcn < 0 || run.length < 0 || bits > 31) continue;
            // Widened before shifting: clusters of at most 2^31 bytes, runs
            // of at most 2^63 clusters, each clipped to the volume.
            const auto lcn = static_cast<std::uint64_t>(run.lcn), count = static_cast<std::uint64_t>(run.length);
            if (lcn > (range.length >> bits)) continue;
            const std::uint64_t first = lcn << bits;
            const std::uint64_t clusters = std::min(count, (range.length - first) >> bits);
            if (clusters > 0) spans.emplace_back(first, first + (clusters << bits));
        }
    }
    ntfs.attrClose(allocation);
    std::sort(spans.begin(), spans.end());
    std::uint64_t asked = 0;
    for (std::size_t i = 0; i < spans.size() && asked < indexAheadLimit;) {
        std::uint64_t first = spans[i].first, end = spans[i].second;
        for (++i; i < spans.size() && spans[i].first <= end + indexAheadGap && spans[i].second - first <= readAheadLimit; ++i)
            end = std::max(end, spans[i].second);
        for (std::uint64_t at = first; at < end && asked < indexAheadLimit;) {
            const std::uint64_t length = std::min<std::uint64_t>({end - at, readAheadLimit, indexAheadLimit - asked});
            readContainerAhead(*range.container, range.offset + at, static_cast<std::size_t>(length));
            at += length;
            asked += length;
        }
    }
}

// The directory's names, read from its index alone, in the index's order,
// without opening a file's record: the walk starts where an empty name,
// which sorts first, would go.
const std::vector<NtfsFile::Entry>* entriesOf(const NtfsLibrary& ntfs, NtfsFile& directory) {
    if (directory.entries) return &*directory.entries;
    readIndexAhead(ntfs, directory);
    ntfs_index_context* index = ntfs.indexBegin(directory.inode, ntfs.i30, 4);
    if (index == nullptr) return nullptr;
    FILE_NAME_ATTR first{};
    errno = 0;
    if (ntfs.indexLookup(&first, sizeof first, index) != 0 && errno != ENOENT) {
        ntfs.indexEnd(index);
        return nullptr;
    }
    std::vector<NtfsFile::Entry> entries;
    bool failed = false;
    // A directory holds at most 2^32 names (NTFS's limit on a volume's
    // files); a walk longer than that is one that goes round.
    std::uint64_t steps = 0;
    for (INDEX_ENTRY* entry = index->entry; entry != nullptr && (entry->ie_flags & INDEX_ENTRY_END) == 0;) {
        NtfsFile::Entry listed;
        if (listedName(*entry, listed)) entries.push_back(std::move(listed));
        if (++steps > (std::uint64_t{1} << 32)) {
            failed = true;
            break;
        }
        errno = 0;
        entry = ntfs.indexNext(entry, index);
        // The end is a null entry too: an index block that cannot be read
        // says so by errno.
        if (entry == nullptr && errno != 0 && errno != ENOENT) failed = true;
    }
    ntfs.indexEnd(index);
    if (failed) return nullptr;
    directory.entries = std::move(entries);
    return &*directory.entries;
}

// Whether the file holds, in `directory`, a name other than a short one
// spelled exactly `name`.
bool holdsName(const NtfsLibrary& ntfs, ntfs_inode* inode, std::uint64_t directory, std::u16string_view name) {
    ntfs_attr_search_ctx* search = ntfs.searchBegin(inode, nullptr);
    if (search == nullptr) return false;
    bool found = false;
    while (!found && ntfs.attrLookup(AT_FILE_NAME, ntfs.unnamed, 0, CASE_SENSITIVE, 0, nullptr, 0, search) == 0) {
        const ATTR_RECORD* attribute = search->attr;
        if (attribute->non_resident != 0) continue;
        const std::uint64_t valueLength = le32_to_cpu(attribute->value_length);
        const std::uint64_t valueOffset = le16_to_cpu(attribute->value_offset);
        const std::uint64_t recordLength = le32_to_cpu(attribute->length);
        if (valueOffset > recordLength || valueLength > recordLength - valueOffset ||
            valueLength < sizeof(FILE_NAME_ATTR))
            continue;
        const auto* fileName = reinterpret_cast<const FILE_NAME_ATTR*>(
            reinterpret_cast<const unsigned char*>(attribute) + valueOffset);
        const std::uint64_t units = fileName->file_name_length;
        if (sizeof(FILE_NAME_ATTR) + 2 * units > valueLength || fileName->file_name_type == FILE_NAME_DOS ||
            MREF_LE(fileName->parent_directory) != directory || units != name.size())
            continue;
        found = true;
        for (std::size_t i = 0; i < name.size() && found; ++i)
            found = le16_to_cpu(fileName->file_name[i]) == static_cast<u16>(name[i]);
    }
    ntfs.searchEnd(search);
    return found;
}

}  // namespace

NtfsLibraryHandle loadNtfsLibrary(std::string& why) {
    NtfsLibraryHandle ntfs(new NtfsLibrary);
    ntfs->library = loadImageLibrary(ImageLibrary::ntfs3g, why);
    if (ntfs->library == nullptr) return nullptr;
    ntfs->wim = loadImageLibrary(ImageLibrary::wim, why);
    if (ntfs->wim == nullptr) return nullptr;
    void* lib = ntfs->library;
    decltype(&ntfs_log_set_handler) setHandler;
    decltype(&ntfs_log_clear_levels) clearLevels;
    ntfs_log_handler* nullHandler = nullptr;
    decltype(&wimlib_create_decompressor) createDecompressor;
    if (!librarySymbol(lib, "ntfs_device_alloc", ntfs->deviceAlloc) ||
        !librarySymbol(lib, "ntfs_device_free", ntfs->deviceFree) ||
        !librarySymbol(lib, "ntfs_device_mount", ntfs->mount) || !librarySymbol(lib, "ntfs_umount", ntfs->umount) ||
        !librarySymbol(lib, "ntfs_inode_open", ntfs->inodeOpen) ||
        !librarySymbol(lib, "ntfs_inode_close", ntfs->inodeClose) ||
        !librarySymbol(lib, "ntfs_inode_lookup_by_name", ntfs->lookup) ||
        !librarySymbol(lib, "ntfs_index_ctx_get", ntfs->indexBegin) ||
        !librarySymbol(lib, "ntfs_index_ctx_put", ntfs->indexEnd) ||
        !librarySymbol(lib, "ntfs_index_lookup", ntfs->indexLookup) ||
        !librarySymbol(lib, "ntfs_index_next", ntfs->indexNext) || !librarySymbol(lib, "NTFS_INDEX_I30", ntfs->i30) ||
        !librarySymbol(lib, "ntfs_attr_open", ntfs->attrOpen) ||
        !librarySymbol(lib, "ntfs_attr_close", ntfs->attrClose) ||
        !librarySymbol(lib, "ntfs_attr_pread", ntfs->attrRead) ||
        !librarySymbol(lib, "ntfs_attr_map_whole_runlist", ntfs->mapRunlist) ||
        !librarySymbol(lib, "ntfs_attr_get_search_ctx", ntfs->searchBegin) ||
        !librarySymbol(lib, "ntfs_attr_put_search_ctx", ntfs->searchEnd) ||
        !librarySymbol(lib, "ntfs_attr_lookup", ntfs->attrLookup) ||
        !librarySymbol(lib, "AT_UNNAMED", ntfs->unnamed) ||
        !librarySymbol(lib, "ntfs_log_set_handler", setHandler) ||
        !librarySymbol(lib, "ntfs_log_clear_levels", clearLevels) ||
        !librarySymbol(lib, "ntfs_log_handler_null", nullHandler) ||
        !librarySymbol(ntfs->wim, "wimlib_create_decompressor", createDecompressor) ||
        !librarySymbol(ntfs->wim, "wimlib_free_decompressor", ntfs->freeDecompressor) ||
        !librarySymbol(ntfs->wim, "wimlib_decompress", ntfs->decompress)) {
        why = "libntfs-3g or wimlib lacks a function this needs";
        return nullptr;
    }
    // The library logs to standard error and, mounted, to syslog: the
    // reader says what it has to say through its socket alone.
    setHandler(nullHandler);
    clearLevels(~u32{0});
    if (createDecompressor(WIMLIB_COMPRESSION_TYPE_XPRESS, wofChunkSize(WofAlgorithm::xpress16k), &ntfs->xpress) != 0 ||
        createDecompressor(WIMLIB_COMPRESSION_TYPE_LZX, wofChunkSize(WofAlgorithm::lzx), &ntfs->lzx) != 0) {
        why = "wimlib cannot make its decompressors";
        return nullptr;
    }
    return ntfs;
}

bool mountNtfsVolume(const NtfsLibrary& ntfs, ImageVolume& volume) {
    static constexpr char deviceName[] = "image";
    ntfs_device* device = ntfs.deviceAlloc(deviceName, 0, &deviceOperations, &volume.range);
    if (device == nullptr) return false;
    ntfs_volume* mounted = ntfs.mount(device, NTFS_MNT_RDONLY);
    if (mounted == nullptr) {
        ntfs.deviceFree(device);
        return false;
    }
    volume.volume = mounted;
    volume.io = device;
    return true;
}

void unmountNtfsVolume(const NtfsLibrary& ntfs, ImageVolume& volume) {
    // ntfs_umount frees the device too.
    if (volume.volume != nullptr) ntfs.umount(static_cast<ntfs_volume*>(volume.volume), FALSE);
    volume.volume = nullptr;
    volume.io = nullptr;
}

bool ntfsRootNode(const NtfsLibrary& ntfs, const ImageVolume& volume, ImageNode& root) {
    if (!openNode(ntfs, static_cast<ntfs_volume*>(volume.volume), volume.number, FILE_root, root)) return false;
    root.directory = true;
    return true;
}

OpenResult ntfsChildNode(const NtfsLibrary& ntfs, const ImageNode& directory, std::u16string_view name,
                         ImageNode& child) {
    NtfsFile& parent = fileOf(directory);
    if (name.size() > 255) return OpenResult::missing;
    readIndexAhead(ntfs, parent);
    // The index walk, by the volume's own collation: a name spelled so, if
    // any, else one equal without regard to case, or a short name.
    std::vector<ntfschar> units(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) units[i] = cpu_to_le16(static_cast<u16>(name[i]));
    errno = 0;
    const u64 reference = ntfs.lookup(parent.inode, units.data(), static_cast<int>(units.size()));
    if (reference == static_cast<u64>(-1)) {
        if (errno != ENOENT) return OpenResult::failed;
    } else if (MREF(reference) >= firstUserRecord) {
        ntfs_inode* inode = ntfs.inodeOpen(parent.inode->vol, MREF(reference));
        if (inode == nullptr) return OpenResult::failed;
        if (holdsName(ntfs, inode, parent.inode->mft_no, name))
            return makeNode(ntfs, directory.volume, inode, child) ? OpenResult::opened : OpenResult::failed;
        ntfs.inodeClose(inode);
    }
    // Matched without regard to case, or by a short name, or not at all
    // where the volume folds other than this does: the listing, folded as
    // the program folds, the spelling first, then the first by NTFS's order.
    const std::vector<NtfsFile::Entry>* entries = entriesOf(ntfs, parent);
    if (entries == nullptr) return OpenResult::failed;
    const NtfsFile::Entry* best = nullptr;
    for (const NtfsFile::Entry& entry : *entries) {
        if (!equalIgnoringCase(entry.name, name)) continue;
        if (entry.name == name) {
            best = &entry;
            break;
        }
        if (best == nullptr || ntfsOrder(entry.name, best->name)) best = &entry;
    }
    if (best == nullptr) return OpenResult::missing;
    std::vector<ntfschar> exact(best->name.size());
    for (std::size_t i = 0; i < exact.size(); ++i) exact[i] = cpu_to_le16(static_cast<u16>(best->name[i]));
    const u64 found = ntfs.lookup(parent.inode, exact.data(), static_cast<int>(exact.size()));
    if (found == static_cast<u64>(-1) || MREF(found) < firstUserRecord) return OpenResult::failed;
    return openNode(ntfs, parent.inode->vol, directory.volume, MREF(found), child) ? OpenResult::opened
                                                                                     : OpenResult::failed;
}

bool ntfsListNode(const NtfsLibrary& ntfs, const ImageNode& directory, std::size_t first, std::u16string_view prefix,
                  NodeVisitor visit, void* context) {
    const std::vector<NtfsFile::Entry>* entries = entriesOf(ntfs, fileOf(directory));
    if (entries == nullptr) return false;
    const std::u16string upperPrefix = upcased(prefix);
    for (std::size_t i = first; i < entries->size(); ++i) {
        const NtfsFile::Entry& entry = (*entries)[i];
        if (!upperPrefix.empty() &&
            (entry.name.size() < upperPrefix.size() ||
             upcased(std::u16string_view(entry.name).substr(0, upperPrefix.size())) != upperPrefix))
            continue;
        if (!visit(context, i, entry.name, entry.directory)) break;
    }
    return true;
}

long long ntfsReadNode(const NtfsLibrary& ntfs, const ImageNode& file, std::uint64_t offset, void* buffer,
                       std::size_t length) {
    NtfsFile& held = fileOf(file);
    if (held.data == nullptr) return -1;
    if (held.wof) return readWofFile(*held.wof, offset, buffer, length);
    return readAttribute(ntfs, held.data, offset, buffer, length);
}

void ntfsReleaseNode(const NtfsLibrary&, ImageNode& node) {
    closeFile(static_cast<NtfsFile*>(node.entry));
    node.entry = nullptr;
}

}  // namespace winsvc

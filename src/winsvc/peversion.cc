// Finds the version resource of a PE image as the version API sees it once
// the loader has mapped the file as an image: headers, resource directory,
// RT_VERSION / 1 / language, then the VS_VERSIONINFO block the data entry
// points at, and the root value the block's key leads to. Wine's
// version.dll, run on the same files, is the judge (tests/wine_peversion_test.cc).
//
// Where it knowingly differs from Wine's version.dll is listed in the
// README, under "Differences from Windows": the version resource's
// language, and malformed driver files.
//
// The file is untrusted. Every byte comes through readValue, which reads a
// value at an offset only when it lies inside the image, with the offset
// widened to 64 bits before anything is added to it; every count and size
// taken from the file is checked against the extent that must hold it
// before it is used. A file is read through small windows, each at an
// offset, so a large driver costs a few KiB: the headers, the section
// table, the resource directory path and the block.
#include "peversion.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "winnames.h"

namespace winsvc {

namespace {

// --- Reading the image --------------------------------------------------

constexpr std::size_t windowSize = 1024;
constexpr std::uint64_t windowAlignment = 512;

// File bytes from `start`, as last read.
struct Window {
    std::uint64_t start;
    std::size_t length;
    unsigned char bytes[windowSize];
};

// The image being read: bytes in memory, or a file read through two windows,
// one of which usually keeps the headers and section table while the other
// moves through the resources.
struct Image {
    const unsigned char* memory;  // null for a file
    FileReader read;
    void* file;
    std::uint64_t size;
    std::uint64_t* bytesRead;     // counts what the reads returned, when given
    Window windows[2];
    std::size_t recent;           // the window used last
};

// Loads the window with the file's bytes from `offset` rounded down to the
// window alignment. `offset` lies inside the file.
bool fillWindow(Image& image, Window& window, std::uint64_t offset) {
    const std::uint64_t start = offset - offset % windowAlignment;
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(windowSize, image.size - start));
    window.length = 0;
    std::size_t done = 0;
    while (done < length) {
        const long long n = image.read(image.file, start + done, window.bytes + done, length - done);
        // An error, or a file that has become shorter than it was.
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
        if (image.bytesRead) *image.bytesRead += static_cast<std::uint64_t>(n);
    }
    window.start = start;
    window.length = done;
    return true;
}

bool holdsBytes(const Window& window, std::uint64_t at, unsigned width) {
    return at >= window.start && at - window.start + width <= window.length;
}

// The file bytes at `at`, from a window that holds them or from the one used
// less recently, refilled.
const unsigned char* fileBytes(Image& image, std::uint64_t at, unsigned width) {
    std::size_t use = image.recent;
    if (!holdsBytes(image.windows[use], at, width)) {
        use = 1 - use;
        if (!holdsBytes(image.windows[use], at, width) &&
            (!fillWindow(image, image.windows[use], at) || !holdsBytes(image.windows[use], at, width)))
            return nullptr;
    }
    image.recent = use;
    const Window& window = image.windows[use];
    return window.bytes + (at - window.start);
}

// The one way the image's bytes are read: the little-endian value of `width`
// bytes (1, 2 or 4) at base + offset; false when they are not all inside
// the image or cannot be read.
bool readValue(Image& image, std::uint64_t base, std::uint64_t offset, unsigned width, std::uint32_t& value) {
    if (base > image.size || offset > image.size - base) return false;
    const std::uint64_t at = base + offset;
    if (width > image.size - at) return false;
    const unsigned char* bytes = image.memory ? image.memory + at : fileBytes(image, at, width);
    if (!bytes) return false;
    value = 0;
    for (unsigned i = width; i-- > 0;) value = value << 8 | bytes[i];
    return true;
}

bool read16(Image& image, std::uint64_t base, std::uint64_t offset, std::uint32_t& value) {
    return readValue(image, base, offset, 2, value);
}

bool read32(Image& image, std::uint64_t base, std::uint64_t offset, std::uint32_t& value) {
    return readValue(image, base, offset, 4, value);
}

// --- Headers and sections -----------------------------------------------

constexpr std::uint32_t dosMagic = 0x5A4D;          // "MZ"
constexpr std::uint32_t peSignature = 0x00004550;   // "PE\0\0"
constexpr std::uint32_t pe32Magic = 0x10b;
constexpr std::uint32_t pe32PlusMagic = 0x20b;
constexpr std::uint64_t resourceDirectoryIndex = 2;
constexpr std::uint64_t sectionHeaderSize = 40;
constexpr std::uint64_t pageSize = 0x1000;
constexpr std::uint64_t sectorSize = 512;
constexpr std::uint64_t rvaLimit = std::uint64_t{1} << 32;
// IMAGE_SCN_MEM_EXECUTE, _READ and _WRITE: a section with none of them
// cannot be read once mapped.
constexpr std::uint32_t sectionAccessBits = 0xE0000000;
// The resource directory's Size must at least cover the root's header.
constexpr std::uint32_t smallestResourceDirectory = 16;

struct Headers {
    std::uint64_t sizeOfHeaders;
    std::uint64_t sectionTable;  // file offset
    std::uint32_t numberOfSections;
    std::uint32_t resourceRva;
    // A section alignment below a page: the image is the file laid out as
    // it lies, with the sections placed over it.
    bool laidFlat;
};

bool readHeaders(Image& image, Headers& headers) {
    std::uint32_t magic = 0, peOffset = 0, signature = 0;
    if (!read16(image, 0, 0, magic) || magic != dosMagic) return false;
    if (!read32(image, 0, 0x3C, peOffset)) return false;
    if (!read32(image, peOffset, 0, signature) || signature != peSignature) return false;

    const std::uint64_t fileHeader = std::uint64_t{peOffset} + 4;
    std::uint32_t numberOfSections = 0, sizeOfOptionalHeader = 0;
    if (!read16(image, fileHeader, 2, numberOfSections) || !read16(image, fileHeader, 16, sizeOfOptionalHeader))
        return false;

    // The optional header's layout differs after its first fields; these are
    // the offsets of NumberOfRvaAndSizes and of the data directories.
    const std::uint64_t optionalHeader = fileHeader + 20;
    std::uint32_t optionalMagic = 0;
    if (!read16(image, optionalHeader, 0, optionalMagic)) return false;
    std::uint64_t rvaCountOffset = 0, directoriesOffset = 0;
    if (optionalMagic == pe32Magic) {
        rvaCountOffset = 92, directoriesOffset = 96;
    } else if (optionalMagic == pe32PlusMagic) {
        rvaCountOffset = 108, directoriesOffset = 112;
    } else {
        return false;
    }

    std::uint32_t sectionAlignment = 0, sizeOfHeaders = 0, rvaCount = 0, resourceRva = 0, resourceSize = 0;
    if (!read32(image, optionalHeader, 32, sectionAlignment) || !read32(image, optionalHeader, 60, sizeOfHeaders) ||
        !read32(image, optionalHeader, rvaCountOffset, rvaCount))
        return false;
    if (rvaCount <= resourceDirectoryIndex) return false;
    const std::uint64_t resourceDirectory = directoriesOffset + 8 * resourceDirectoryIndex;
    if (!read32(image, optionalHeader, resourceDirectory, resourceRva) ||
        !read32(image, optionalHeader, resourceDirectory + 4, resourceSize))
        return false;
    if (resourceRva == 0 || resourceSize < smallestResourceDirectory) return false;

    // The whole section table lies inside the file, or the image is not
    // mapped at all.
    const std::uint64_t sectionTable = optionalHeader + sizeOfOptionalHeader;
    if (sectionTable + numberOfSections * sectionHeaderSize > image.size) return false;

    headers = {sizeOfHeaders, sectionTable, numberOfSections, resourceRva, sectionAlignment < pageSize};
    return true;
}

// The bytes an RVA stands for, as the mapped image holds them: from file
// offset `start` up to `end`; those from `fileEnd` on lie past the end of
// the file and read as zero.
struct Extent {
    std::uint64_t start;
    std::uint64_t fileEnd;
    std::uint64_t end;
};

std::uint64_t roundUp(std::uint64_t value, std::uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// What one section header lays in the image.
struct Section {
    std::uint32_t virtualAddress;
    std::uint64_t rawStart;     // where its bytes come from in the file
    std::uint64_t rawSize;      // how many of them the image takes
    std::uint64_t mappedSize;   // how far it reaches, zero past its raw data
    std::uint64_t rawEnd;       // PointerToRawData + SizeOfRawData as written
    std::uint32_t characteristics;
    bool pageAligned;
};

bool readSection(Image& image, const Headers& headers, std::uint32_t index, Section& section) {
    const std::uint64_t at = headers.sectionTable + index * sectionHeaderSize;
    std::uint32_t virtualSize = 0, virtualAddress = 0, sizeOfRawData = 0, pointerToRawData = 0, characteristics = 0;
    if (!read32(image, at, 8, virtualSize) || !read32(image, at, 12, virtualAddress) ||
        !read32(image, at, 16, sizeOfRawData) || !read32(image, at, 20, pointerToRawData) ||
        !read32(image, at, 36, characteristics))
        return false;
    // A section that starts a page of an image laid out by pages has its raw
    // data taken in whole sectors: PointerToRawData rounded down to 512 and
    // SizeOfRawData up; it reaches to the end of the page where the larger
    // of that and its VirtualSize ends. Any other is taken as written.
    const bool pageAligned = !headers.laidFlat && virtualAddress % pageSize == 0;
    const std::uint64_t rawStart = pageAligned ? pointerToRawData / sectorSize * sectorSize : pointerToRawData;
    const std::uint64_t rawSize = pageAligned ? roundUp(sizeOfRawData, sectorSize) : sizeOfRawData;
    const std::uint64_t mappedEnd =
        headers.laidFlat
            ? (std::uint64_t{virtualAddress} + rawSize)
            : roundUp(std::uint64_t{virtualAddress} + std::max<std::uint64_t>(rawSize, virtualSize), pageSize);
    section.virtualAddress = virtualAddress;
    section.rawStart = rawStart;
    // A range that reaches the end of the 32-bit RVA space has wrapped
    // around, and holds nothing.
    section.rawSize = mappedEnd < rvaLimit ? rawSize : 0;
    section.mappedSize = mappedEnd - virtualAddress;
    section.rawEnd = std::uint64_t{pointerToRawData} + sizeOfRawData;
    section.characteristics = characteristics;
    section.pageAligned = pageAligned;
    return true;
}

// Maps an RVA through the section whose raw data holds it in the image.
// Sections are laid in table order, so where they overlap the last in the
// table that holds the RVA is the one that counts. A section without raw
// data (SizeOfRawData 0, or, in an image laid out by pages,
// PointerToRawData 0 or past the file's end) lays nothing, nor does one
// whose range has wrapped (see readSection). An RVA no section holds lies
// in the headers: their first SizeOfHeaders bytes are the file's, and the
// rest of their last page reads as zero. In a flat image it is a file
// offset anywhere in the file.
//
// Where the image loader would refuse the section, so does this: one with
// no access rights, one whose raw data (from the pointer as written) ends
// past the file's last sector, or, when not taken in sectors, past the
// file's end.
//
// Known to differ from Wine's image, which is malformed in each case and
// laid out so by nothing real: a section that starts inside a page, or
// whose raw data runs past the end of the file, can there cover a later
// one too; one at RVA 0 covers the headers; a resource section that
// spans several pages is refused there when the file ends anywhere short
// of its raw data, not only a sector short; and the image reads on past the
// end of a section's last page, where the extent here ends.
bool mapRva(Image& image, const Headers& headers, std::uint32_t rva, Extent& extent) {
    std::optional<Section> holder;
    for (std::uint32_t i = 0; i < headers.numberOfSections; ++i) {
        Section section{};
        if (!readSection(image, headers, i, section)) return false;
        if (section.rawSize == 0) continue;
        if (!headers.laidFlat && (section.rawStart == 0 || section.rawStart >= image.size)) continue;
        if (rva >= section.virtualAddress && rva - section.virtualAddress < section.rawSize) holder = section;
    }
    if (!holder) {
        const std::uint64_t fileEnd = headers.laidFlat ? image.size : std::min(headers.sizeOfHeaders, image.size);
        const std::uint64_t end = headers.laidFlat ? image.size : roundUp(headers.sizeOfHeaders, pageSize);
        if (rva >= end) return false;
        extent = {rva, std::max<std::uint64_t>(rva, fileEnd), end};
        return true;
    }
    const std::uint64_t offset = rva - holder->virtualAddress;
    if (headers.laidFlat) {
        // Read on in the file past the section's raw data, as Wine's
        // version.dll reads such an image, wherever the section lies.
        const std::uint64_t start = holder->rawStart + offset;
        extent = {start, std::max(start, image.size), image.size};
        return true;
    }
    if ((holder->characteristics & sectionAccessBits) == 0) return false;
    if (holder->rawEnd > (holder->pageAligned ? roundUp(image.size, sectorSize) : image.size)) return false;
    const std::uint64_t start = holder->rawStart + offset;
    const std::uint64_t fileEnd = std::min(holder->rawStart + holder->rawSize, image.size);
    extent = {start, std::max(start, fileEnd), holder->rawStart + holder->mappedSize};
    return true;
}

// Whether `length` bytes at `offset` from the extent's start lie inside it.
bool holds(const Extent& extent, std::uint64_t offset, std::uint64_t length) {
    return extent.start <= extent.end && offset <= extent.end - extent.start &&
           length <= extent.end - extent.start - offset;
}

// The little-endian value of `width` bytes at `offset` in the extent, which
// holds them: file bytes through readValue, zero past the file's end.
bool readMapped(Image& image, const Extent& extent, std::uint64_t offset, unsigned width, std::uint32_t& value) {
    if (!holds(extent, offset, width)) return false;
    const std::uint64_t at = extent.start + offset;
    if (at + width <= extent.fileEnd) return readValue(image, at, 0, width, value);
    value = 0;
    for (unsigned i = width; i-- > 0;) {
        std::uint32_t byte = 0;
        if (at + i < extent.fileEnd && !readValue(image, at + i, 0, 1, byte)) return false;
        value = value << 8 | byte;
    }
    return true;
}

// --- The resource tree --------------------------------------------------

constexpr std::uint32_t rtVersion = 16;
constexpr std::uint32_t versionInfoId = 1;
constexpr std::uint32_t languageNeutral = 0x0000;
constexpr std::uint32_t languageEnglishUs = 0x0409;
constexpr std::uint32_t subdirectoryBit = 0x80000000;
constexpr std::uint64_t directoryHeaderSize = 16;
constexpr std::uint64_t entrySize = 8;
// Of a data entry the loader reads OffsetToData and Size only: its CodePage
// and Reserved may lie past the tree's end.
constexpr std::uint64_t dataEntryReadSize = 8;

// A resource directory's entries: the named ones first, then those named
// by id, which are what is looked for here.
struct Directory {
    std::uint64_t entries;  // offset from the tree's root
    std::uint32_t namedCount;
    std::uint32_t idCount;
};

// Opens the directory at `offset` from the tree's root, whose entries must
// all lie inside the tree's extent.
bool openDirectory(Image& image, const Extent& tree, std::uint32_t offset, Directory& directory) {
    if (!holds(tree, offset, directoryHeaderSize)) return false;
    std::uint32_t namedCount = 0, idCount = 0;
    const std::uint64_t at = offset;
    if (!readMapped(image, tree, at + 12, 2, namedCount) || !readMapped(image, tree, at + 14, 2, idCount)) return false;
    directory.entries = at + directoryHeaderSize;
    directory.namedCount = namedCount;
    directory.idCount = idCount;
    return holds(tree, directory.entries, (std::uint64_t{namedCount} + idCount) * entrySize);
}

// The OffsetToData of the id entry for `id`; false when there is none. The
// id entries are sorted, and searched by halving as the loader does, so an
// entry out of order may be missed as it is there.
bool findId(Image& image, const Extent& tree, const Directory& directory, std::uint32_t id,
            std::uint32_t& offsetToData) {
    const std::uint64_t namedCount = directory.namedCount;
    const std::uint64_t first = directory.entries + namedCount * entrySize;
    // Halving over [low, high], both ends included, the middle rounded down.
    std::int64_t low = 0, high = std::int64_t{directory.idCount} - 1;
    while (low <= high) {
        const std::int64_t middle = (low + high) / 2;
        const std::uint64_t entry = first + static_cast<std::uint64_t>(middle) * entrySize;
        std::uint32_t name = 0;
        if (!readMapped(image, tree, entry, 4, name)) return false;
        if (name == id) return readMapped(image, tree, entry + 4, 4, offsetToData);
        if (name > id) high = middle - 1;
        else low = middle + 1;
    }
    return false;
}

// Language neutral first, then English (United States), then the
// directory's first entry, named or not.
bool findLanguage(Image& image, const Extent& tree, const Directory& directory, std::uint32_t& offsetToData) {
    return findId(image, tree, directory, languageNeutral, offsetToData) ||
           findId(image, tree, directory, languageEnglishUs, offsetToData) ||
           (std::uint64_t{directory.namedCount} + directory.idCount > 0 &&
            readMapped(image, tree, directory.entries + 4, 4, offsetToData));
}

// The subdirectory a directory entry leads to; false when it leads to data.
bool subdirectoryOf(std::uint32_t offsetToData, std::uint32_t& subdirectory) {
    subdirectory = offsetToData & ~subdirectoryBit;
    return (offsetToData & subdirectoryBit) != 0;
}

// The RVA and Size of the version resource's data. The walk is exactly three
// levels deep, type / name / language, and the third must be a data entry:
// a directory that points back at itself or at one above it, or nests
// deeper, is never followed past that.
bool findVersionData(Image& image, const Headers& headers, std::uint32_t& dataRva, std::uint32_t& dataSize) {
    Extent tree{};
    if (!mapRva(image, headers, headers.resourceRva, tree)) return false;

    Directory directory{};
    std::uint32_t offsetToData = 0, names = 0, languages = 0;
    if (!openDirectory(image, tree, 0, directory) || !findId(image, tree, directory, rtVersion, offsetToData) ||
        !subdirectoryOf(offsetToData, names))
        return false;
    if (!openDirectory(image, tree, names, directory) ||
        !findId(image, tree, directory, versionInfoId, offsetToData) || !subdirectoryOf(offsetToData, languages))
        return false;
    if (!openDirectory(image, tree, languages, directory) || !findLanguage(image, tree, directory, offsetToData) ||
        (offsetToData & subdirectoryBit))
        return false;

    if (!holds(tree, offsetToData, dataEntryReadSize) || !readMapped(image, tree, offsetToData, 4, dataRva)) return false;
    const std::uint64_t dataEntry = offsetToData;
    return readMapped(image, tree, dataEntry + 4, 4, dataSize);
}

// --- The block ----------------------------------------------------------

// wLength, wValueLength and wType.
constexpr std::uint64_t blockHeaderSize = 6;

// The block is the resource's data up to its own wLength, or up to the
// data's Size when that is less; then its wLength is lowered to what was
// taken, so that the block always declares its own length.
bool readVersionBlock(Image& image, std::vector<unsigned char>& block) {
    Headers headers{};
    std::uint32_t dataRva = 0, dataSize = 0;
    if (!readHeaders(image, headers) || !findVersionData(image, headers, dataRva, dataSize)) return false;

    Extent data{};
    std::uint32_t wLength = 0;
    if (!mapRva(image, headers, dataRva, data) || !readMapped(image, data, 0, 2, wLength)) return false;
    const std::uint32_t length = std::min(wLength, dataSize);
    if (length < blockHeaderSize || !holds(data, 0, length)) return false;

    block.resize(length);
    for (std::uint32_t i = 0; i < length; ++i) {
        std::uint32_t byte = 0;
        if (!readMapped(image, data, i, 1, byte)) return false;
        block[i] = static_cast<unsigned char>(byte);
    }
    block[0] = static_cast<unsigned char>(length & 0xFF);
    block[1] = static_cast<unsigned char>(length >> 8);
    // The key and the value's place are the root query's own checks.
    void* value = nullptr;
    unsigned valueLength = 0;
    return findRootValue(block.data(), block.size(), &value, &valueLength);
}

}  // namespace

bool readVersionBlockFromReader(FileReader read, void* file, std::uint64_t size, std::vector<unsigned char>& block,
                                std::uint64_t* bytesRead) {
    block.clear();
    if (read == nullptr || size == 0) return false;
    Image image{};
    image.read = read;
    image.file = file;
    image.size = size;
    image.bytesRead = bytesRead;
    if (readVersionBlock(image, block)) return true;
    block.clear();
    return false;
}

bool readVersionBlockFromFile(int fd, std::vector<unsigned char>& block, std::uint64_t* bytesRead) {
    block.clear();
    struct stat status {};
    if (fd < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0) return false;
    return readVersionBlockFromReader(
        [](void* file, std::uint64_t offset, void* buffer, std::size_t length) -> long long {
            for (;;) {
                const ssize_t n = pread(*static_cast<int*>(file), buffer, length, static_cast<off_t>(offset));
                if (n < 0 && errno == EINTR) continue;
                return n;
            }
        },
        &fd, static_cast<std::uint64_t>(status.st_size), block, bytesRead);
}

bool readVersionBlockFromMemory(const unsigned char* data, std::size_t size, std::vector<unsigned char>& block) {
    block.clear();
    if (!data || size == 0) return false;
    Image image{};
    image.memory = data;
    image.size = size;
    if (readVersionBlock(image, block)) return true;
    block.clear();
    return false;
}

bool findRootValue(const void* block, std::size_t blockSize, void** value, unsigned* length) {
    // A 16-bit block (VS_VERSIONINFO of 16-bit Windows) has no wType: its
    // key, in single bytes, starts at offset 4, where a 32-bit block's wType
    // has a zero or small low byte. Windows' version API tells them apart by
    // whether that byte, as a signed char, is a space or above, and so does this.
    constexpr std::uint64_t key16Offset = 4;
    constexpr std::uint64_t key32Offset = 6;

    if (!block || !value || !length) return false;
    Image image{};
    image.memory = static_cast<const unsigned char*>(block);
    image.size = blockSize;
    // The block is its own wLength long, and no longer than its buffer.
    std::uint32_t wLength = 0, wValueLength = 0, marker = 0;
    if (!read16(image, 0, 0, wLength) || !read16(image, 0, 2, wValueLength)) return false;
    image.size = std::min<std::uint64_t>(wLength, blockSize);
    const bool wide = !readValue(image, 0, key16Offset, 1, marker) || marker < 0x20 || marker > 0x7F;
    const std::uint64_t unitSize = wide ? 2 : 1;

    // The key is any text up to its terminator: the value follows it,
    // aligned to 4 bytes from the block's start.
    std::uint64_t at = wide ? key32Offset : key16Offset;
    for (std::uint32_t unit = 1; unit != 0; at += unitSize) {
        if (!readValue(image, at, 0, static_cast<unsigned>(unitSize), unit)) return false;
    }
    const std::uint64_t valueOffset = (at + 3) & ~std::uint64_t{3};
    if (valueOffset > image.size) return false;
    *value = const_cast<unsigned char*>(image.memory + valueOffset);
    // The value as long as wValueLength says, but not past the block's end.
    *length = static_cast<unsigned>(std::min<std::uint64_t>(wValueLength, image.size - valueOffset));
    return true;
}

namespace {

// One node of a 32-bit block: its extent, bounded by its parent's, and
// where its value and its children lie.
struct VersionNode {
    std::uint64_t end = 0;
    std::uint64_t keyOffset = 0, keyEnd = 0;  // the key's units, without its terminator
    std::uint64_t valueOffset = 0;
    std::uint32_t wValueLength = 0;
    std::uint64_t valueUnit = 1;              // 2 for a text value, whose length counts units
    std::uint64_t childrenOffset = 0;
};

std::uint64_t alignedTo4(std::uint64_t offset) { return (offset + 3) & ~std::uint64_t{3}; }

bool readVersionNode(Image& image, std::uint64_t start, std::uint64_t limit, VersionNode& node) {
    std::uint32_t wLength = 0, wType = 0;
    if (!read16(image, start, 0, wLength) || !read16(image, start, 2, node.wValueLength) ||
        !read16(image, start, 4, wType) || wLength < 6)
        return false;
    node.end = std::min<std::uint64_t>(start + wLength, limit);
    node.keyOffset = start + 6;
    std::uint64_t at = node.keyOffset;
    for (std::uint32_t unit = 1;; at += 2) {
        if (at + 2 > node.end || !read16(image, at, 0, unit)) return false;
        if (unit == 0) break;
    }
    node.keyEnd = at;
    node.valueOffset = alignedTo4(at + 2);
    node.valueUnit = wType == 1 ? 2 : 1;
    node.childrenOffset = alignedTo4(node.valueOffset + std::uint64_t{node.wValueLength} * node.valueUnit);
    return true;
}

bool keyEquals(Image& image, const VersionNode& node, std::u16string_view name) {
    if ((node.keyEnd - node.keyOffset) / 2 != name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        std::uint32_t unit = 0;
        if (!read16(image, node.keyOffset, 2 * std::uint64_t{i}, unit) ||
            upcaseUnit(static_cast<char16_t>(unit)) != upcaseUnit(name[i]))
            return false;
    }
    return true;
}

}  // namespace

bool findValue(const void* block, std::size_t blockSize, std::u16string_view subBlock, void** value,
               unsigned* length) {
    if (!block || !value || !length) return false;
    std::vector<std::u16string_view> names;
    for (std::size_t start = 0; start <= subBlock.size();) {
        std::size_t end = subBlock.find(u'\\', start);
        if (end == std::u16string_view::npos) end = subBlock.size();
        if (end > start) names.push_back(subBlock.substr(start, end - start));
        start = end + 1;
    }
    if (names.empty()) return findRootValue(block, blockSize, value, length);

    Image image{};
    image.memory = static_cast<const unsigned char*>(block);
    image.size = blockSize;
    std::uint32_t wLength = 0, marker = 0;
    // Only a 32-bit block's children are looked up (see findRootValue).
    if (!read16(image, 0, 0, wLength) || !readValue(image, 0, 4, 1, marker) || (marker >= 0x20 && marker <= 0x7F))
        return false;
    image.size = std::min<std::uint64_t>(wLength, blockSize);
    VersionNode node;
    if (!readVersionNode(image, 0, image.size, node)) return false;
    for (const std::u16string_view name : names) {
        VersionNode child;
        bool found = false;
        for (std::uint64_t at = node.childrenOffset; at + 6 <= node.end; at = alignedTo4(child.end)) {
            if (!readVersionNode(image, at, node.end, child)) return false;
            if (keyEquals(image, child, name)) {
                found = true;
                break;
            }
        }
        if (!found) return false;
        node = child;
    }
    if (node.valueOffset > node.end) return false;
    *value = const_cast<unsigned char*>(image.memory + node.valueOffset);
    // The value as long as wValueLength says, but not past its node's end.
    *length = static_cast<unsigned>(std::min<std::uint64_t>(node.wValueLength, (node.end - node.valueOffset) / node.valueUnit));
    return true;
}

}  // namespace winsvc

// Finds the version resource of a PE image the way Windows does for a file
// loaded as data: headers, resource directory, RT_VERSION / 1 / language,
// then the VS_VERSIONINFO block the data entry points at.
//
// The file is untrusted. Every byte comes through readValue, which reads a
// value at an offset only when it lies inside the image, with the offset
// widened to 64 bits before anything is added to it; every count and size
// taken from the file is checked against the extent that must hold it
// before it is used. A file is read through small windows (pread), so a
// large driver costs a few KiB: the headers, the section table, the
// resource directory path and the block.
#include "peversion.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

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
    int fd;
    std::uint64_t size;
    std::uint64_t* bytesRead;     // counts what pread returned, when given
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
        const ssize_t n = pread(image.fd, window.bytes + done, length - done, static_cast<off_t>(start + done));
        if (n < 0 && errno == EINTR) continue;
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

struct Headers {
    std::uint64_t sizeOfHeaders;
    std::uint64_t sectionTable;  // file offset
    std::uint32_t numberOfSections;
    std::uint32_t resourceRva;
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

    std::uint32_t sizeOfHeaders = 0, rvaCount = 0, resourceRva = 0;
    if (!read32(image, optionalHeader, 60, sizeOfHeaders) || !read32(image, optionalHeader, rvaCountOffset, rvaCount))
        return false;
    if (rvaCount <= resourceDirectoryIndex) return false;
    if (!read32(image, optionalHeader, directoriesOffset + 8 * resourceDirectoryIndex, resourceRva)) return false;
    if (resourceRva == 0) return false;

    headers = {sizeOfHeaders, optionalHeader + sizeOfOptionalHeader, numberOfSections, resourceRva};
    return true;
}

// The file bytes an RVA stands for: from `start` up to `end`, the end of the
// headers or of the section raw data that holds it.
struct Extent {
    std::uint64_t start;
    std::uint64_t end;
};

// An RVA inside the headers is a file offset. Any other maps through the
// first section, in table order, whose VirtualAddress .. VirtualAddress +
// SizeOfRawData holds it, at its PointerToRawData as written; that section's
// raw data must lie inside the file.
bool mapRva(Image& image, const Headers& headers, std::uint32_t rva, Extent& extent) {
    if (rva < headers.sizeOfHeaders) {
        extent = {rva, std::min(headers.sizeOfHeaders, image.size)};
        return true;
    }
    for (std::uint32_t i = 0; i < headers.numberOfSections; ++i) {
        const std::uint64_t section = headers.sectionTable + i * sectionHeaderSize;
        std::uint32_t virtualAddress = 0, sizeOfRawData = 0, pointerToRawData = 0;
        if (!read32(image, section, 12, virtualAddress) || !read32(image, section, 16, sizeOfRawData) ||
            !read32(image, section, 20, pointerToRawData))
            return false;
        if (rva < virtualAddress || rva - virtualAddress >= sizeOfRawData) continue;
        const std::uint64_t end = std::uint64_t{pointerToRawData} + sizeOfRawData;
        if (end > image.size) return false;
        extent = {std::uint64_t{pointerToRawData} + (rva - virtualAddress), end};
        return true;
    }
    return false;
}

// Whether `length` bytes at `offset` from the extent's start lie inside it.
bool holds(const Extent& extent, std::uint64_t offset, std::uint64_t length) {
    return extent.start <= extent.end && offset <= extent.end - extent.start &&
           length <= extent.end - extent.start - offset;
}

// --- The resource tree --------------------------------------------------

constexpr std::uint32_t rtVersion = 16;
constexpr std::uint32_t versionInfoId = 1;
constexpr std::uint32_t languageNeutral = 0x0000;
constexpr std::uint32_t languageEnglishUs = 0x0409;
constexpr std::uint32_t subdirectoryBit = 0x80000000;
constexpr std::uint64_t directoryHeaderSize = 16;
constexpr std::uint64_t entrySize = 8;
constexpr std::uint64_t dataEntrySize = 16;

// The id entries of a resource directory. Named entries come first in a
// directory and are skipped: what is looked for here is named by id.
struct IdEntries {
    std::uint64_t first;  // file offset
    std::uint32_t count;
};

// Opens the directory at `offset` from the tree's root, whose entries must
// all lie inside the tree's extent.
bool openDirectory(Image& image, const Extent& tree, std::uint32_t offset, IdEntries& entries) {
    if (!holds(tree, offset, directoryHeaderSize)) return false;
    const std::uint64_t directory = tree.start + offset;
    std::uint32_t namedCount = 0, idCount = 0;
    if (!read16(image, directory, 12, namedCount) || !read16(image, directory, 14, idCount)) return false;
    if (!holds(tree, offset + directoryHeaderSize, (std::uint64_t{namedCount} + idCount) * entrySize)) return false;
    entries = {directory + directoryHeaderSize + namedCount * entrySize, idCount};
    return true;
}

// The OffsetToData of the id entry for `id`; false when there is none.
bool findId(Image& image, const IdEntries& entries, std::uint32_t id, std::uint32_t& offsetToData) {
    for (std::uint32_t i = 0; i < entries.count; ++i) {
        const std::uint64_t entry = entries.first + i * entrySize;
        std::uint32_t name = 0;
        if (!read32(image, entry, 0, name)) return false;
        if (name == id) return read32(image, entry, 4, offsetToData);
    }
    return false;
}

// Language neutral first, then English (United States), then the first.
bool findLanguage(Image& image, const IdEntries& entries, std::uint32_t& offsetToData) {
    return findId(image, entries, languageNeutral, offsetToData) ||
           findId(image, entries, languageEnglishUs, offsetToData) ||
           (entries.count > 0 && read32(image, entries.first, 4, offsetToData));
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

    IdEntries entries{};
    std::uint32_t offsetToData = 0, names = 0, languages = 0;
    if (!openDirectory(image, tree, 0, entries) || !findId(image, entries, rtVersion, offsetToData) ||
        !subdirectoryOf(offsetToData, names))
        return false;
    if (!openDirectory(image, tree, names, entries) || !findId(image, entries, versionInfoId, offsetToData) ||
        !subdirectoryOf(offsetToData, languages))
        return false;
    if (!openDirectory(image, tree, languages, entries) || !findLanguage(image, entries, offsetToData) ||
        (offsetToData & subdirectoryBit))
        return false;

    if (!holds(tree, offsetToData, dataEntrySize)) return false;
    const std::uint64_t dataEntry = tree.start + offsetToData;
    return read32(image, dataEntry, 0, dataRva) && read32(image, dataEntry, 4, dataSize);
}

// --- The block ----------------------------------------------------------

// wLength, wValueLength and wType.
constexpr std::uint64_t blockHeaderSize = 6;

bool readVersionBlock(Image& image, std::vector<unsigned char>& block) {
    Headers headers{};
    std::uint32_t dataRva = 0, dataSize = 0;
    if (!readHeaders(image, headers) || !findVersionData(image, headers, dataRva, dataSize)) return false;

    Extent data{};
    std::uint32_t wLength = 0;
    if (!mapRva(image, headers, dataRva, data) || !holds(data, 0, blockHeaderSize)) return false;
    if (!read16(image, data.start, 0, wLength)) return false;
    // The block holds at least its header and fits its container, whose Size
    // so covers the header too; wLength is 16-bit: never over 64 KiB.
    if (wLength < blockHeaderSize || wLength > dataSize || !holds(data, 0, wLength)) return false;

    block.resize(wLength);
    for (std::uint32_t i = 0; i < wLength; ++i) {
        std::uint32_t byte = 0;
        if (!readValue(image, data.start, i, 1, byte)) return false;
        block[i] = static_cast<unsigned char>(byte);
    }
    // The key and the value's place are the root query's own checks.
    void* value = nullptr;
    unsigned length = 0;
    return findRootValue(block.data(), block.size(), &value, &length);
}

}  // namespace

bool readVersionBlockFromFile(int fd, std::vector<unsigned char>& block, std::uint64_t* bytesRead) {
    block.clear();
    struct stat status {};
    if (fd < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0) return false;
    Image image{};
    image.fd = fd;
    image.size = static_cast<std::uint64_t>(status.st_size);
    image.bytesRead = bytesRead;
    if (readVersionBlock(image, block)) return true;
    block.clear();
    return false;
}

bool readVersionBlockFromMemory(const unsigned char* data, std::size_t size, std::vector<unsigned char>& block) {
    block.clear();
    if (!data || size == 0) return false;
    Image image{};
    image.memory = data;
    image.fd = -1;
    image.size = size;
    if (readVersionBlock(image, block)) return true;
    block.clear();
    return false;
}

bool findRootValue(const void* block, std::size_t blockSize, void** value, unsigned* length) {
    // "VS_VERSION_INFO" and its terminator, in UTF-16, after the three WORDs.
    static constexpr char16_t key[] = u"VS_VERSION_INFO";
    constexpr std::uint64_t keyOffset = 6;
    constexpr std::uint64_t keyEnd = keyOffset + sizeof key;
    constexpr std::uint64_t valueOffset = (keyEnd + 3) & ~std::uint64_t{3};

    if (!block || !value || !length) return false;
    Image image{};
    image.memory = static_cast<const unsigned char*>(block);
    image.fd = -1;
    image.size = blockSize;
    // The block is its own wLength long, and no longer than its buffer.
    std::uint32_t wLength = 0, wValueLength = 0;
    if (!read16(image, 0, 0, wLength) || !read16(image, 0, 2, wValueLength)) return false;
    image.size = std::min<std::uint64_t>(wLength, blockSize);
    if (image.size < keyEnd) return false;
    for (std::size_t i = 0; i < std::size(key); ++i) {
        std::uint32_t unit = 0;
        if (!read16(image, keyOffset, 2 * i, unit) || unit != key[i]) return false;
    }
    if (valueOffset > image.size || wValueLength > image.size - valueOffset) return false;
    *value = const_cast<unsigned char*>(image.memory + valueOffset);
    *length = wValueLength;
    return true;
}

}  // namespace winsvc

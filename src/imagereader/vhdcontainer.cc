// Reads a dynamic VHD as Microsoft's published VHD image format (version
// 1.0) lays it out and as qemu-img, Hyper-V and VirtualBox write it.
//
// The image is untrusted. Every byte comes through readBytes, which reads a
// range only when it lies inside the image, with the offset widened to 64
// bits and checked before anything is added to it; every value taken from
// what it read comes through fieldAt, bounded by the bytes that were read.
// The table's length is capped before it sizes the table, and the disk's
// size must lie within what the table covers.
#include "vhdcontainer.h"

#include <algorithm>
#include <cstring>

#include "blockwalk.h"
#include "boundedread.h"

namespace winsvc {

namespace {

using Bytes = std::vector<unsigned char>;

// The footer's fields.
constexpr std::size_t dataOffsetAt = 16, currentSizeAt = 48, diskTypeAt = 60, footerChecksumAt = 64,
                      identifierAt = 68;
// The dynamic header's.
constexpr std::size_t dynamicHeaderSize = 1024;
constexpr std::size_t tableOffsetAt = 16, tableEntriesAt = 28, blockSizeAt = 32, headerChecksumAt = 36,
                      parentIdentifierAt = 40;

constexpr std::uint32_t unusedBlock = 0xFFFFFFFF;
constexpr std::uint64_t sector = 512;
constexpr std::uint32_t smallestBlock = 512, largestBlock = std::uint32_t{256} << 20;

// The one way the image is read: `length` bytes at base + offset. False,
// with nothing asked of the callback, when they are not all in the file;
// false too when the callback fails or gives less.
bool readBytes(const VhdImage& image, std::uint64_t base, std::uint64_t offset, std::size_t length, void* into) {
    return readWithin(image.read, image.file, image.fileSize, base, offset, length, into);
}

// The big-endian value of `width` bytes (at most 8) at `offset` of what
// was read; 0 for bytes outside it.
std::uint64_t fieldAt(const Bytes& bytes, std::size_t offset, unsigned width) {
    if (offset > bytes.size() || width > bytes.size() - offset || width > 8) return 0;
    std::uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) value = value << 8 | bytes[offset + i];
    return value;
}

std::uint32_t field32(const Bytes& bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(fieldAt(bytes, offset, 4));
}

// The footer's and the dynamic header's checksum: the complement of the
// sum of their bytes, the checksum's own four left out.
bool checksumHolds(const Bytes& bytes, std::size_t checksumAt) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i < checksumAt || i >= checksumAt + 4) sum += bytes[i];
    }
    return ~sum == field32(bytes, checksumAt);
}

bool isPowerOfTwo(std::uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

// Whether the bitmap bit of the block's sector `n` is set, of the bitmap's
// bytes read from the one of sector `first`: each byte's most significant
// bit is its first sector's.
bool sectorBitSet(const unsigned char* bitmap, std::uint64_t first, std::uint64_t n) {
    return (bitmap[n / 8 - first / 8] >> (7 - n % 8) & 1) != 0;
}

// The `length` bytes at the disk's `offset` that the image does not hold:
// its parent's, zeros past the parent's end; zeros with no parent. False
// when the parent's read fails.
bool readUnheld(const VhdImage& image, std::uint64_t offset, unsigned char* into, std::size_t length) {
    std::size_t done = 0;
    if (image.parent != nullptr) {
        const long long n = readVhd(*image.parent, offset, into, length);
        if (n < 0) return false;
        done = static_cast<std::size_t>(n);
    }
    std::memset(into + done, 0, length - done);
    return true;
}

// The footer at `at`, when its cookie and checksum hold.
bool footerAt(const VhdImage& image, std::uint64_t at, Bytes& footer) {
    footer.assign(vhdFooterSize, 0);
    return readBytes(image, at, 0, footer.size(), footer.data()) &&
           std::memcmp(footer.data(), "conectix", 8) == 0 && checksumHolds(footer, footerChecksumAt);
}

// The trailing footer, or the copy a dynamic or differencing disk keeps at
// its start where the trailing one is spoilt; its offset into `at`.
bool readFooter(const VhdImage& image, Bytes& footer, std::uint64_t& at) {
    if (image.fileSize < vhdFooterSize) return false;
    at = image.fileSize - vhdFooterSize;
    if (footerAt(image, at, footer)) return true;
    at = 0;
    if (!footerAt(image, at, footer)) return false;
    const std::uint32_t type = field32(footer, diskTypeAt);
    return type == vhdDynamicDisk || type == vhdDifferencingDisk;
}

}  // namespace

std::uint32_t vhdDiskType(FileReader read, void* file, std::uint64_t fileSize) {
    VhdImage image;
    image.read = read;
    image.file = file;
    image.fileSize = fileSize;
    Bytes footer;
    std::uint64_t at = 0;
    return readFooter(image, footer, at) ? field32(footer, diskTypeAt) : 0;
}

bool openVhd(FileReader read, void* file, std::uint64_t fileSize, VhdImage& image, std::string& why) {
    image = VhdImage{};
    image.read = read;
    image.file = file;
    image.fileSize = fileSize;
    Bytes footer;
    std::uint64_t footerOffset = 0;
    if (!readFooter(image, footer, footerOffset)) {
        why = "no VHD footer whose checksum holds";
        return false;
    }
    const std::uint32_t type = field32(footer, diskTypeAt);
    if (type != vhdDynamicDisk && type != vhdDifferencingDisk) {
        why = "a VHD of a disk type other than dynamic or differencing";
        return false;
    }
    const std::uint64_t diskSize = fieldAt(footer, currentSizeAt, 8);
    if (diskSize == 0 || diskSize > vhdDiskLimit) {
        why = "a VHD disk size out of range";
        return false;
    }
    Bytes header(dynamicHeaderSize);
    if (!readBytes(image, fieldAt(footer, dataOffsetAt, 8), 0, header.size(), header.data()) ||
        std::memcmp(header.data(), "cxsparse", 8) != 0 || !checksumHolds(header, headerChecksumAt)) {
        why = "no VHD dynamic header whose checksum holds";
        return false;
    }
    const std::uint64_t tableOffset = fieldAt(header, tableOffsetAt, 8);
    const std::uint32_t entries = field32(header, tableEntriesAt);
    const std::uint32_t blockSize = field32(header, blockSizeAt);
    if (!isPowerOfTwo(blockSize) || blockSize < smallestBlock || blockSize > largestBlock) {
        why = "a VHD block size out of range";
        return false;
    }
    if (entries == 0 || entries > vhdBlockLimit) {
        why = "a VHD block table length out of range";
        return false;
    }
    // The table may hold more entries than the disk has blocks (a disk made
    // to grow); only those of the disk's blocks are read.
    const std::uint64_t blocks = diskSize / blockSize + (diskSize % blockSize != 0 ? 1 : 0);
    if (blocks > entries) {
        why = "a VHD disk size that its block table does not cover";
        return false;
    }
    std::vector<std::uint32_t> table(static_cast<std::size_t>(blocks));
    if (!readBytes(image, tableOffset, 0, table.size() * 4, table.data())) {
        why = "a VHD block table past the image's end";
        return false;
    }
    // Stored big-endian; turned to the host's order once.
    for (std::uint32_t& entry : table) {
        unsigned char bytes[4];
        std::memcpy(bytes, &entry, sizeof bytes);
        entry = std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 |
                std::uint32_t{bytes[3]};
    }
    // One bit a sector, rounded up to a whole byte, then to whole sectors.
    const std::uint64_t bitmapBytes = (blockSize / sector + 7) / 8;
    image.bitmapSize = static_cast<std::uint32_t>((bitmapBytes + sector - 1) / sector * sector);
    image.footerOffset = footerOffset;
    image.diskSize = diskSize;
    image.blockSize = blockSize;
    image.blockTable = std::move(table);
    image.diskType = type;
    std::memcpy(image.identifier.data(), footer.data() + identifierAt, image.identifier.size());
    if (type == vhdDifferencingDisk)
        std::memcpy(image.parentIdentifier.data(), header.data() + parentIdentifierAt, image.parentIdentifier.size());
    return true;
}

void vhdFileSpans(const VhdImage& image, std::uint64_t offset, std::uint64_t length, FileSpanVisitor visit,
                  void* context) {
    std::uint64_t walked = 0;
    walkBlocks(image.diskSize, image.blockSize, offset, length, walked,
               [&](std::uint64_t block, std::uint64_t within, std::uint64_t, std::uint64_t count) {
                   const std::uint32_t entry = block < image.blockTable.size()
                                                   ? image.blockTable[static_cast<std::size_t>(block)]
                                                   : unusedBlock;
                   if (entry == unusedBlock) return true;
                   // A sector number of 32 bits times 512, plus a block of at
                   // most 256 MiB: far inside 64 bits.
                   const std::uint64_t blockStart = std::uint64_t{entry} * sector;
                   visit(context, blockStart, image.bitmapSize);
                   visit(context, blockStart + image.bitmapSize + within, count);
                   return true;
               });
}

long long readVhd(const VhdImage& image, std::uint64_t offset, void* buffer, std::size_t length) {
    if (offset >= image.diskSize) return 0;
    length = static_cast<std::size_t>(std::min<std::uint64_t>(length, image.diskSize - offset));
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < length) {
        const std::uint64_t at = offset + done;
        const std::uint64_t block = at / image.blockSize;
        const std::uint64_t within = at % image.blockSize;
        // A piece of one block, of at most the sectors 512 bytes of its
        // bitmap describe.
        constexpr std::uint64_t pieceLimit = std::uint64_t{512} * 8 * sector;
        const std::uint64_t pieceEnd = std::min<std::uint64_t>({image.blockSize, within + (length - done),
                                                                (within / pieceLimit + 1) * pieceLimit});
        const std::size_t count = static_cast<std::size_t>(pieceEnd - within);
        const std::uint32_t entry =
            block < image.blockTable.size() ? image.blockTable[static_cast<std::size_t>(block)] : unusedBlock;
        if (entry == unusedBlock) {
            if (!readUnheld(image, at, out + done, count)) return -1;
            done += count;
            continue;
        }
        const std::uint64_t blockStart = std::uint64_t{entry} * sector;
        const std::uint64_t first = within / sector, last = (pieceEnd - 1) / sector;
        unsigned char bitmap[512];
        const std::size_t bitmapLength = static_cast<std::size_t>(last / 8 - first / 8 + 1);
        if (!readBytes(image, blockStart, first / 8, bitmapLength, bitmap)) return -1;
        // Each run of sectors whose bits agree: read when set, zeros when clear.
        std::uint64_t runStart = within;
        for (std::uint64_t s = first; s <= last; ++s) {
            const bool set = sectorBitSet(bitmap, first, s);
            if (s < last && sectorBitSet(bitmap, first, s + 1) == set) continue;
            const std::uint64_t runEnd = std::min(pieceEnd, (s + 1) * sector);
            const std::size_t runLength = static_cast<std::size_t>(runEnd - runStart);
            unsigned char* into = out + done + static_cast<std::size_t>(runStart - within);
            if (!set) {
                if (!readUnheld(image, block * image.blockSize + runStart, into, runLength)) return -1;
            } else if (!readBytes(image, blockStart, image.bitmapSize + runStart, runLength, into)) {
                return -1;
            }
            runStart = runEnd;
        }
        done += count;
    }
    return static_cast<long long>(done);
}

}  // namespace winsvc

// Reads a VDI image as VirtualBox lays it out (version 1.1 of its header)
// and as qemu-img writes it.
//
// The image is untrusted. Every byte comes through readBytes, which reads a
// range only when it lies inside the image, with the offset widened to 64
// bits and checked before anything is added to it; every value taken from
// what it read comes through fieldAt, bounded by the bytes that were read.
// The block count is capped before it sizes the map, and the disk's size
// must agree with it.
#include "vdicontainer.h"

#include <algorithm>
#include <cstring>

#include "blockwalk.h"
#include "boundedread.h"

namespace winsvc {

namespace {

using Bytes = std::vector<unsigned char>;

// The header's fields, as offsets from the start of the file.
constexpr std::size_t versionAt = 0x44, headerSizeAt = 0x48, typeAt = 0x4C, blocksOffsetAt = 0x154,
                      dataOffsetAt = 0x158, diskSizeAt = 0x170, blockSizeAt = 0x178, blockExtraAt = 0x17C,
                      blockCountAt = 0x180;
constexpr std::size_t headerEnd = 0x1C8;          // through the parent's UUID: what version 1.1 always holds
constexpr std::uint32_t version11 = 0x00010001;
constexpr std::uint32_t dynamicImage = 1, fixedImage = 2;
constexpr std::uint32_t freeBlock = 0xFFFFFFFF, zeroBlock = 0xFFFFFFFE;

// The one way the image is read: `length` bytes at base + offset. False,
// with nothing asked of the callback, when they are not all in the file;
// false too when the callback fails or gives less.
bool readBytes(const VdiImage& image, std::uint64_t base, std::uint64_t offset, std::size_t length, void* into) {
    return readWithin(image.read, image.file, image.fileSize, base, offset, length, into);
}

// The little-endian value of `width` bytes (at most 8) at `offset` of what
// was read; 0 for bytes outside it.
std::uint64_t fieldAt(const Bytes& bytes, std::size_t offset, unsigned width) {
    if (offset > bytes.size() || width > bytes.size() - offset || width > 8) return 0;
    std::uint64_t value = 0;
    for (unsigned i = width; i-- > 0;) value = value << 8 | bytes[offset + i];
    return value;
}

std::uint32_t field32(const Bytes& bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(fieldAt(bytes, offset, 4));
}

bool isPowerOfTwo(std::uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

}  // namespace

bool openVdi(FileReader read, void* file, std::uint64_t fileSize, VdiImage& image, std::string& why) {
    image = VdiImage{};
    image.read = read;
    image.file = file;
    image.fileSize = fileSize;
    Bytes header(headerEnd);
    if (!readBytes(image, 0, 0, header.size(), header.data()) ||
        field32(header, vdiSignatureOffset) != vdiSignature) {
        why = "no VDI header";
        return false;
    }
    if (field32(header, versionAt) != version11 || field32(header, headerSizeAt) < headerEnd - headerSizeAt) {
        why = "a VDI header of a version other than 1.1";
        return false;
    }
    const std::uint32_t type = field32(header, typeAt);
    if (type != dynamicImage && type != fixedImage) {
        why = type == 3 || type == 4 ? "a VDI differencing or undo image, whose parent is not read"
                                     : "a VDI image of an unknown type";
        return false;
    }
    const std::uint64_t blocksOffset = field32(header, blocksOffsetAt);
    const std::uint64_t dataOffset = field32(header, dataOffsetAt);
    const std::uint64_t diskSize = fieldAt(header, diskSizeAt, 8);
    const std::uint32_t blockSize = field32(header, blockSizeAt);
    const std::uint32_t blockExtra = field32(header, blockExtraAt);
    const std::uint32_t blocks = field32(header, blockCountAt);
    if (!isPowerOfTwo(blockSize) || blockSize < 512 || blockSize > (std::uint32_t{64} << 20) ||
        blockExtra > blockSize) {
        why = "a VDI block size out of range";
        return false;
    }
    if (blocks == 0 || blocks > vdiBlockLimit) {
        why = "a VDI block count out of range";
        return false;
    }
    // The disk's blocks are those it needs, no more: its size rounded up.
    const std::uint64_t blocksNeeded = diskSize / blockSize + (diskSize % blockSize != 0 ? 1 : 0);
    if (blocksNeeded != blocks) {
        why = "a VDI disk size that its block count does not hold";
        return false;
    }
    image.blockMap.assign(blocks, freeBlock);
    if (!readBytes(image, blocksOffset, 0, std::size_t{blocks} * 4, image.blockMap.data())) {
        why = "a VDI block map past the image's end";
        image.blockMap.clear();
        return false;
    }
    if (dataOffset > fileSize) {
        why = "VDI data past the image's end";
        image.blockMap.clear();
        return false;
    }
    // Stored little-endian; turned to the host's order once.
    for (std::uint32_t& entry : image.blockMap) {
        unsigned char bytes[4];
        std::memcpy(bytes, &entry, sizeof bytes);
        entry = std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
                std::uint32_t{bytes[3]} << 24;
    }
    image.diskSize = diskSize;
    image.blockSize = blockSize;
    image.blockExtra = blockExtra;
    image.dataOffset = dataOffset;
    return true;
}

namespace {

std::uint32_t entryOf(const VdiImage& image, std::uint64_t block) {
    return block < image.blockMap.size() ? image.blockMap[static_cast<std::size_t>(block)] : freeBlock;
}

// Where, after the image's first block, the data of the image's `entry`th
// block lies, at `within`. An image holds no more blocks than its disk has:
// an entry below that (at most 2^24) times a stride of at most 128 MiB stays
// far inside 64 bits.
std::uint64_t placeOf(const VdiImage& image, std::uint32_t entry, std::uint64_t within) {
    return std::uint64_t{entry} * (std::uint64_t{image.blockSize} + image.blockExtra) + image.blockExtra + within;
}

}  // namespace

void vdiFileSpans(const VdiImage& image, std::uint64_t offset, std::uint64_t length, FileSpanVisitor visit,
                  void* context) {
    std::uint64_t walked = 0;
    walkBlocks(image.diskSize, image.blockSize, offset, length, walked,
               [&](std::uint64_t block, std::uint64_t within, std::uint64_t, std::uint64_t count) {
                   // As readVdi places a block; a sum past the file is the fetcher's to refuse.
                   const std::uint32_t entry = entryOf(image, block);
                   if (entry != freeBlock && entry != zeroBlock && entry < image.blockMap.size())
                       visit(context, image.dataOffset + placeOf(image, entry, within), count);
                   return true;
               });
}

long long readVdi(const VdiImage& image, std::uint64_t offset, void* buffer, std::size_t length) {
    auto* out = static_cast<unsigned char*>(buffer);
    std::uint64_t walked = 0;
    const bool read = walkBlocks(
        image.diskSize, image.blockSize, offset, length, walked,
        [&](std::uint64_t block, std::uint64_t within, std::uint64_t done, std::uint64_t count) {
            const std::uint32_t entry = entryOf(image, block);
            const auto at = static_cast<std::size_t>(done), size = static_cast<std::size_t>(count);
            if (entry == freeBlock || entry == zeroBlock) {
                std::memset(out + at, 0, size);
                return true;
            }
            // readBytes checks the sum.
            return entry < image.blockMap.size() &&
                   readBytes(image, image.dataOffset, placeOf(image, entry, within), size, out + at);
        });
    return read ? static_cast<long long>(walked) : -1;
}

}  // namespace winsvc

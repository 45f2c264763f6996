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

void vdiFileSpans(const VdiImage& image, std::uint64_t offset, std::uint64_t length, FileSpanVisitor visit,
                  void* context) {
    if (offset >= image.diskSize || image.blockSize == 0) return;
    length = std::min(length, image.diskSize - offset);
    for (std::uint64_t done = 0; done < length;) {
        const std::uint64_t at = offset + done;
        const std::uint64_t block = at / image.blockSize;
        const std::uint64_t within = at % image.blockSize;
        const std::uint64_t count = std::min<std::uint64_t>(length - done, image.blockSize - within);
        const std::uint32_t entry = block < image.blockMap.size() ? image.blockMap[static_cast<std::size_t>(block)] : freeBlock;
        // As readVdi places a block; a sum past the file is the fetcher's to refuse.
        if (entry != freeBlock && entry != zeroBlock && entry < image.blockMap.size())
            visit(context, image.dataOffset + std::uint64_t{entry} * (std::uint64_t{image.blockSize} + image.blockExtra) +
                               image.blockExtra + within,
                  count);
        done += count;
    }
}

long long readVdi(const VdiImage& image, std::uint64_t offset, void* buffer, std::size_t length) {
    if (offset >= image.diskSize) return 0;
    length = static_cast<std::size_t>(std::min<std::uint64_t>(length, image.diskSize - offset));
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < length) {
        const std::uint64_t at = offset + done;
        const std::uint64_t block = at / image.blockSize;
        const std::uint64_t within = at % image.blockSize;
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, image.blockSize - within));
        const std::uint32_t entry = block < image.blockMap.size() ? image.blockMap[static_cast<std::size_t>(block)] : freeBlock;
        if (entry == freeBlock || entry == zeroBlock) {
            std::memset(out + done, 0, count);
        } else {
            // An image holds no more blocks than its disk has. An index below
            // that (at most 2^24) times a stride of at most 128 MiB stays far
            // inside 64 bits; readBytes checks the sum.
            if (entry >= image.blockMap.size()) return -1;
            const std::uint64_t place =
                std::uint64_t{entry} * (std::uint64_t{image.blockSize} + image.blockExtra) + image.blockExtra + within;
            if (!readBytes(image, image.dataOffset, place, count, out + done)) return -1;
        }
        done += count;
    }
    return static_cast<long long>(done);
}

}  // namespace winsvc

// libFuzzer target: the dynamic and differencing VHD reader over arbitrary
// images.
//
// An input is an 8-byte header and a body. The header's first byte says,
// in its lowest bit, whether the body's last 512 bytes are the file's last
// (the trailing footer); the next seven are a gap, in bytes, little-endian.
// The image file is the body (less those 512 bytes, when they end it), then
// the gap of zeros, then those 512 bytes: a large image whose footers,
// dynamic header and block table come from the input. Where the image
// opens, the target reads the disk's first and last bytes, across the
// first block's end and at offsets the input's last bytes give; a
// differencing disk is read through the same image opened as its parent.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "imagereader/vhdcontainer.h"

namespace {

// Ends the run with a crash report when a property does not hold.
void require(bool holds) {
    if (!holds) __builtin_trap();
}

struct SparseFile {
    const std::uint8_t* head;
    std::size_t headSize;
    const std::uint8_t* tail;  // the file's last tailSize bytes
    std::size_t tailSize;
    std::uint64_t size;
    std::uint64_t bytesRead;
};

// The bytes of [from, to) that lie in [start, start + count) of `bytes`, copied to their place.
void copyPart(std::uint8_t* out, std::uint64_t from, std::uint64_t to, const std::uint8_t* bytes, std::uint64_t start,
              std::size_t count) {
    const std::uint64_t begin = std::max(from, start), end = std::min(to, start + count);
    if (begin < end) std::memcpy(out + (begin - from), bytes + (begin - start), static_cast<std::size_t>(end - begin));
}

long long readSparseFile(void* context, std::uint64_t offset, void* buffer, std::size_t length) {
    auto& file = *static_cast<SparseFile*>(context);
    // The reader never asks for a byte past the file's end.
    require(offset <= file.size && length <= file.size - offset);
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    std::memset(bytes, 0, length);
    copyPart(bytes, offset, offset + length, file.head, 0, file.headSize);
    copyPart(bytes, offset, offset + length, file.tail, file.size - file.tailSize, file.tailSize);
    file.bytesRead += length;
    return static_cast<long long>(length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t headerSize = 8;
    if (size < headerSize) return 0;
    std::uint64_t gap = 0;
    for (std::size_t i = headerSize; i-- > 1;) gap = gap << 8 | data[i];
    gap &= (std::uint64_t{1} << 40) - 1;  // a file of at most 1 TiB
    const std::size_t body = size - headerSize;
    const std::size_t tail = (data[0] & 1) != 0 ? std::min<std::size_t>(body, winsvc::vhdFooterSize) : 0;
    SparseFile file{data + headerSize, body - tail, data + size - tail, tail, body + gap, 0};

    const std::uint32_t type = winsvc::vhdDiskType(readSparseFile, &file, file.size);
    file.bytesRead = 0;
    winsvc::VhdImage image;
    std::string why;
    if (!winsvc::openVhd(readSparseFile, &file, file.size, image, why)) {
        require(!why.empty());
        return 0;
    }
    require(type == image.diskType);
    winsvc::VhdImage parent;
    if (image.diskType == winsvc::vhdDifferencingDisk) {
        require(winsvc::openVhd(readSparseFile, &file, file.size, parent, why));
        image.parent = &parent;
    }
    // What it read to open: two footers, the header and the table, at most
    // 2^24 entries.
    require(file.bytesRead <= 2 * (2 * 512 + 1024 + 4 * std::uint64_t{winsvc::vhdBlockLimit}));
    require(image.blockTable.size() <= winsvc::vhdBlockLimit && !image.blockTable.empty());
    require(image.blockSize >= 512 && (image.blockSize & (image.blockSize - 1)) == 0);
    require(image.bitmapSize % 512 == 0 && std::uint64_t{image.bitmapSize} * 8 * 512 >= image.blockSize);
    require(image.diskSize <= image.blockTable.size() * std::uint64_t{image.blockSize});
    require(image.diskSize > (image.blockTable.size() - 1) * std::uint64_t{image.blockSize});

    std::uint64_t offsets[] = {0, image.diskSize - 1, image.blockSize - 1, image.diskSize, 0};
    if (size >= headerSize + 8) {
        std::uint64_t chosen = 0;
        for (std::size_t i = size - 8; i < size; ++i) chosen = chosen << 8 | data[i];
        offsets[4] = chosen % (image.diskSize + 1);
    }
    static unsigned char buffer[3 * 4096];
    for (const std::uint64_t offset : offsets) {
        std::memset(buffer, 0xA5, sizeof buffer);
        const std::uint64_t before = file.bytesRead;
        const long long n = winsvc::readVhd(image, offset, buffer, sizeof buffer);
        const std::uint64_t expected = offset >= image.diskSize ? 0 : std::min<std::uint64_t>(sizeof buffer, image.diskSize - offset);
        // All asked for that the disk holds, or a failure; never more.
        require(n == -1 || static_cast<std::uint64_t>(n) == expected);
        // The bytes asked for, and the bitmap bytes of at most two blocks;
        // twice that through a parent.
        require(file.bytesRead - before <= 2 * (sizeof buffer + 2 * 512));
        // A block a dynamic disk's table leaves unused reads as zeros.
        const std::uint64_t block = offset / image.blockSize;
        if (n > 0 && image.parent == nullptr && image.blockTable[static_cast<std::size_t>(block)] == 0xFFFFFFFF)
            require(buffer[0] == 0);
    }
    return 0;
}

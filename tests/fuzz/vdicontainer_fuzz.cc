// libFuzzer target: the VDI reader over arbitrary images.
//
// An input is an 8-byte header and a body. The header's first byte is kept
// for later use; the next seven are a gap, in bytes, little-endian. The
// image file is the body, then the gap of zeros: a large image whose header
// and block map come from the input. Where the header opens, the target
// reads the disk's first and last bytes, across the first block's end and
// at offsets the input's last bytes give.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "imagereader/vdicontainer.h"

namespace {

// Ends the run with a crash report when a property does not hold.
void require(bool holds) {
    if (!holds) __builtin_trap();
}

struct SparseFile {
    const std::uint8_t* body;
    std::size_t bodySize;
    std::uint64_t size;
    std::uint64_t bytesRead;
};

long long readSparseFile(void* context, std::uint64_t offset, void* buffer, std::size_t length) {
    auto& file = *static_cast<SparseFile*>(context);
    // The reader never asks for a byte past the file's end.
    require(offset <= file.size && length <= file.size - offset);
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    std::memset(bytes, 0, length);
    if (offset < file.bodySize) {
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(offset + length, file.bodySize) - offset);
        std::memcpy(bytes, file.body + offset, count);
    }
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
    SparseFile file{data + headerSize, size - headerSize, size - headerSize + gap, 0};

    winsvc::VdiImage image;
    std::string why;
    if (!winsvc::openVdi(readSparseFile, &file, file.size, image, why)) {
        require(!why.empty());
        return 0;
    }
    // What it read to open: the header and the map, at most 2^24 entries.
    require(file.bytesRead <= 0x1C8 + 4 * std::uint64_t{winsvc::vdiBlockLimit});
    require(image.blockMap.size() <= winsvc::vdiBlockLimit && !image.blockMap.empty());
    require(image.diskSize <= image.blockMap.size() * std::uint64_t{image.blockSize});
    require(image.diskSize > (image.blockMap.size() - 1) * std::uint64_t{image.blockSize});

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
        const long long n = winsvc::readVdi(image, offset, buffer, sizeof buffer);
        const std::uint64_t expected = offset >= image.diskSize ? 0 : std::min<std::uint64_t>(sizeof buffer, image.diskSize - offset);
        // All asked for that the disk holds, or a failure; never more.
        require(n == -1 || static_cast<std::uint64_t>(n) == expected);
        require(file.bytesRead - before <= sizeof buffer);
    }
    return 0;
}

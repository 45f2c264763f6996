// Our own reader of VirtualBox's VDI disk images, fixed and dynamic, over a
// read-at callback: no library in Debian reads them. The image is a header,
// a block map (one 32-bit entry per block of the disk) and the blocks the
// map points at, in any order; a block the map marks free or zero reads as
// zeros. Differencing and undo images need a parent, which is not read.
//
// The image's bytes are untrusted: every read of them is bounded by the
// image's size, the block map's length and the disk's size are capped and
// checked against each other, and a block the map places past the image's
// end fails the read that reaches it, never another block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "boundedread.h"
#include "winsvc/peversion.h"

namespace winsvc {

// The signature at offset 0x40, after the header's line of text.
constexpr std::uint32_t vdiSignature = 0xBEDA107F;
constexpr std::uint64_t vdiSignatureOffset = 0x40;

// The most blocks a disk may have: 2^24 blocks of 1 MiB is 16 TiB, and its
// map 64 MiB of memory.
constexpr std::uint32_t vdiBlockLimit = std::uint32_t{1} << 24;

struct VdiImage {
    FileReader read = nullptr;  // the image file's bytes
    void* file = nullptr;
    std::uint64_t fileSize = 0;
    std::uint64_t diskSize = 0;     // the disk's bytes
    std::uint32_t blockSize = 0;    // a power of two
    std::uint32_t blockExtra = 0;   // bytes ahead of each block's data in the image
    std::uint64_t dataOffset = 0;   // where the first block of the image lies
    std::vector<std::uint32_t> blockMap;  // per block: its place among the image's blocks, or free or zero
};

// Reads the header and the block map of the VDI image read through `read`,
// `fileSize` bytes long. False, with `why` saying what is wrong, when it is
// no VDI of version 1.1, of a type that needs a parent, or inconsistent:
// sizes that do not agree, a map that does not fit in the image.
bool openVdi(FileReader read, void* file, std::uint64_t fileSize, VdiImage& image, std::string& why);

// The parts of the image that hold the disk's `length` bytes at `offset`,
// in the disk's order (free and zero blocks are held by none): what a read
// of them will read, for a source that can be asked for them ahead.
void vdiFileSpans(const VdiImage& image, std::uint64_t offset, std::uint64_t length, FileSpanVisitor visit,
                  void* context);

// Up to `length` bytes of the disk at `offset`: the count read (less only
// at the disk's end), 0 at or past the end, -1 when a block the map names
// cannot be read whole from the image.
long long readVdi(const VdiImage& image, std::uint64_t offset, void* buffer, std::size_t length);

}  // namespace winsvc

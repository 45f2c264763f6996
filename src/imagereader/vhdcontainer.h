// Our own reader of dynamic and differencing VHD images (Virtual PC's and
// Hyper-V's sparse forms, disk types 3 and 4), over a read-at callback.
// libvhdi reads them a sector at a time, and a run on one took four times
// as long as on the same disk raw; this reads each run of sectors that the
// bitmap marks alike at once. Fixed VHDs are left to libvhdi (vhdDiskType
// tells them apart).
//
// The image is a footer (its last 512 bytes, with a copy in its first 512),
// a dynamic header at the offset the footer gives, a block allocation table
// (one 32-bit sector number per block of the disk) and the blocks the table
// points at: each a sector bitmap, then the block's data. A block the table
// leaves unused, and a sector whose bitmap bit is clear, reads as zeros on
// a dynamic disk and as its parent's bytes on a differencing one. Every
// field is big-endian.
//
// The image's bytes are untrusted: every read of them is bounded by the
// image's size, the table's length and the disk's size are capped and
// checked against each other, and a block the table places past the
// image's end fails the read that reaches it, never another block.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "boundedread.h"
#include "winsvc/peversion.h"

namespace winsvc {

constexpr std::uint64_t vhdFooterSize = 512;
constexpr std::uint32_t vhdFixedDisk = 2, vhdDynamicDisk = 3, vhdDifferencingDisk = 4;

// The most blocks a disk may have: 2^24 blocks of the usual 2 MiB is 32
// TiB, and the table 64 MiB of memory.
constexpr std::uint32_t vhdBlockLimit = std::uint32_t{1} << 24;

// The largest disk read: the format's own limit is 2040 GiB.
constexpr std::uint64_t vhdDiskLimit = std::uint64_t{2} << 40;

using VhdIdentifier = std::array<unsigned char, 16>;

struct VhdImage {
    FileReader read = nullptr;  // the image file's bytes
    void* file = nullptr;
    std::uint64_t fileSize = 0;
    std::uint64_t footerOffset = 0;  // the footer read: the trailing one, or 0 for the copy
    std::uint64_t diskSize = 0;      // the disk's bytes
    std::uint32_t blockSize = 0;     // a power of two, 512 bytes at least
    std::uint32_t bitmapSize = 0;    // bytes of each block's sector bitmap, a whole number of sectors
    std::vector<std::uint32_t> blockTable;  // per block: its first sector in the image, or unused
    std::uint32_t diskType = 0;      // dynamic or differencing
    VhdIdentifier identifier{};      // the footer's unique ID
    VhdIdentifier parentIdentifier{};  // a differencing disk's: its parent's unique ID
    // A differencing disk's parent, set by the caller once it has checked
    // parentIdentifier; without one, what it leaves to its parent reads as zeros.
    const VhdImage* parent = nullptr;
};

// The disk type of the footer that openVhd would read: the trailing one
// where its cookie and checksum hold, else the copy at the start where
// they hold there; 0 when neither does.
std::uint32_t vhdDiskType(FileReader read, void* file, std::uint64_t fileSize);

// Reads the footer, the dynamic header and the block table of the dynamic
// or differencing VHD read through `read`, `fileSize` bytes long. False,
// with `why` saying what is wrong, when no footer's checksum holds, when it
// is of another disk type, or when it is inconsistent: a header whose cookie or checksum
// is wrong, a block size out of bounds, a disk its table does not cover, a
// table that does not fit in the image.
bool openVhd(FileReader read, void* file, std::uint64_t fileSize, VhdImage& image, std::string& why);

// Up to `length` bytes of the disk at `offset`: the count read (less only
// at the disk's end), 0 at or past the end, -1 when a block the table
// names cannot be read from the image, or the parent's bytes from it.
long long readVhd(const VhdImage& image, std::uint64_t offset, void* buffer, std::size_t length);

// The parts of the image that hold the disk's `length` bytes at `offset`,
// so far as this disk holds them itself, each block's bitmap then its
// data, in the disk's order: what a read of them will read (a parent's
// bytes aside), for a source that can be asked for them ahead.
void vhdFileSpans(const VhdImage& image, std::uint64_t offset, std::uint64_t length, FileSpanVisitor visit,
                  void* context);

}  // namespace winsvc

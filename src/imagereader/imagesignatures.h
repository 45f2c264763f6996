// The forms of disk, volume and file that the image reader does not read,
// told by their signatures, so that a user learns why an image gave no
// report: an encrypted or foreign volume, a disk whose volumes another
// layer assembles, or a file that is no disk at all. The reader finds them
// (in the image's first bytes, a volume's boot sector, a partition's type);
// the program says them (formDescription), in words of its own, so that
// nothing the reader sends is printed but for its one bounded text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "partitiontable.h"

namespace winsvc {

enum class ImageForm : std::uint32_t {
    unknown = 0,    // none of those below: no signature this knows
    bitlocker,      // "-FVE-FS-" at 3 of the boot sector
    refs,           // "ReFS" at 3
    dynamicDisk,    // MBR type 0x42, or a GPT's LDM metadata or data partition
    storageSpaces,  // a GPT's Storage Spaces partition
    luks,           // "LUKS\xBA\xBE" at 0
    iso9660,        // "CD001" at 0x8001
    ext,            // ext2/3/4: 0xEF53 at 0x438
    xfs,            // "XFSB" at 0
    vdi,            // VirtualBox: 0xBEDA107F at 0x40
    zip,
    gzip,
    xz,
    zstd,
    last = zstd,
};

// How many of a volume's or file's first bytes formOfBytes looks at: an ISO
// 9660 volume descriptor's signature lies at 0x8001.
constexpr std::size_t formProbeBytes = 0x8800;

// The form the first `size` bytes at `bytes` (a volume's or a file's, as
// many as formProbeBytes or as there are) say; unknown when none.
ImageForm formOfBytes(const unsigned char* bytes, std::size_t size);

// The form a partition's type says: a dynamic disk's or a Storage Spaces
// pool's; unknown for any other.
ImageForm formOfPartition(const Partition& partition);

// What the form is, and what to do instead, in a user's words, to follow
// "kestrane: IMAGE: ". Null for unknown, or for a number that is no form.
const char* formDescription(std::uint32_t form);

}  // namespace winsvc

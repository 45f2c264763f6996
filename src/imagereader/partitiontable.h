// Our own reader of a disk's partition table, MBR or GPT, over a read-at
// callback: the image source reads a disk image's partitions through it,
// the disk's bytes coming from whatever container library opened the image
// (the libraries at hand read GPT and MBR only from a file or device of
// their own). A disk with no table is reported as such: the whole disk is
// then the one volume.
//
// The disk's bytes are untrusted: every read is bounded by the disk's size,
// every count taken from a table is capped, and the reader never asks the
// callback for a byte past the disk's end.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "winsvc/peversion.h"

namespace winsvc {

enum class PartitionScheme {
    none,        // no partition table: a bare volume (an NTFS, exFAT or FAT boot sector) or unknown bytes
    mbr,         // an MBR, with any logical partitions of its first extended partition
    gpt,         // a GPT, from the primary header or, when that is bad, from the backup
    damagedGpt,  // a protective MBR whose GPT headers are both bad: no partitions
};

using PartitionTypeGuid = std::array<unsigned char, 16>;  // as stored: the first three fields little-endian

struct Partition {
    unsigned number;            // MBR: 1-4 primary, 5 on for logical; GPT: entry index + 1
    std::uint64_t offset;       // bytes from the disk's start
    std::uint64_t length;       // bytes, never 0; offset + length never past the disk's end
    unsigned char mbrType;      // the MBR entry's type byte (0x05, 0x0F, 0x85: an extended container); 0 in a GPT
    PartitionTypeGuid gptType;  // the GPT entry's type; all zero in an MBR
    bool clipped;               // the table has it run past the disk's end, and it was cut there
};

struct PartitionTable {
    PartitionScheme scheme = PartitionScheme::none;
    std::vector<Partition> partitions;  // in the table's order, numbers ascending
    bool fromBackupGpt = false;         // the primary GPT was bad and the backup at the last LBA was read
};

// Reads the partition table of the disk read through `read` (the bytes at an offset: the
// count read, 0 at the end, -1 on error), `diskSize` bytes long, whose logical sectors are
// `sectorSize` bytes (a power of two from 512 to 4096). Partitions of zero length, and those
// that start at or past the disk's end, are dropped; one that runs past the end is clipped.
// An extended partition is reported as the container it is, its logical partitions after
// the primary ones; a chain that loops, or holds more than 256 logical partitions, ends
// there. A GPT header is taken only with its signature, its own CRC32, its entry array's
// CRC32 and at most 1024 entries in at most 128 KiB. False when a read fails or returns less
// than asked, or the sector size is not one of those.
bool readPartitionTable(FileReader read, void* disk, std::uint64_t diskSize, std::uint32_t sectorSize,
                        PartitionTable& table);

// Whether an MBR type byte is that of an extended partition (CHS, LBA or Linux's).
bool isExtendedPartitionType(unsigned char mbrType);

// A type GUID as text, e.g. "C12A7328-F81F-11D2-BA4B-00A0C93EC93B" for the EFI system partition.
std::string formatGuid(const PartitionTypeGuid& guid);

}  // namespace winsvc

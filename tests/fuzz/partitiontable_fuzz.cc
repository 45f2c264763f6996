// libFuzzer target: the partition-table reader over arbitrary disks.
//
// An input is an 8-byte header and a body. The header's first byte picks
// the sector size (bit 0: 4096, else 512); the next seven are a gap, in
// bytes, little-endian. The disk is the body's first half, then the gap of
// zeros, then the body's second half: a large disk whose first and last
// sectors (the primary and the backup GPT) come from the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "imagereader/partitiontable.h"

namespace {

// Ends the run with a crash report when a property does not hold.
void require(bool holds) {
    if (!holds) __builtin_trap();
}

struct SparseDisk {
    const std::uint8_t* head;
    std::size_t headSize;
    const std::uint8_t* tail;
    std::size_t tailSize;
    std::uint64_t size;
    std::uint64_t bytesRead;
};

long long readSparseDisk(void* context, std::uint64_t offset, void* buffer, std::size_t length) {
    auto& disk = *static_cast<SparseDisk*>(context);
    // The reader never asks for a byte past the disk's end.
    require(offset <= disk.size && length <= disk.size - offset);
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    std::memset(bytes, 0, length);
    const std::uint64_t end = offset + length;
    if (offset < disk.headSize) {
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(end, disk.headSize) - offset);
        std::memcpy(bytes, disk.head + offset, count);
    }
    const std::uint64_t tailStart = disk.size - disk.tailSize;
    if (end > tailStart) {
        const std::uint64_t from = std::max(offset, tailStart);
        std::memcpy(bytes + (from - offset), disk.tail + (from - tailStart), static_cast<std::size_t>(end - from));
    }
    disk.bytesRead += length;
    return static_cast<long long>(length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t headerSize = 8;
    if (size < headerSize) return 0;
    const std::uint32_t sectorSize = (data[0] & 1) != 0 ? 4096 : 512;
    std::uint64_t gap = 0;
    for (std::size_t i = headerSize; i-- > 1;) gap = gap << 8 | data[i];
    const std::uint8_t* body = data + headerSize;
    const std::size_t bodySize = size - headerSize;
    const std::size_t headSize = bodySize / 2;
    SparseDisk disk{body, headSize, body + headSize, bodySize - headSize, bodySize + gap, 0};

    winsvc::PartitionTable table;
    // The disk's reads never fail, so neither does the reader.
    require(winsvc::readPartitionTable(readSparseDisk, &disk, disk.size, sectorSize, table));
    // What it reads is bounded: the first sector, two GPT headers and their
    // arrays of at most 128 KiB, or at most 256 extended boot records.
    require(disk.bytesRead <= 512 + 2 * (4096 + 128 * 1024) + 256 * 512);

    if (table.scheme == winsvc::PartitionScheme::none || table.scheme == winsvc::PartitionScheme::damagedGpt)
        require(table.partitions.empty());
    require(!table.fromBackupGpt || table.scheme == winsvc::PartitionScheme::gpt);
    unsigned previous = 0;
    for (const winsvc::Partition& partition : table.partitions) {
        // Inside the disk, not empty, numbered uniquely and ascending in table order.
        require(partition.length > 0 && partition.offset <= disk.size && partition.length <= disk.size - partition.offset);
        require(partition.number > previous);
        previous = partition.number;
        if (table.scheme == winsvc::PartitionScheme::mbr) {
            require(partition.number <= 4 + 256 && partition.mbrType != 0 && partition.gptType == winsvc::PartitionTypeGuid{});
        } else {
            require(partition.number <= 1024 && partition.mbrType == 0 && partition.gptType != winsvc::PartitionTypeGuid{});
        }
        require(partition.offset % sectorSize == 0);
    }
    return 0;
}

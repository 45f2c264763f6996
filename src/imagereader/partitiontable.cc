// Reads an MBR (with its chain of extended boot records) or a GPT, as the
// UEFI standard lays them out and as sfdisk writes them.
//
// The disk is untrusted. Every byte comes through readBytes, which reads a
// range only when it lies inside the disk, with the offset widened to 64
// bits before anything is added to it; every value taken from what it
// read comes through fieldAt, bounded by the bytes that were read. Counts
// and sizes from the disk are checked against a cap before they size a
// read, and sector numbers against the disk's size before they are
// multiplied into offsets.
#include "partitiontable.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace winsvc {

namespace {

using Bytes = std::vector<unsigned char>;

// --- Reading the disk ---------------------------------------------------

struct Disk {
    FileReader read;
    void* context;
    std::uint64_t size;
    std::uint64_t sectorSize;
};

enum class Read { done, outside, failed };

// The one way the disk is read: `length` bytes at base + offset into `bytes`.
// `outside` (nothing asked of the callback) when they are not all on the
// disk; `failed` when the callback fails or gives less than the disk holds.
Read readBytes(const Disk& disk, std::uint64_t base, std::uint64_t offset, std::size_t length, Bytes& bytes) {
    if (base > disk.size || offset > disk.size - base) return Read::outside;
    const std::uint64_t at = base + offset;
    if (length > disk.size - at) return Read::outside;
    bytes.assign(length, 0);
    std::size_t done = 0;
    while (done < length) {
        const long long n = disk.read(disk.context, at + done, bytes.data() + done, length - done);
        if (n <= 0 || static_cast<unsigned long long>(n) > length - done) return Read::failed;
        done += static_cast<std::size_t>(n);
    }
    return Read::done;
}

// The little-endian value of `width` bytes (at most 8) at `offset` in what
// was read. Bytes outside it read as zero, which every table here takes as
// "unused"; the callers ask only for fields inside the structures they read.
std::uint64_t fieldAt(const Bytes& bytes, std::size_t offset, unsigned width) {
    if (offset > bytes.size() || width > bytes.size() - offset || width > 8) return 0;
    std::uint64_t value = 0;
    for (unsigned i = width; i-- > 0;) value = value << 8 | bytes[offset + i];
    return value;
}

bool textAt(const Bytes& bytes, std::size_t offset, std::string_view text) {
    return offset <= bytes.size() && text.size() <= bytes.size() - offset &&
           std::memcmp(bytes.data() + offset, text.data(), text.size()) == 0;
}

// --- The partitions found -----------------------------------------------

// Adds the partition of `sectorCount` sectors from `startSector`: dropped when
// empty or when it starts at or past the disk's end, cut at the end when it
// runs past it.
void addPartition(PartitionTable& table, const Disk& disk, unsigned number, std::uint64_t startSector,
                  std::uint64_t sectorCount, unsigned char mbrType, const PartitionTypeGuid& gptType) {
    if (sectorCount == 0 || startSector > disk.size / disk.sectorSize) return;
    const std::uint64_t offset = startSector * disk.sectorSize;
    if (offset >= disk.size) return;
    const std::uint64_t available = disk.size - offset;
    const bool clipped = sectorCount > available / disk.sectorSize;
    const std::uint64_t length = clipped ? available : sectorCount * disk.sectorSize;
    table.partitions.push_back(Partition{number, offset, length, mbrType, gptType, clipped});
}

// --- MBR ----------------------------------------------------------------

constexpr std::size_t bootSectorSize = 512;
constexpr std::size_t mbrEntries = 446;
constexpr std::size_t mbrEntrySize = 16;
constexpr std::size_t bootSignature = 510;
constexpr unsigned char protectiveMbrType = 0xEE;
constexpr unsigned firstLogicalNumber = 5;
constexpr std::size_t maxLogicalPartitions = 256;

struct MbrEntry {
    unsigned char status;
    unsigned char type;
    std::uint64_t start;    // sectors, relative to what the table says
    std::uint64_t sectors;
};

MbrEntry mbrEntry(const Bytes& sector, std::size_t slot) {
    const std::size_t at = mbrEntries + slot * mbrEntrySize;
    return MbrEntry{static_cast<unsigned char>(fieldAt(sector, at, 1)), static_cast<unsigned char>(fieldAt(sector, at + 4, 1)),
                    fieldAt(sector, at + 8, 4), fieldAt(sector, at + 12, 4)};
}

bool hasBootSignature(const Bytes& sector) {
    return fieldAt(sector, bootSignature, 1) == 0x55 && fieldAt(sector, bootSignature + 1, 1) == 0xAA;
}

// Whether the first sector, which ends in 0x55AA, is an MBR rather than the
// boot sector of a bare volume: a file system's boot sector names itself
// (the OEM id of NTFS and exFAT, the type string of FAT), and its boot code,
// where an MBR keeps its entries, rarely gives four status bytes of 0 or 0x80.
bool isMbr(const Bytes& sector) {
    if (!hasBootSignature(sector)) return false;
    if (textAt(sector, 3, "NTFS    ") || textAt(sector, 3, "EXFAT   ")) return false;
    if (textAt(sector, 54, "FAT12   ") || textAt(sector, 54, "FAT16   ") || textAt(sector, 54, "FAT     ") ||
        textAt(sector, 82, "FAT32   "))
        return false;
    for (std::size_t slot = 0; slot < 4; ++slot) {
        const unsigned char status = mbrEntry(sector, slot).status;
        if (status != 0 && status != 0x80) return false;
    }
    return true;
}

// The logical partitions of the extended partition that starts at
// `extendedStart`: each extended boot record holds one, relative to itself,
// and the link to the next record, relative to the extended partition.
Read readLogicalPartitions(const Disk& disk, std::uint64_t extendedStart, PartitionTable& table) {
    const PartitionTypeGuid noGuid{};
    std::vector<std::uint64_t> visited;
    unsigned number = firstLogicalNumber;
    std::uint64_t record = extendedStart;
    Bytes sector;
    while (visited.size() < maxLogicalPartitions) {
        if (std::find(visited.begin(), visited.end(), record) != visited.end()) break;  // a loop
        visited.push_back(record);
        if (record > disk.size / disk.sectorSize) break;
        const Read result = readBytes(disk, record * disk.sectorSize, 0, bootSectorSize, sector);
        if (result == Read::failed) return result;
        if (result == Read::outside || !hasBootSignature(sector)) break;
        const MbrEntry logical = mbrEntry(sector, 0);
        if (logical.type != 0 && logical.sectors != 0 && !isExtendedPartitionType(logical.type)) {
            addPartition(table, disk, number, record + logical.start, logical.sectors, logical.type, noGuid);
            ++number;
        }
        const MbrEntry link = mbrEntry(sector, 1);
        if (!isExtendedPartitionType(link.type) || link.sectors == 0) break;
        record = extendedStart + link.start;
    }
    return Read::done;
}

// The four primary partitions, then the logical ones of the first extended.
Read readMbr(const Disk& disk, const Bytes& sector, PartitionTable& table) {
    table.scheme = PartitionScheme::mbr;
    const PartitionTypeGuid noGuid{};
    bool extendedFound = false;
    std::uint64_t extendedStart = 0;
    for (std::size_t slot = 0; slot < 4; ++slot) {
        const MbrEntry entry = mbrEntry(sector, slot);
        if (entry.type == 0) continue;
        addPartition(table, disk, static_cast<unsigned>(slot + 1), entry.start, entry.sectors, entry.type, noGuid);
        if (!extendedFound && isExtendedPartitionType(entry.type) && entry.sectors != 0) {
            extendedFound = true;
            extendedStart = entry.start;
        }
    }
    return extendedFound ? readLogicalPartitions(disk, extendedStart, table) : Read::done;
}

// --- GPT ----------------------------------------------------------------

constexpr std::uint64_t smallestGptHeader = 92;
constexpr std::uint64_t smallestGptEntry = 128;
constexpr std::uint64_t maxGptEntries = 1024;
constexpr std::uint64_t maxGptArrayBytes = std::uint64_t{128} * 1024;

constexpr std::array<std::uint32_t, 256> crc32Table = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t crc = i;
        for (int bit = 0; bit < 8; ++bit) crc = crc >> 1 ^ (0xEDB88320U & (0U - (crc & 1U)));
        table[i] = crc;
    }
    return table;
}();

// CRC-32 (IEEE 802.3, reflected), the one the GPT's fields hold.
std::uint32_t crc32(const Bytes& bytes, std::size_t length) {
    std::uint32_t crc = 0xFFFFFFFFU;
    for (std::size_t i = 0; i < length && i < bytes.size(); ++i) crc = crc >> 8 ^ crc32Table[(crc ^ bytes[i]) & 0xFFU];
    return ~crc;
}

// The GPT whose header is at `headerLba`: `outside` when the header or its
// entry array is not valid (or not on the disk), and then nothing is added.
Read readGpt(const Disk& disk, std::uint64_t headerLba, PartitionTable& table) {
    if (headerLba > disk.size / disk.sectorSize) return Read::outside;
    Bytes header;
    Read result = readBytes(disk, headerLba * disk.sectorSize, 0, static_cast<std::size_t>(disk.sectorSize), header);
    if (result != Read::done) return result;
    if (!textAt(header, 0, "EFI PART")) return Read::outside;
    const std::uint64_t headerSize = fieldAt(header, 12, 4);
    if (headerSize < smallestGptHeader || headerSize > disk.sectorSize) return Read::outside;
    const std::uint64_t headerCrc = fieldAt(header, 16, 4);
    Bytes zeroedCrc = header;
    std::fill_n(zeroedCrc.begin() + 16, 4, 0);
    if (crc32(zeroedCrc, static_cast<std::size_t>(headerSize)) != headerCrc) return Read::outside;
    if (fieldAt(header, 24, 8) != headerLba) return Read::outside;

    const std::uint64_t arrayLba = fieldAt(header, 72, 8);
    const std::uint64_t entryCount = fieldAt(header, 80, 4);
    const std::uint64_t entrySize = fieldAt(header, 84, 4);
    // 128 times a power of two, the sizes UEFI allows.
    if (entrySize < smallestGptEntry || (entrySize & (entrySize - 1)) != 0) return Read::outside;
    if (entryCount > maxGptEntries || entryCount * entrySize > maxGptArrayBytes) return Read::outside;
    if (arrayLba > disk.size / disk.sectorSize) return Read::outside;
    const auto arrayBytes = static_cast<std::size_t>(entryCount * entrySize);
    Bytes entries;
    result = readBytes(disk, arrayLba * disk.sectorSize, 0, arrayBytes, entries);
    if (result != Read::done) return result;
    if (crc32(entries, arrayBytes) != fieldAt(header, 88, 4)) return Read::outside;

    for (std::uint64_t index = 0; index < entryCount; ++index) {
        const auto at = static_cast<std::size_t>(index * entrySize);
        PartitionTypeGuid type{};
        std::copy_n(entries.begin() + static_cast<std::ptrdiff_t>(at), type.size(), type.begin());
        if (type == PartitionTypeGuid{}) continue;  // unused
        const std::uint64_t first = fieldAt(entries, at + 32, 8);
        const std::uint64_t last = fieldAt(entries, at + 40, 8);  // inclusive
        if (last < first) continue;
        const std::uint64_t sectors = last - first == UINT64_MAX ? UINT64_MAX : last - first + 1;
        addPartition(table, disk, static_cast<unsigned>(index + 1), first, sectors, 0, type);
    }
    return Read::done;
}

}  // namespace

bool isExtendedPartitionType(unsigned char mbrType) { return mbrType == 0x05 || mbrType == 0x0F || mbrType == 0x85; }

std::string formatGuid(const PartitionTypeGuid& guid) {
    // The first three fields are little-endian, the last two as stored.
    static constexpr std::array<std::size_t, 16> order{3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        const unsigned char byte = guid[order[i]];
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

bool readPartitionTable(FileReader read, void* disk, std::uint64_t diskSize, std::uint32_t sectorSize,
                        PartitionTable& table) {
    table = PartitionTable{};
    if (sectorSize < bootSectorSize || sectorSize > 4096 || (sectorSize & (sectorSize - 1)) != 0) return false;
    const Disk source{read, disk, diskSize, sectorSize};
    Bytes first;
    const Read result = readBytes(source, 0, 0, bootSectorSize, first);
    if (result == Read::failed) return false;
    if (result == Read::outside || !isMbr(first)) return true;  // no table

    bool protective = false;
    for (std::size_t slot = 0; slot < 4; ++slot) protective = protective || mbrEntry(first, slot).type == protectiveMbrType;
    Read found = Read::done;
    if (!protective) {
        found = readMbr(source, first, table);
    } else {
        table.scheme = PartitionScheme::gpt;
        found = readGpt(source, 1, table);
        // The backup header is at the disk's last sector (beyond the primary's).
        const std::uint64_t sectors = diskSize / sectorSize;
        if (found == Read::outside && sectors > 2) {
            found = readGpt(source, sectors - 1, table);
            table.fromBackupGpt = found == Read::done;
        }
        if (found == Read::outside) table.scheme = PartitionScheme::damagedGpt;
    }
    if (found == Read::failed) {
        table = PartitionTable{};
        return false;
    }
    return true;
}

}  // namespace winsvc

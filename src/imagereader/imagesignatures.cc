/*
 * Tells which unsupported format an image or partition has, and puts that into words for the user.
 * formOfBytes compares leading bytes with fixed signatures and formOfPartition compares a
 * partition's type; both give an ImageForm, with unknown when nothing matches. That value can
 * travel as a plain number to formDescription, which turns it into a sentence or null. The
 * functions share no state and can be called in any order.
 */
#include "imagesignatures.h"

#include <cstring>

namespace winsvc {

namespace {

// Whether `length` bytes at `offset` of the `size` at `bytes` are `magic`;
// false where they would lie past the end.
bool holdsAt(const unsigned char* bytes, std::size_t size, std::size_t offset, const char* magic,
             std::size_t length) {
    // The order of the tests matters: once offset <= size holds, size - offset cannot wrap. With
    // 512 bytes and offset 0x438 (1080) the first test ends it; with 1082 bytes and length 2, 2 <=
    // 2 holds and the last two bytes are compared.
    return offset <= size && length <= size - offset && std::memcmp(bytes + offset, magic, length) == 0;
}

// Takes the fields as a GUID is written and lays them out as on disk: 0x5808C8AA becomes AA C8 08
// 58, while a last field starting 0x85D2 stays 85 D2.
constexpr PartitionTypeGuid guidOf(std::uint32_t a, std::uint16_t b, std::uint16_t c, std::uint64_t d) {
    // As a GPT stores it: the first three fields little-endian, the last eight bytes as written.
    return {static_cast<unsigned char>(a), static_cast<unsigned char>(a >> 8), static_cast<unsigned char>(a >> 16),
            static_cast<unsigned char>(a >> 24), static_cast<unsigned char>(b), static_cast<unsigned char>(b >> 8),
            static_cast<unsigned char>(c), static_cast<unsigned char>(c >> 8), static_cast<unsigned char>(d >> 56),
            static_cast<unsigned char>(d >> 48), static_cast<unsigned char>(d >> 40),
            static_cast<unsigned char>(d >> 32), static_cast<unsigned char>(d >> 24),
            static_cast<unsigned char>(d >> 16), static_cast<unsigned char>(d >> 8), static_cast<unsigned char>(d)};
}

constexpr PartitionTypeGuid ldmMetadata = guidOf(0x5808C8AA, 0x7E8F, 0x42E0, 0x85D2E1E90434CFB3);
constexpr PartitionTypeGuid ldmData = guidOf(0xAF9B60A0, 0x1431, 0x4F62, 0xBC683311714A69AD);
constexpr PartitionTypeGuid storageSpaces = guidOf(0xE75CAF8F, 0xF680, 0x4CEE, 0xAFA3B001E56EFC2D);

}  // namespace

// The first match wins, so the order decides for bytes that carry two signatures. Input too short
// for a signature just fails that test, so a lone boot sector can be passed, but the ext and ISO
// 9660 tests then cannot match.
ImageForm formOfBytes(const unsigned char* bytes, std::size_t size) {
    if (bytes == nullptr) return ImageForm::unknown;
    if (holdsAt(bytes, size, 3, "-FVE-FS-", 8)) return ImageForm::bitlocker;
    if (holdsAt(bytes, size, 3, "ReFS", 4)) return ImageForm::refs;
    if (holdsAt(bytes, size, 0, "LUKS\xBA\xBE", 6)) return ImageForm::luks;
    if (holdsAt(bytes, size, 0, "XFSB", 4)) return ImageForm::xfs;
    if (holdsAt(bytes, size, 0x40, "\x7F\x10\xDA\xBE", 4)) return ImageForm::vdi;
    if (holdsAt(bytes, size, 0, "PK\x03\x04", 4)) return ImageForm::zip;
    if (holdsAt(bytes, size, 0, "\x1F\x8B", 2)) return ImageForm::gzip;
    // The literal is split because "\xFD7" would read the 7 as another hex digit. The length of 6
    // counts the zero byte, which a string comparison would stop at.
    if (holdsAt(bytes, size, 0, "\xFD" "7zXZ\0", 6)) return ImageForm::xz;
    if (holdsAt(bytes, size, 0, "\x28\xB5\x2F\xFD", 4)) return ImageForm::zstd;
    if (holdsAt(bytes, size, 0x438, "\x53\xEF", 2)) return ImageForm::ext;
    // Needs 0x8001 + 5 = 32774 bytes, which formProbeBytes (34816) covers.
    if (holdsAt(bytes, size, 0x8001, "CD001", 5)) return ImageForm::iso9660;
    return ImageForm::unknown;
}

ImageForm formOfPartition(const Partition& partition) {
    if (partition.mbrType == 0x42) return ImageForm::dynamicDisk;
    if (partition.gptType == ldmMetadata || partition.gptType == ldmData) return ImageForm::dynamicDisk;
    if (partition.gptType == storageSpaces) return ImageForm::storageSpaces;
    return ImageForm::unknown;
}

// Takes a number, not an ImageForm, so any value may be passed: the enum's underlying type is
// fixed, so the cast is defined even for a number that names no form. The strings are literals,
// which the caller must not free.
const char* formDescription(std::uint32_t form) {
    switch (static_cast<ImageForm>(form)) {
    case ImageForm::unknown:
        return nullptr;
    case ImageForm::bitlocker:
        return "a BitLocker volume, which Kestrane does not read: unlock it with dislocker or cryptsetup (bitlk) "
               "and point windir into the mount";
    case ImageForm::refs:
        return "a ReFS volume, which Kestrane does not read: run kestrane.exe on a Windows that mounts it";
    case ImageForm::dynamicDisk:
        return "a dynamic disk, whose volumes Kestrane does not assemble: assemble them with ldmtool and point "
               "windir into the mounted volume";
    case ImageForm::storageSpaces:
        return "a Storage Spaces disk, whose pool Kestrane does not assemble: attach the pool on Windows and run "
               "kestrane.exe there";
    case ImageForm::luks:
        return "a LUKS volume, which Kestrane does not read: unlock it with cryptsetup open and point windir into "
               "the mount";
    case ImageForm::iso9660:
        return "an ISO 9660 image, not a disk Kestrane reads: mount it, and name the WIM or ESD it holds "
               "(sources/install.wim)";
    case ImageForm::ext:
        return "an ext2/3/4 file system, not NTFS: Kestrane reads Windows volumes only";
    case ImageForm::xfs:
        return "an XFS file system, not NTFS: Kestrane reads Windows volumes only";
    case ImageForm::vdi:
        return "a VirtualBox VDI, which Kestrane does not read: convert it with qemu-img convert -O vpc, or "
               "attach it with qemu-nbd and point windir into the mount";
    case ImageForm::zip:
        return "a ZIP archive: extract the image it holds and name that";
    case ImageForm::gzip:
        return "a gzip-compressed file: decompress it (gunzip) and name the image";
    case ImageForm::xz:
        return "an xz-compressed file: decompress it (unxz) and name the image";
    case ImageForm::zstd:
        return "a zstd-compressed file: decompress it (unzstd) and name the image";
    }
    // Reached by a number past the last form, such as 14 when zstd is 13. The switch has no
    // default label, so a compiler can warn when a new form lacks its text.
    return nullptr;
}

}  // namespace winsvc

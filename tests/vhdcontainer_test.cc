// The dynamic and differencing VHD reader on images qemu-img made of a raw
// disk: every byte it reads is the raw disk's (blocks of zeros left out of
// the image), also where the trailing footer is spoilt and the copy at the
// start is read; and on those images altered where no tool writes what a
// VHD may hold (a sector bitmap with bits clear, as Hyper-V leaves one, and
// a differencing disk) or where an image is damaged.
#include "imagereader/vhdcontainer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fixture_tree.h"
#include "image_bytes.h"
#include "ntfs_volume.h"
#include "run_program.h"
#include "test_rules.h"

namespace {

namespace fs = std::filesystem;

using image_bytes::readFile;
using image_bytes::writeFile;
using image_bytes::readString;
using image_bytes::bigEndian;
using image_bytes::putBigEndian;
using image_bytes::mendChecksum;

constexpr std::size_t mib = std::size_t{1} << 20;
constexpr std::size_t block = 2 * mib;  // qemu-img's block size

// The fields the cases change: the footer's and the dynamic header's.
constexpr std::size_t dataOffsetAt = 16, currentSizeAt = 48, diskTypeAt = 60;
constexpr std::size_t tableOffsetAt = 16, tableEntriesAt = 28, blockSizeAt = 32;

std::size_t headerOf(const std::string& image) { return static_cast<std::size_t>(bigEndian(image, dataOffsetAt, 8)); }

// A footer field set in both footers, their checksums mended.
void setFooter(std::string& image, std::size_t field, std::size_t width, std::uint64_t value) {
    for (const std::size_t at : {std::size_t{0}, image.size() - 512}) {
        putBigEndian(image, at + field, width, value);
        mendChecksum(image, at, 512, 64);
    }
}

// A dynamic header field set, its checksum mended.
void setHeader(std::string& image, std::size_t field, std::size_t width, std::uint64_t value) {
    const std::size_t header = headerOf(image);
    putBigEndian(image, header + field, width, value);
    mendChecksum(image, header, 1024, 36);
}

std::size_t tableAt(const std::string& image) {
    return static_cast<std::size_t>(bigEndian(image, headerOf(image) + tableOffsetAt, 8));
}

std::uint64_t tableEntry(const std::string& image, std::size_t index) {
    return bigEndian(image, tableAt(image) + 4 * index, 4);
}

// The whole disk through `vhd`, in reads of odd lengths at odd offsets
// that cross blocks; empty when a read fails or comes short.
std::string wholeDisk(const winsvc::VhdImage& vhd) {
    std::string read(static_cast<std::size_t>(vhd.diskSize), '\x55');
    for (std::size_t at = 0; at < read.size();) {
        const std::size_t length = std::min<std::size_t>(read.size() - at, 300007);
        if (winsvc::readVhd(vhd, at, read.data() + at, length) != static_cast<long long>(length)) return "";
        at += length;
    }
    return read;
}

class Vhd : public testing::Test {
protected:
    static inline std::unique_ptr<fixture::TempTree> temp;
    static inline std::string raw, dynamic, empty, fixed, otherRaw, other, missing;

    // A disk of 9 MiB: random bytes in blocks 0 and 2 and the half block
    // at the end, zeros in blocks 1 and 3, which a dynamic image leaves out.
    static void SetUpTestSuite() {
        temp = std::make_unique<fixture::TempTree>();
        if (fixture::findTool("qemu-img").empty()) {
            missing = "qemu-img (Debian package qemu-utils)";
            return;
        }
        std::mt19937 random(1955);
        raw.assign(4 * block + mib, '\0');
        for (const std::size_t index : {std::size_t{0}, std::size_t{2}, std::size_t{4}})
            for (std::size_t i = index * block; i < std::min(raw.size(), (index + 1) * block); ++i)
                raw[i] = static_cast<char>(random() & 0xFF);
        writeFile(temp->root / "disk.raw", raw);
        // Another disk of the same size, every block of it random: a parent.
        otherRaw.assign(raw.size(), '\0');
        for (char& byte : otherRaw) byte = static_cast<char>(random() & 0xFF);
        writeFile(temp->root / "other.raw", otherRaw);
        const fixture::ProgramRun made = fixture::runProgram(fixture::ProgramLaunch{
            {"sh", "-c",
             "cd \"$1\" && qemu-img convert -f raw -O vpc -o subformat=dynamic,force_size=on disk.raw dynamic.vhd && "
             "qemu-img create -q -f vpc -o subformat=dynamic,force_size=on empty.vhd 5M && "
             "qemu-img convert -f raw -O vpc -o subformat=fixed,force_size=on disk.raw fixed.vhd && "
             "qemu-img convert -f raw -O vpc -o subformat=dynamic,force_size=on other.raw other.vhd 2>&1",
             "sh", temp->root.string()},
            {}, "", 60000, false, false});
        ASSERT_EQ(made.status, 0) << made.output;
        dynamic = readFile(temp->root / "dynamic.vhd");
        empty = readFile(temp->root / "empty.vhd");
        fixed = readFile(temp->root / "fixed.vhd");
        other = readFile(temp->root / "other.vhd");
    }
    static void TearDownTestSuite() { temp.reset(); }
    void SetUp() override {
        if (!missing.empty()) SKIP_OR_FAIL_UNDER_CI("needs " + missing);
    }
};

// As qemu-img made them, and with damage the footer's copy at the start
// mends: every byte read is the raw disk's, through the footer expected.
TEST_F(Vhd, ImagesReadAsTheRawDisk) {
    // The dynamic image holds the three blocks that are not zeros alone.
    ASSERT_LT(dynamic.size(), 4 * block);
    ASSERT_EQ(tableEntry(dynamic, 1), 0xFFFFFFFFu);
    ASSERT_EQ(tableEntry(dynamic, 3), 0xFFFFFFFFu);
    const std::size_t lastBlockAt = static_cast<std::size_t>(tableEntry(dynamic, 4) * 512);
    ASSERT_EQ(lastBlockAt + 512 + block + 512, dynamic.size()) << "block 4 is the last before the footer";
    const struct {
        const char* what;
        std::function<void(std::string&)> spoil;
        bool trailingFooter;
    } cases[] = {
        {"as qemu-img made it", [](std::string&) {}, true},
        {"trailing footer zeroed", [](std::string& b) { std::fill_n(b.end() - 512, 512, '\0'); }, false},
        {"trailing footer's checksum wrong", [](std::string& b) { b[b.size() - 512 + 200] ^= 1; }, false},
        {"trailing footer's cookie wrong", [](std::string& b) { b[b.size() - 512] = 'C'; }, false},
        {"cut before its trailing footer", [](std::string& b) { b.resize(b.size() - 512); }, false},
        {"a table longer than the disk's blocks", [](std::string& b) { setHeader(b, tableEntriesAt, 4, 6); }, true},
    };
    for (const auto& c : cases) {
        std::string image = dynamic;
        c.spoil(image);
        EXPECT_EQ(winsvc::vhdDiskType(readString, &image, image.size()), winsvc::vhdDynamicDisk) << c.what;
        winsvc::VhdImage vhd;
        std::string why;
        ASSERT_TRUE(winsvc::openVhd(readString, &image, image.size(), vhd, why)) << c.what << ": " << why;
        EXPECT_EQ(vhd.footerOffset, c.trailingFooter ? image.size() - 512 : 0u) << c.what;
        ASSERT_EQ(vhd.diskSize, raw.size()) << c.what;
        EXPECT_TRUE(wholeDisk(vhd) == raw) << c.what;
        // At the end: less than asked, then nothing.
        char tail[16];
        EXPECT_EQ(winsvc::readVhd(vhd, raw.size() - 4, tail, sizeof tail), 4) << c.what;
        EXPECT_EQ(winsvc::readVhd(vhd, raw.size(), tail, sizeof tail), 0) << c.what;
    }
    // A disk no block of which was ever written reads as zeros.
    winsvc::VhdImage vhd;
    std::string why;
    ASSERT_TRUE(winsvc::openVhd(readString, &empty, empty.size(), vhd, why)) << why;
    ASSERT_EQ(vhd.diskSize, 5 * mib);
    EXPECT_TRUE(wholeDisk(vhd) == std::string(5 * mib, '\0'));
}

// Which disk type each form's footer says: fixed VHDs are libvhdi's to
// read, and a fixed one keeps no copy of its footer at the start, so with
// its footer spoilt it is no VHD.
TEST_F(Vhd, TheFooterTellsTheDiskType) {
    std::string differencing = dynamic;
    setFooter(differencing, diskTypeAt, 4, winsvc::vhdDifferencingDisk);
    std::string fixedSpoilt = fixed;
    fixedSpoilt[fixedSpoilt.size() - 512 + 200] ^= 1;
    std::string bothSpoilt = dynamic;
    bothSpoilt[200] ^= 1;
    bothSpoilt[bothSpoilt.size() - 512 + 200] ^= 1;
    const struct {
        const char* what;
        const std::string* image;
        std::uint32_t type;
    } cases[] = {
        {"fixed", &fixed, winsvc::vhdFixedDisk},
        {"dynamic", &dynamic, winsvc::vhdDynamicDisk},
        {"differencing", &differencing, winsvc::vhdDifferencingDisk},
        {"fixed, its footer's checksum wrong", &fixedSpoilt, 0},
        {"dynamic, both footers' checksums wrong", &bothSpoilt, 0},
        {"the raw disk", &raw, 0},
    };
    for (const auto& c : cases) {
        auto* image = const_cast<std::string*>(c.image);
        EXPECT_EQ(winsvc::vhdDiskType(readString, image, image->size()), c.type) << c.what;
    }
}

// A sector whose bitmap bit is clear reads as zeros, whatever the block
// holds there; the sectors around it read as the block holds them. Bits
// run from the most significant of each byte.
TEST_F(Vhd, SectorsWhoseBitsAreClearReadAsZeros) {
    std::string image = dynamic;
    const std::size_t bitmap = static_cast<std::size_t>(tableEntry(image, 2) * 512);
    const std::vector<std::size_t> clear = {0, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17, 4095};
    for (const std::size_t sector : clear) image[bitmap + sector / 8] &= static_cast<char>(~(0x80 >> (sector % 8)));
    std::string expected = raw;
    for (const std::size_t sector : clear) expected.replace(2 * block + 512 * sector, 512, 512, '\0');
    winsvc::VhdImage vhd;
    std::string why;
    ASSERT_TRUE(winsvc::openVhd(readString, &image, image.size(), vhd, why)) << why;
    EXPECT_TRUE(wholeDisk(vhd) == expected);
    // Reads that start and end inside sectors, set and clear.
    for (const std::size_t at : {2 * block + 100, 2 * block + 4 * 512 + 300, 2 * block + 17 * 512 + 511, 3 * block - 700}) {
        std::string bytes(1000, '\x55');
        const long long n = winsvc::readVhd(vhd, at, bytes.data(), bytes.size());
        const std::size_t count = std::min<std::size_t>(bytes.size(), raw.size() - at);
        ASSERT_EQ(n, static_cast<long long>(count)) << at;
        EXPECT_TRUE(bytes == expected.substr(at, bytes.size())) << at;
    }
}

// The dynamic image made a differencing disk of the other (no tool makes
// one): what it leaves to its parent, a block its table leaves unused or a
// sector whose bit is clear, is the parent's; without a parent, zeros. A
// parent that fails a read fails the child's read of those bytes alone.
TEST_F(Vhd, ADifferencingDiskReadsWhatItLeavesFromItsParent) {
    std::string child = dynamic;
    setFooter(child, diskTypeAt, 4, winsvc::vhdDifferencingDisk);
    child.replace(headerOf(child) + 40, 16, other.substr(other.size() - 512 + 68, 16));  // the parent's unique ID
    mendChecksum(child, headerOf(child), 1024, 36);
    putBigEndian(child, tableAt(child), 4, 0xFFFFFFFF);  // block 0 left to the parent
    const std::size_t bitmap = static_cast<std::size_t>(tableEntry(child, 2) * 512);
    const std::vector<std::size_t> clear = {3, 4, 100, 4095};
    for (const std::size_t sector : clear) child[bitmap + sector / 8] &= static_cast<char>(~(0x80 >> (sector % 8)));
    // Blocks 0, 1 and 3 from the parent, the cleared sectors of block 2 too.
    std::string expected = raw, alone = raw;
    for (const std::size_t index : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
        expected.replace(index * block, block, otherRaw, index * block, block);
        alone.replace(index * block, block, block, '\0');
    }
    for (const std::size_t sector : clear) {
        expected.replace(2 * block + 512 * sector, 512, otherRaw, 2 * block + 512 * sector, 512);
        alone.replace(2 * block + 512 * sector, 512, 512, '\0');
    }
    winsvc::VhdImage vhd, parent;
    std::string why;
    ASSERT_TRUE(winsvc::openVhd(readString, &child, child.size(), vhd, why)) << why;
    ASSERT_TRUE(winsvc::openVhd(readString, &other, other.size(), parent, why)) << why;
    EXPECT_EQ(vhd.diskType, winsvc::vhdDifferencingDisk);
    EXPECT_TRUE(vhd.parentIdentifier == parent.identifier);
    EXPECT_FALSE(vhd.identifier == parent.identifier);
    EXPECT_TRUE(wholeDisk(vhd) == alone) << "without its parent";
    vhd.parent = &parent;
    EXPECT_TRUE(wholeDisk(vhd) == expected) << "through its parent";

    // The parent's block 0 placed past its end: the child's reads of block 0 fail, of block 2 do not.
    std::string spoilt = other;
    putBigEndian(spoilt, tableAt(spoilt), 4, 0xFFFFFFF0);
    winsvc::VhdImage spoiltParent;
    ASSERT_TRUE(winsvc::openVhd(readString, &spoilt, spoilt.size(), spoiltParent, why)) << why;
    vhd.parent = &spoiltParent;
    char bytes[600] = {};
    EXPECT_EQ(winsvc::readVhd(vhd, 10, bytes, sizeof bytes), -1);
    EXPECT_EQ(winsvc::readVhd(vhd, 2 * block + 3 * 512, bytes, sizeof bytes), 600);
    EXPECT_EQ(std::string(bytes, sizeof bytes), expected.substr(2 * block + 3 * 512, sizeof bytes));
}

// Damage the reader must refuse, each with what it says.
TEST_F(Vhd, DamagedImagesAreRefusedWithTheReason) {
    const std::uint64_t covered = 5 * std::uint64_t{block};
    const struct {
        const char* what;
        std::function<void(std::string&)> spoil;
        const char* why;
    } cases[] = {
        {"both footers' cookies", [](std::string& b) { b[0] = b[b.size() - 512] = 'C'; }, "no VHD footer"},
        {"both footers' checksums", [](std::string& b) {
             b[200] ^= 1;
             b[b.size() - 512 + 200] ^= 1;
         }, "no VHD footer"},
        {"cut to 300 bytes", [](std::string& b) { b.resize(300); }, "no VHD footer"},
        {"fixed disk type", [](std::string& b) { setFooter(b, diskTypeAt, 4, 2); }, "other than dynamic"},
        {"unknown disk type", [](std::string& b) { setFooter(b, diskTypeAt, 4, 5); }, "other than dynamic"},
        {"disk of no bytes", [](std::string& b) { setFooter(b, currentSizeAt, 8, 0); }, "disk size out of range"},
        {"disk of 2^63 bytes", [](std::string& b) { setFooter(b, currentSizeAt, 8, std::uint64_t{1} << 63); },
         "disk size out of range"},
        {"disk a byte larger than its table covers",
         [=](std::string& b) { setFooter(b, currentSizeAt, 8, covered + 1); }, "table does not cover"},
        {"dynamic header's cookie", [](std::string& b) { b[headerOf(b)] = 'C'; }, "dynamic header"},
        {"dynamic header's checksum", [](std::string& b) { b[headerOf(b) + 800] ^= 1; }, "dynamic header"},
        {"dynamic header past the end", [](std::string& b) { setFooter(b, dataOffsetAt, 8, b.size() - 600); },
         "dynamic header"},
        {"dynamic header at 2^64 - 512", [](std::string& b) { setFooter(b, dataOffsetAt, 8, ~std::uint64_t{511}); },
         "dynamic header"},
        {"block size not a power of two", [](std::string& b) { setHeader(b, blockSizeAt, 4, 3 * mib); }, "block size"},
        {"block size of 256 bytes", [](std::string& b) { setHeader(b, blockSizeAt, 4, 256); }, "block size"},
        {"block size of 512 MiB", [](std::string& b) { setHeader(b, blockSizeAt, 4, 512 * mib); }, "block size"},
        {"no table entries", [](std::string& b) { setHeader(b, tableEntriesAt, 4, 0); }, "table length"},
        {"more table entries than the cap", [](std::string& b) { setHeader(b, tableEntriesAt, 4, (1u << 24) + 1); },
         "table length"},
        {"fewer table entries than blocks", [](std::string& b) { setHeader(b, tableEntriesAt, 4, 4); },
         "table does not cover"},
        {"table past the end", [](std::string& b) { setHeader(b, tableOffsetAt, 8, b.size() - 8); }, "table past"},
        {"table at 2^64 - 4", [](std::string& b) { setHeader(b, tableOffsetAt, 8, ~std::uint64_t{3}); }, "table past"},
    };
    for (const auto& c : cases) {
        std::string image = dynamic;
        c.spoil(image);
        winsvc::VhdImage vhd;
        std::string why;
        EXPECT_FALSE(winsvc::openVhd(readString, &image, image.size(), vhd, why)) << c.what;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.what << ": " << why;
    }
}

// A table entry that places a block past the image's end, or its bitmap
// inside the image (on the trailing footer, whose "conectix" sets the bit
// of the block's sector 1) and its data past it, fails the read that
// reaches that block and no other.
TEST_F(Vhd, BlockPlacedOutsideTheImageFailsItsReadsAlone) {
    for (const std::uint64_t entry : {std::uint64_t{0xFFFFFFF0}, dynamic.size() / 512 - 1}) {
        std::string image = dynamic;
        putBigEndian(image, tableAt(image) + 4 * 2, 4, entry);
        winsvc::VhdImage vhd;
        std::string why;
        ASSERT_TRUE(winsvc::openVhd(readString, &image, image.size(), vhd, why)) << why;
        char byte = 0;
        EXPECT_EQ(winsvc::readVhd(vhd, 2 * block + 512 + 10, &byte, 1), -1) << entry;
        EXPECT_EQ(winsvc::readVhd(vhd, 0, &byte, 1), 1) << entry;
        EXPECT_EQ(byte, raw[0]);
    }
    // Cut short, 100 bytes into its last block's data (the disk's block 4),
    // its trailing footer with them: those bytes read, through the footer's
    // copy, and the bytes after them fail.
    const std::size_t data = static_cast<std::size_t>(tableEntry(dynamic, 4) * 512 + 512);
    std::string image = dynamic.substr(0, data + 100);
    winsvc::VhdImage vhd;
    std::string why;
    ASSERT_TRUE(winsvc::openVhd(readString, &image, image.size(), vhd, why)) << why;
    char bytes[100] = {};
    EXPECT_EQ(winsvc::readVhd(vhd, 4 * block, bytes, sizeof bytes), 100);
    EXPECT_EQ(std::string(bytes, sizeof bytes), raw.substr(4 * block, 100));
    EXPECT_EQ(winsvc::readVhd(vhd, 4 * block + 100, bytes, 1), -1);
    EXPECT_EQ(winsvc::readVhd(vhd, 4 * block + 50, bytes, 51), -1);
}

}  // namespace

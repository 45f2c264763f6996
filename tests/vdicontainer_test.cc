// The VDI reader on images qemu-img made of a raw disk: every byte it reads
// is the raw disk's, for a dynamic image (blocks of zeros left out) and a
// fixed one; and on those images altered where no tool writes what a VDI
// may hold (a block marked zero) or where an image is damaged.
#include "imagereader/vdicontainer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "fixture_tree.h"
#include "image_bytes.h"
#include "test_rules.h"
#include "little_endian.h"
#include "ntfs_volume.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;

using image_bytes::readFile;
using image_bytes::writeFile;
using image_bytes::readString;

constexpr std::size_t mib = std::size_t{1} << 20;

// Offsets of the header's fields and of the block map in qemu-img's images.
constexpr std::size_t typeAt = 0x4C, blocksOffsetAt = 0x154, diskSizeAt = 0x170, blockCountAt = 0x180;

class Vdi : public testing::Test {
protected:
    static inline std::unique_ptr<fixture::TempTree> temp;
    static inline std::string raw, dynamic, fixed, missing;

    // A disk of 4.5 MiB: random bytes in blocks 0 and 2 and the half block
    // at the end, zeros in blocks 1 and 3, which a dynamic image leaves out.
    static void SetUpTestSuite() {
        temp = std::make_unique<fixture::TempTree>();
        if (fixture::findTool("qemu-img").empty()) {
            missing = "qemu-img (Debian package qemu-utils)";
            return;
        }
        std::mt19937 random(4242);
        raw.assign(4 * mib + mib / 2, '\0');
        for (const std::size_t block : {std::size_t{0}, std::size_t{2}, std::size_t{4}})
            for (std::size_t i = block * mib; i < std::min(raw.size(), (block + 1) * mib); ++i)
                raw[i] = static_cast<char>(random() & 0xFF);
        writeFile(temp->root / "disk.raw", raw);
        const fixture::ProgramRun made = fixture::runProgram(fixture::ProgramLaunch{
            {"sh", "-c",
             "cd \"$1\" && qemu-img convert -f raw -O vdi disk.raw dynamic.vdi && "
             "qemu-img convert -f raw -O vdi -o static=on disk.raw fixed.vdi 2>&1",
             "sh", temp->root.string()},
            {}, "", 60000, false, false});
        ASSERT_EQ(made.status, 0) << made.output;
        dynamic = readFile(temp->root / "dynamic.vdi");
        fixed = readFile(temp->root / "fixed.vdi");
    }
    static void TearDownTestSuite() { temp.reset(); }
    void SetUp() override {
        if (!missing.empty()) SKIP_OR_FAIL_UNDER_CI("needs " + missing);
    }

    static std::uint32_t mapEntry(const std::string& image, std::size_t block) {
        return little_endian::get32(image, little_endian::get32(image, blocksOffsetAt) + 4 * block);
    }
    static void setMapEntry(std::string& image, std::size_t block, std::uint32_t value) {
        little_endian::put32(image, little_endian::get32(image, blocksOffsetAt) + 4 * block, value);
    }
};

TEST_F(Vdi, EveryByteReadIsTheRawDisks) {
    // The dynamic image holds the three blocks that are not zeros alone.
    ASSERT_LT(dynamic.size(), 4 * mib);
    ASSERT_EQ(mapEntry(dynamic, 1), 0xFFFFFFFFu);
    for (const std::string* image : {&dynamic, &fixed}) {
        winsvc::VdiImage vdi;
        std::string why;
        ASSERT_TRUE(winsvc::openVdi(readString, const_cast<std::string*>(image), image->size(), vdi, why)) << why;
        ASSERT_EQ(vdi.diskSize, raw.size());
        // The whole disk, in reads of odd lengths at odd offsets that cross blocks.
        std::string read(raw.size(), '\x55');
        for (std::size_t at = 0; at < raw.size();) {
            const std::size_t length = std::min<std::size_t>(raw.size() - at, 300007);
            ASSERT_EQ(winsvc::readVdi(vdi, at, read.data() + at, length), static_cast<long long>(length)) << at;
            at += length;
        }
        EXPECT_TRUE(read == raw) << (image == &dynamic ? "dynamic" : "fixed");
        // At the end: less than asked, then nothing.
        char tail[16];
        EXPECT_EQ(winsvc::readVdi(vdi, raw.size() - 4, tail, sizeof tail), 4);
        EXPECT_EQ(winsvc::readVdi(vdi, raw.size(), tail, sizeof tail), 0);
    }
}

// A block the map marks zero (0xFFFFFFFE), as VirtualBox writes for a block
// it has discarded, reads as zeros whatever the image holds where it was.
TEST_F(Vdi, BlockMarkedZeroReadsAsZeros) {
    std::string image = fixed;
    setMapEntry(image, 2, 0xFFFFFFFE);
    winsvc::VdiImage vdi;
    std::string why;
    ASSERT_TRUE(winsvc::openVdi(readString, &image, image.size(), vdi, why)) << why;
    std::string block(mib, '\x55');
    ASSERT_EQ(winsvc::readVdi(vdi, 2 * mib, block.data(), block.size()), static_cast<long long>(mib));
    EXPECT_TRUE(block == std::string(mib, '\0'));
    ASSERT_EQ(winsvc::readVdi(vdi, 0, block.data(), block.size()), static_cast<long long>(mib));
    EXPECT_TRUE(block == raw.substr(0, mib));
}

// Damage the reader must refuse, each with what it says.
TEST_F(Vdi, DamagedHeadersAreRefusedWithTheReason) {
    const struct {
        const char* what;
        std::function<void(std::string&)> spoil;
        const char* why;
    } cases[] = {
        {"signature", [](std::string& b) { b[0x40] = 0; }, "no VDI header"},
        {"version 1.0", [](std::string& b) { little_endian::put32(b, 0x44, 0x00010000); }, "version other than 1.1"},
        {"differencing image", [](std::string& b) { little_endian::put32(b, typeAt, 4); }, "whose parent is not read"},
        {"undo image", [](std::string& b) { little_endian::put32(b, typeAt, 3); }, "whose parent is not read"},
        {"block size not a power of two", [](std::string& b) { little_endian::put32(b, 0x178, 3 * 1024 * 1024 / 2); },
         "block size"},
        {"more blocks than the cap", [](std::string& b) { little_endian::put32(b, blockCountAt, (1u << 24) + 1); },
         "block count"},
        {"no blocks", [](std::string& b) { little_endian::put32(b, blockCountAt, 0); }, "block count"},
        {"disk larger than its blocks", [](std::string& b) { little_endian::put32(b, diskSizeAt, 5 * mib + 1); },
         "disk size"},
        {"disk a block smaller than its blocks", [](std::string& b) { little_endian::put32(b, diskSizeAt, 4 * mib); },
         "disk size"},
        {"disk size of 2^63", [](std::string& b) { little_endian::put32(b, diskSizeAt + 4, 0x80000000); }, "disk size"},
        {"block map past the end", [](std::string& b) { little_endian::put32(b, blocksOffsetAt, 0xFFFFFFF0); },
         "block map"},
        {"header cut short", [](std::string& b) { b.resize(0x100); }, "no VDI header"},
    };
    for (const auto& c : cases) {
        std::string image = dynamic;
        c.spoil(image);
        winsvc::VdiImage vdi;
        std::string why;
        EXPECT_FALSE(winsvc::openVdi(readString, &image, image.size(), vdi, why)) << c.what;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.what << ": " << why;
    }
}

// A map entry that places a block past the image's end, or beyond the
// blocks a disk has, fails the read that reaches that block and no other.
TEST_F(Vdi, BlockPlacedOutsideTheImageFailsItsReadsAlone) {
    for (const std::uint32_t entry : {std::uint32_t{3}, std::uint32_t{5}, std::uint32_t{0xFFFFFFFD}}) {
        std::string image = dynamic;
        setMapEntry(image, 2, entry);
        winsvc::VdiImage vdi;
        std::string why;
        ASSERT_TRUE(winsvc::openVdi(readString, &image, image.size(), vdi, why)) << why;
        char byte = 0;
        EXPECT_EQ(winsvc::readVdi(vdi, 2 * mib + 10, &byte, 1), -1) << entry;
        EXPECT_EQ(winsvc::readVdi(vdi, 0, &byte, 1), 1) << entry;
        EXPECT_EQ(byte, raw[0]);
    }
    // Cut short, 100 bytes into its last block (the disk's block 4): those
    // read, the bytes after them fail.
    ASSERT_EQ(mapEntry(dynamic, 4), 2u);
    std::string image = dynamic.substr(0, little_endian::get32(dynamic, 0x158) + 2 * mib + 100);
    winsvc::VdiImage vdi;
    std::string why;
    ASSERT_TRUE(winsvc::openVdi(readString, &image, image.size(), vdi, why)) << why;
    char bytes[100] = {};
    EXPECT_EQ(winsvc::readVdi(vdi, 4 * mib, bytes, sizeof bytes), 100);
    EXPECT_EQ(std::string(bytes, sizeof bytes), raw.substr(4 * mib, 100));
    EXPECT_EQ(winsvc::readVdi(vdi, 4 * mib + 100, bytes, 1), -1);
    EXPECT_EQ(winsvc::readVdi(vdi, 4 * mib + 50, bytes, 51), -1);
}

}  // namespace

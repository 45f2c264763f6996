// The signatures of the forms the image reader does not read, each planted
// alone in zeros at its place, and cut short by the end of what was read;
// the partition types of a dynamic disk and of Storage Spaces; and the text
// a line on standard error may hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imagereader/imagesignatures.h"
#include "winsvc/diagnostic.h"

namespace {

using winsvc::ImageForm;

TEST(ImageSignatures, EachFormIsToldAtItsPlaceAndNotWhenCutShort) {
    const struct {
        ImageForm form;
        std::size_t offset;
        std::string magic;
    } cases[] = {
        {ImageForm::bitlocker, 3, "-FVE-FS-"},
        {ImageForm::refs, 3, "ReFS"},
        {ImageForm::luks, 0, std::string("LUKS\xBA\xBE", 6)},
        {ImageForm::iso9660, 0x8001, "CD001"},
        {ImageForm::ext, 0x438, "\x53\xEF"},
        {ImageForm::xfs, 0, "XFSB"},
        {ImageForm::vdi, 0x40, "\x7F\x10\xDA\xBE"},
        {ImageForm::zip, 0, "PK\x03\x04"},
        {ImageForm::gzip, 0, "\x1F\x8B"},
        {ImageForm::xz, 0, std::string("\xFD" "7zXZ\0", 6)},
        {ImageForm::zstd, 0, "\x28\xB5\x2F\xFD"},
    };
    for (const auto& c : cases) {
        std::vector<unsigned char> bytes(winsvc::formProbeBytes);
        std::copy(c.magic.begin(), c.magic.end(), bytes.begin() + static_cast<std::ptrdiff_t>(c.offset));
        EXPECT_EQ(winsvc::formOfBytes(bytes.data(), bytes.size()), c.form) << c.magic;
        EXPECT_NE(winsvc::formDescription(static_cast<std::uint32_t>(c.form)), nullptr) << c.magic;
        // One byte short of the whole signature, it is not there.
        EXPECT_EQ(winsvc::formOfBytes(bytes.data(), c.offset + c.magic.size() - 1), ImageForm::unknown) << c.magic;
        bytes[c.offset + c.magic.size() - 1] ^= 0x01;
        EXPECT_EQ(winsvc::formOfBytes(bytes.data(), bytes.size()), ImageForm::unknown) << c.magic;
    }
    EXPECT_EQ(winsvc::formDescription(static_cast<std::uint32_t>(ImageForm::last) + 1), nullptr);
    EXPECT_EQ(winsvc::formOfBytes(nullptr, 0), ImageForm::unknown);
}

TEST(ImageSignatures, PartitionTypesOfVolumesOthersAssemble) {
    const auto gpt = [](std::initializer_list<unsigned char> bytes) {
        winsvc::Partition partition{1, 0, 512, 0, {}, false};
        std::copy(bytes.begin(), bytes.end(), partition.gptType.begin());
        return partition;
    };
    winsvc::Partition mbr{1, 0, 512, 0x42, {}, false};
    EXPECT_EQ(winsvc::formOfPartition(mbr), ImageForm::dynamicDisk);
    mbr.mbrType = 0x07;
    EXPECT_EQ(winsvc::formOfPartition(mbr), ImageForm::unknown);
    // As a GPT stores 5808C8AA-7E8F-42E0-85D2-E1E90434CFB3 and the others.
    EXPECT_EQ(winsvc::formOfPartition(gpt({0xAA, 0xC8, 0x08, 0x58, 0x8F, 0x7E, 0xE0, 0x42, 0x85, 0xD2, 0xE1, 0xE9,
                                           0x04, 0x34, 0xCF, 0xB3})),
              ImageForm::dynamicDisk);
    EXPECT_EQ(winsvc::formOfPartition(gpt({0xA0, 0x60, 0x9B, 0xAF, 0x31, 0x14, 0x62, 0x4F, 0xBC, 0x68, 0x33, 0x11,
                                           0x71, 0x4A, 0x69, 0xAD})),
              ImageForm::dynamicDisk);
    EXPECT_EQ(winsvc::formOfPartition(gpt({0x8F, 0xAF, 0x5C, 0xE7, 0x80, 0xF6, 0xEE, 0x4C, 0xAF, 0xA3, 0xB0, 0x01,
                                           0xE5, 0x6E, 0xFC, 0x2D})),
              ImageForm::storageSpaces);
    // Basic data, EBD0A0A2-B9E5-4433-87C0-68B6B72699C7.
    EXPECT_EQ(winsvc::formOfPartition(gpt({0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44, 0x87, 0xC0, 0x68, 0xB6,
                                           0xB7, 0x26, 0x99, 0xC7})),
              ImageForm::unknown);
}

TEST(LineText, ControlsAndBytesOfNoCharacterAreEscapedOrLeftOut) {
    const struct {
        std::string text, escaped, sanitised;
    } cases[] = {
        {"disk.img", "disk.img", "disk.img"},
        {"a\nb\tc\x7F", "a\\x0Ab\\x09c\\x7F", "abc"},
        {"caf\xC3\xA9", "caf\xC3\xA9", "caf\xC3\xA9"},                   // é
        {"x\xC2\x9By", "x\\xC2\\x9By", "xy"},                            // U+009B, CSI
        {"x\xE2\x80\xA8y", "x\\xE2\\x80\\xA8y", "xy"},                   // U+2028
        {"\xC0\xAF\xED\xA0\x80\xFF", "\\xC0\\xAF\\xED\\xA0\\x80\\xFF", ""},  // overlong, surrogate, no lead
        {"end\xE2\x82", "end\\xE2\\x82", "end"},                         // cut short
    };
    for (const auto& c : cases) {
        EXPECT_EQ(winsvc::escapedForLine(c.text), c.escaped) << c.text;
        EXPECT_EQ(winsvc::sanitisedForLine(c.text, 100), c.sanitised) << c.text;
    }
    // Cut at a character's end, never inside one.
    EXPECT_EQ(winsvc::sanitisedForLine("ab\xC3\xA9", 3), "ab");
    EXPECT_EQ(winsvc::sanitisedForLine(std::string(1000, 'x'), 240).size(), 240u);
}

}  // namespace

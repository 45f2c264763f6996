// The version-resource reader over images made by the mingw-w64 resource
// compiler and linker (PE_FIXTURES), and over copies of them with
// one field changed. Fields are found by parsing the fixture, so the tests
// do not depend on where a given linker puts things.
#include "winsvc/peversion.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "pe_edges.h"
#include "pe_layout.h"

namespace {

using namespace pe_layout;
using pe_edges::fixedInfoSignature;
using pe_edges::Root;
using pe_edges::typicalRoot;

// --- What the readers find ----------------------------------------------

std::optional<Root> rootOf(const Bytes& block) {
    void* value = nullptr;
    unsigned length = 0;
    if (!winsvc::findRootValue(block.data(), block.size(), &value, &length)) return std::nullopt;
    const auto* start = static_cast<const unsigned char*>(value);
    EXPECT_TRUE(start >= block.data() && start + length <= block.data() + block.size());
    // dwSignature, dwStrucVersion, dwFileVersionMS, dwFileVersionLS, ...
    Bytes fixed(start, start + length);
    fixed.resize(std::max<std::size_t>(length, 16));
    return Root{length, get32(fixed, 0), get32(fixed, 8), get32(fixed, 12)};
}

struct CloseFile {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, CloseFile>;

// An unnamed file holding `bytes`, gone once closed.
File fileWith(const Bytes& bytes) {
    File file(std::tmpfile());
    EXPECT_TRUE(file);
    if (file && !bytes.empty()) {
        EXPECT_EQ(pwrite(fileno(file.get()), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }
    return file;
}

// What both readers find in `image`. They must agree, return exactly wLength
// bytes, and a block they return must answer the root query.
std::optional<Root> readBoth(const Bytes& image, Bytes* block = nullptr) {
    Bytes fromMemory{0xAA}, fromFile{0xAA};
    const bool inMemory = winsvc::readVersionBlockFromMemory(image.data(), image.size(), fromMemory);
    const File file = fileWith(image);
    const bool inFile = file && winsvc::readVersionBlockFromFile(fileno(file.get()), fromFile);
    EXPECT_EQ(inMemory, inFile);
    EXPECT_EQ(fromMemory, fromFile);
    if (!inMemory) {
        EXPECT_TRUE(fromMemory.empty());
        return std::nullopt;
    }
    EXPECT_EQ(fromMemory.size(), get16(fromMemory, 0));
    if (block) *block = fromMemory;
    const std::optional<Root> root = rootOf(fromMemory);
    EXPECT_TRUE(root);
    return root;
}

const char* const architectures[] = {"pe32", "pe32plus"};

// --- Images as the tools make them --------------------------------------

TEST(PeVersion, ReadsToolMadeImages) {
    const struct {
        const char* fixture;
        Root root;
    } cases[] = {
        {"typical", typicalRoot},
        {"zero", {52, fixedInfoSignature, 0, 0}},
        {"max", {52, fixedInfoSignature, 0xFFFFFFFF, 0xFFFFFFFF}},
        // 0x0407 comes first, 0x0409 is taken; the named and id-2 ones are not.
        {"languages", {52, fixedInfoSignature, 0x00040009, 0}},
        // Sections aligned below a page, at raw data not in whole sectors.
        {"typical-align80", typicalRoot},
    };
    for (const auto& c : cases) {
        for (const char* architecture : architectures) {
            const std::string name = std::string(c.fixture) + "-" + architecture + ".dll";
            SCOPED_TRACE(name);
            const Bytes image = load(name);
            Bytes block;
            EXPECT_EQ(readBoth(image, &block), c.root);
            // The block is the file's bytes as they stand.
            EXPECT_NE(std::search(image.begin(), image.end(), block.begin(), block.end()), image.end());
        }
    }
}

TEST(PeVersion, FindsNothingWithoutAVersionResource) {
    const char* const fixtures[] = {
        "noversion-pe32.dll", "noversion-pe32plus.dll",
        // COFF objects that hold the version resource, but are no PE images.
        "typical-pe32.o", "typical-pe32plus.o",
        // Sections on pages whose raw data is not in whole sectors: the
        // loader maps each from its sector's start, and finds no tree there.
        "typical-filealign40-pe32.dll", "typical-filealign40-pe32plus.dll",
    };
    for (const char* fixture : fixtures) {
        SCOPED_TRACE(fixture);
        EXPECT_EQ(readBoth(load(fixture)), std::nullopt);
    }
    EXPECT_EQ(readBoth({}), std::nullopt);

    Bytes block{0xAA};
    const int absent = open(fixturePath("absent.dll").c_str(), O_RDONLY);
    EXPECT_FALSE(winsvc::readVersionBlockFromFile(absent, block));
    EXPECT_TRUE(block.empty());
}

// --- Images with one field changed --------------------------------------

using Change = void (*)(Bytes&, const Layout&);

TEST(PeVersion, RefusesMalformedImages) {
    const struct {
        const char* what;
        Change change;
    } cases[] = {
        {"cut inside e_magic", [](Bytes& b, const Layout&) { b.resize(1); }},
        {"cut inside e_lfanew", [](Bytes& b, const Layout&) { b.resize(0x3C + 3); }},
        {"cut inside the PE signature", [](Bytes& b, const Layout& l) { b.resize(l.peHeader + 3); }},
        {"cut inside the file header", [](Bytes& b, const Layout& l) { b.resize(l.optionalHeader - 1); }},
        {"cut inside the optional header's magic", [](Bytes& b, const Layout& l) { b.resize(l.optionalHeader + 1); }},
        {"cut inside NumberOfRvaAndSizes", [](Bytes& b, const Layout& l) { b.resize(l.rvaCount + 3); }},
        {"cut inside the resource directory's RVA", [](Bytes& b, const Layout& l) { b.resize(l.resourceDirectory + 3); }},
        {"cut inside the section table",
         [](Bytes& b, const Layout& l) { b.resize(l.sectionTable + 40 * l.sectionCount - 1); }},
        {"cut inside the resource section", [](Bytes& b, const Layout& l) { b.resize(l.block + 8); }},
        {"cut inside the resource directory", [](Bytes& b, const Layout& l) { b.resize(l.languageDirectory + 10); }},
        {"no MZ", [](Bytes& b, const Layout&) { put16(b, 0, 0x4D5A); }},
        {"e_lfanew at the end", [](Bytes& b, const Layout&) { put32(b, 0x3C, static_cast<std::uint32_t>(b.size())); }},
        {"e_lfanew wrapping around", [](Bytes& b, const Layout&) { put32(b, 0x3C, 0xFFFFFFFE); }},
        {"no PE signature", [](Bytes& b, const Layout& l) { put32(b, l.peHeader, 0x01004550); }},
        {"optional-header magic of a ROM image", [](Bytes& b, const Layout& l) { put16(b, l.optionalHeader, 0x107); }},
        {"NumberOfRvaAndSizes of 2", [](Bytes& b, const Layout& l) { put32(b, l.rvaCount, 2); }},
        {"no resource directory", [](Bytes& b, const Layout& l) { put32(b, l.resourceDirectory, 0); }},
        {"resource RVA past the image", [](Bytes& b, const Layout& l) { put32(b, l.resourceDirectory, 0xFFFFFFF0); }},
        {"no section holding the resource RVA",
         [](Bytes& b, const Layout& l) { put32(b, l.resourceSection + 12, get32(b, l.resourceSection + 12) + 1); }},
        {"NumberOfSections of 0", [](Bytes& b, const Layout& l) { put16(b, l.fileHeader + 2, 0); }},
        {"section table past the end", [](Bytes& b, const Layout& l) { put16(b, l.fileHeader + 16, 0xFFFF); }},
        {"resource raw data past the end",
         [](Bytes& b, const Layout& l) { put32(b, l.resourceSection + 20, static_cast<std::uint32_t>(b.size())); }},
        {"resource SizeOfRawData past the end",
         [](Bytes& b, const Layout& l) { put32(b, l.resourceSection + 16, 0xFFFFFFFF); }},
        {"RT_VERSION entry without the subdirectory bit",
         [](Bytes& b, const Layout& l) { put32(b, l.typeEntry + 4, get32(b, l.typeEntry + 4) & ~subdirectoryBit); }},
        {"RT_VERSION entry pointing back at the root",
         [](Bytes& b, const Layout& l) { put32(b, l.typeEntry + 4, subdirectoryBit); }},
        {"name entry pointing back at its own directory",
         [](Bytes& b, const Layout& l) {
             put32(b, l.nameEntry + 4, subdirectoryBit | static_cast<std::uint32_t>(l.nameDirectory - l.root));
         }},
        {"language entry leading to a fourth level",
         [](Bytes& b, const Layout& l) {
             put32(b, l.languageEntries + 4, subdirectoryBit | static_cast<std::uint32_t>(l.languageDirectory - l.root));
         }},
        {"subdirectory past the section", [](Bytes& b, const Layout& l) { put32(b, l.typeEntry + 4, 0xFFFFFFFF); }},
        {"root id entries running past the section", [](Bytes& b, const Layout& l) { put16(b, l.root + 14, 0xFFFF); }},
        {"language named entries running past the section",
         [](Bytes& b, const Layout& l) { put16(b, l.languageDirectory + 12, 0xFFFF); }},
        {"data entry running past the section",
         [](Bytes& b, const Layout& l) {
             const std::size_t sectionEnd = get32(b, l.resourceSection + 20) + get32(b, l.resourceSection + 16);
             put32(b, l.languageEntries + 4, static_cast<std::uint32_t>(sectionEnd - l.root - 8));
         }},
        {"block RVA past the image", [](Bytes& b, const Layout& l) { put32(b, l.dataEntry, 0xFFFFFFF0); }},
        {"container smaller than the block header", [](Bytes& b, const Layout& l) { put32(b, l.dataEntry + 4, 5); }},
        // The tree in the headers, and SizeOfHeaders ending on a sector
        // inside it.
        {"SizeOfHeaders ending on a sector inside the tree",
         [](Bytes& b, const Layout& l) {
             moveTreeToHeaders(b, l);
             put32(b, l.optionalHeader + 60, static_cast<std::uint32_t>((headerSlack(l) + l.dataEntry - l.root) & ~std::size_t{511}));
         }},
        {"wLength of 1", [](Bytes& b, const Layout& l) { put16(b, l.block, 1); }},
        {"wLength short of the key's terminator", [](Bytes& b, const Layout& l) { put16(b, l.block, 37); }},
        // Raw data of a section on a page is taken from its sector's start.
        {"resource raw data one byte further", [](Bytes& b, const Layout& l) { shiftResourceRawData(b, l, 1); }},
        {"resource raw data ending past the file's last sector",
         [](Bytes& b, const Layout& l) {
             ASSERT_EQ(b.size() % 512, 0u);
             put32(b, l.resourceSection + 16, static_cast<std::uint32_t>(b.size() - get32(b, l.resourceSection + 20) + 1));
         }},
        {"file ending a whole sector short of the resource raw data",
         [](Bytes& b, const Layout& l) {
             b.resize(get32(b, l.resourceSection + 20) + get32(b, l.resourceSection + 16) - 512);
         }},
        {"resource section without access rights",
         [](Bytes& b, const Layout& l) { put32(b, l.resourceSection + 36, 0x00000040); }},
        // A range that reaches past 4 GiB has wrapped around: no section holds the tree.
        {"resource VirtualSize reaching past 4 GiB",
         [](Bytes& b, const Layout& l) { put32(b, l.resourceSection + 8, 0xFFFFFFFF); }},
        {"resource directory Size short of its root's header",
         [](Bytes& b, const Layout& l) { put32(b, l.resourceDirectory + 4, 15); }},
        {"section table running past the end of the file",
         [](Bytes& b, const Layout& l) {
             put16(b, l.fileHeader + 2, static_cast<std::uint32_t>((b.size() - l.sectionTable) / sectionHeaderSize + 1));
         }},
        // Sections are laid in table order: the later one covers the tree.
        {"a later section laid over the resource section",
         [](Bytes& b, const Layout& l) {
             ASSERT_EQ(l.resourceSection, sectionHeader(l, l.sectionCount - 1));
             const std::size_t other = sectionHeader(l, l.sectionCount - 2);
             put32(b, other + 12, get32(b, l.resourceSection + 12));
             std::swap_ranges(at(b, other), at(b, other + sectionHeaderSize), at(b, l.resourceSection));
         }},
        // Kept apart from Windows: its version API reads this block, having
        // written its own marker over the block's header.
        {"wLength of 0", [](Bytes& b, const Layout& l) { put16(b, l.block, 0); }},
    };
    for (const char* architecture : architectures) {
        const Bytes original = load(std::string("typical-") + architecture + ".dll");
        const Layout layout = layoutOf(original);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(architecture) + ": " + c.what);
            Bytes image = original;
            c.change(image, layout);
            EXPECT_EQ(readBoth(image), std::nullopt);
        }
    }
}

TEST(PeVersion, ReadsCraftedImages) {
    const struct {
        const char* what;
        const char* fixture;
        Change change;
        std::optional<Root> root;
    } cases[] = {
        {"NumberOfRvaAndSizes of 3", "typical", [](Bytes& b, const Layout& l) { put32(b, l.rvaCount, 3); }, typicalRoot},
        // Checking the signature is the caller's part.
        {"signature patched away", "typical", [](Bytes& b, const Layout& l) { put32(b, l.block + 40, 0); },
         Root{52, 0, 0x0001000F, 0x007B002D}},
        // The block is wLength bytes, not the container's Size.
        {"container larger than its block", "typical",
         [](Bytes& b, const Layout& l) { put32(b, l.dataEntry + 4, get32(b, l.dataEntry + 4) + 0x100); },
         typicalRoot},
        // Raw data of a section on a page is taken in whole sectors; any
        // other section's as written.
        {"resource raw data 512 bytes further", "typical",
         [](Bytes& b, const Layout& l) { shiftResourceRawData(b, l, 512); }, typicalRoot},
        {"PointerToRawData rounded down to 512", "typical",
         [](Bytes& b, const Layout& l) {
             b.resize(b.size() + 512);
             put32(b, l.resourceSection + 20, get32(b, l.resourceSection + 20) + 511);
         },
         typicalRoot},
        {"PointerToRawData as written in a section that starts inside a page", "typical",
         [](Bytes& b, const Layout& l) {
             moveResourceSection(b, l, get32(b, l.resourceSection + 12) + 0x80);
             shiftResourceRawData(b, l, 1);
         },
         typicalRoot},
        {"SizeOfRawData ending inside the block", "typical",
         [](Bytes& b, const Layout& l) {
             const std::size_t blockEnd = l.block + get16(b, l.block);
             put32(b, l.resourceSection + 16, static_cast<std::uint32_t>(blockEnd - 1 - get32(b, l.resourceSection + 20)));
         },
         typicalRoot},
        // Past its raw data a section reads as zero, up to the end of its page.
        {"block running past the raw data's last sector", "typical",
         [](Bytes& b, const Layout& l) {
             ASSERT_GT(l.block + get16(b, l.block), get32(b, l.resourceSection + 20) + 512);
             put32(b, l.resourceSection + 16, 512);
         },
         typicalRoot},
        // What lies past the end of the file reads as zero.
        {"file ending inside the block's last sector", "typical",
         [](Bytes& b, const Layout& l) { b.resize(l.block + get16(b, l.block) - 1); }, typicalRoot},
        // A section holds an RVA before the headers do.
        {"SizeOfHeaders past the resource section", "typical",
         [](Bytes& b, const Layout& l) { put32(b, l.optionalHeader + 60, get32(b, l.dataEntry) + 1); }, typicalRoot},
        {"an earlier section laid under the resource section", "typical",
         [](Bytes& b, const Layout& l) {
             ASSERT_LT(l.sectionTable, l.resourceSection);
             put32(b, l.sectionTable + 12, get32(b, l.resourceSection + 12));
         },
         typicalRoot},
        {"a later section without raw data over the resource section", "typical",
         [](Bytes& b, const Layout& l) {
             const std::size_t other = sectionHeader(l, l.sectionCount - 2);
             put32(b, other + 12, get32(b, l.resourceSection + 12));
             put32(b, other + 20, 0);
             std::swap_ranges(at(b, other), at(b, other + sectionHeaderSize), at(b, l.resourceSection));
         },
         typicalRoot},
        {"an earlier section whose range wraps past 4 GiB", "typical",
         [](Bytes& b, const Layout& l) { put32(b, l.sectionTable + 16, 0xFFFFFFFF); }, typicalRoot},
        // Kept apart from Wine, which refuses a section at RVA 0.
        {"an earlier section at RVA 0", "typical", [](Bytes& b, const Layout& l) { put32(b, l.sectionTable + 12, 0); },
         typicalRoot},
        // In a flat image the file itself shows where no section lays data.
        {"flat image: SizeOfRawData 0", "typical-align80",
         [](Bytes& b, const Layout& l) { put32(b, l.resourceSection + 16, 0); }, typicalRoot},
        {"flat image: PointerToRawData as written", "typical-align80",
         [](Bytes& b, const Layout& l) { shiftResourceRawData(b, l, 1); }, typicalRoot},
        {"resource tree in the headers", "typical", moveTreeToHeaders, typicalRoot},
        // The headers are mapped in whole sectors.
        {"resource tree in the headers, SizeOfHeaders ending inside its data entry", "typical",
         [](Bytes& b, const Layout& l) {
             moveTreeToHeaders(b, l);
             put32(b, l.optionalHeader + 60, static_cast<std::uint32_t>(headerSlack(l) + l.dataEntry - l.root + 8));
         },
         typicalRoot},
        {"version block ending exactly at the end of its section's raw data", "typical",
         [](Bytes& b, const Layout& l) {
             const std::size_t blockEnd = l.block + get16(b, l.block);
             put32(b, l.resourceSection + 16, static_cast<std::uint32_t>(blockEnd - get32(b, l.resourceSection + 20)));
         },
         typicalRoot},
        // An RVA of SizeOfHeaders or more lies in a section, not in the headers.
        {"resource RVA exactly at SizeOfHeaders", "typical",
         [](Bytes& b, const Layout& l) { put32(b, l.optionalHeader + 60, get32(b, l.resourceDirectory)); },
         typicalRoot},
        {"an earlier section ending exactly where the resource RVA begins", "typical",
         [](Bytes& b, const Layout& l) {
             ASSERT_LT(l.sectionTable, l.resourceSection);
             const std::size_t earlier = l.resourceSection - 40;
             put32(b, earlier + 12, get32(b, l.resourceDirectory) - get32(b, earlier + 16));
         },
         typicalRoot},
        {"named entries before the language entries: the directory's first", "typical",
         [](Bytes& b, const Layout& l) { put16(b, l.languageDirectory + 12, 1); }, typicalRoot},
        // Ids are searched by halving, as the loader does: one out of order
        // can be missed.
        {"name ids out of order", "languages",
         [](Bytes& b, const Layout& l) {
             const std::size_t ids = l.nameDirectory + 16 + 8 * get16(b, l.nameDirectory + 12);
             std::swap_ranges(at(b, ids), at(b, ids + 8), at(b, ids + 8));
         },
         std::nullopt},
        // The language entries relabelled; the first holds 4.7, the second 4.9.
        {"language ids out of order: neutral missed, the first taken", "languages",
         [](Bytes& b, const Layout& l) {
             put32(b, l.languageEntries, 0x0407);
             put32(b, l.languageEntries + 8, 0x0000);
         },
         Root{52, fixedInfoSignature, 0x00040007, 0}},
        {"neutral before English (United States)", "languages",
         [](Bytes& b, const Layout& l) {
             put32(b, l.languageEntries, 0x0000);
             put32(b, l.languageEntries + 8, 0x0409);
         },
         Root{52, fixedInfoSignature, 0x00040007, 0}},
        {"neither: the first", "languages",
         [](Bytes& b, const Layout& l) {
             put32(b, l.languageEntries, 0x040C);
             put32(b, l.languageEntries + 8, 0x0419);
         },
         Root{52, fixedInfoSignature, 0x00040007, 0}},
        // The key is any text; the value follows its terminator.
        {"key not VS_VERSION_INFO", "typical",
         [](Bytes& b, const Layout& l) { put16(b, l.block + 6 + 2 * 14, 'o'); }, typicalRoot},
        {"key without its terminator, the padding ending it", "typical",
         [](Bytes& b, const Layout& l) { put16(b, l.block + 6 + 2 * 15, 'X'); }, typicalRoot},
        {"a one-letter key, the value after it", "typical",
         [](Bytes& b, const Layout& l) { rewriteKey(b, l, u"X"); }, typicalRoot},
        // A printable byte at offset 4 makes it a 16-bit block, whose key is
        // in single bytes from there.
        {"a 16-bit block", "typical",
         makeSixteenBitBlock,
         typicalRoot},
        // wType 0x41 reads as the key "A", and the value at 8 is the
        // 32-bit key's text: "S_", "RS", "IO".
        {"wType whose low byte is printable", "typical", [](Bytes& b, const Layout& l) { put16(b, l.block + 4, 0x41); },
         Root{52, 0x005F0053, 0x00530052, 0x004F0049}},
        // The block is the data up to its wLength or the data's Size,
        // whichever ends first, and the value no longer than the block.
        {"wLength larger than its container", "typical",
         [](Bytes& b, const Layout& l) { put32(b, l.dataEntry + 4, get16(b, l.block) - 1); }, typicalRoot},
        {"container ending with the root value", "typical",
         [](Bytes& b, const Layout& l) { put32(b, l.dataEntry + 4, 92); }, typicalRoot},
        {"wValueLength past the block", "typical", [](Bytes& b, const Layout& l) { put16(b, l.block + 2, 0xFFFF); },
         Root{500 - 40, fixedInfoSignature, 0x0001000F, 0x007B002D}},
        // Kept apart from Windows, whose version API reads a value here that
        // its own marker at the block's end has partly overwritten.
        {"wLength ending inside the root value", "typical", [](Bytes& b, const Layout& l) { put16(b, l.block, 91); },
         Root{51, fixedInfoSignature, 0x0001000F, 0x007B002D}},
    };
    for (const char* architecture : architectures) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(architecture) + ": " + c.what);
            Bytes image = load(std::string(c.fixture) + "-" + architecture + ".dll");
            const Layout layout = layoutOf(image);
            c.change(image, layout);
            EXPECT_EQ(readBoth(image), c.root);
        }
    }
}

// --- Images at each bound the reader checks -----------------------------

TEST(PeVersion, ReadsImagesAtEachBoundItChecks) {
    const std::vector<pe_edges::Edge> rows = pe_edges::edges();
    for (const char* architecture : architectures) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(architecture) + ": " + row.what);
            Bytes image = load(row.fixture + "-" + architecture + ".dll");
            row.change(image, layoutOf(image));
            EXPECT_EQ(readBoth(image), row.root);
        }
    }
}

// --- The root query on a copy of the block's first bytes ----------------

TEST(FindRootValue, StaysInsideALoweredLength) {
    Bytes block;
    ASSERT_TRUE(readBoth(load("typical-pe32plus.dll"), &block));
    // The key ends at 38, the value starts at 40 and is 52 bytes long: the
    // value is found, and no longer than the copy holds after it.
    const struct {
        std::size_t size;
        bool found;
        unsigned length;
    } cases[] = {{37, false, 0}, {38, false, 0}, {39, false, 0}, {40, true, 0}, {41, true, 1},
                 {91, true, 51}, {92, true, 52}, {93, true, 52}};
    for (const auto& c : cases) {
        // The bound is the smaller of wLength and the buffer's size: a copy
        // of `size` bytes with wLength lowered to match or left as it was,
        // and the whole block with wLength lowered to `size`.
        Bytes lowered(block.begin(), at(block, c.size));
        put16(lowered, 0, static_cast<std::uint32_t>(c.size));
        const Bytes cut(block.begin(), at(block, c.size));
        Bytes whole = block;
        put16(whole, 0, static_cast<std::uint32_t>(c.size));
        const Bytes* const copies[] = {&lowered, &cut, &whole};
        for (const Bytes* copy : copies) {
            SCOPED_TRACE(std::to_string(c.size) + (copy == &lowered ? ", lowered" : copy == &cut ? ", cut" : ", whole"));
            void* value = nullptr;
            unsigned length = 0;
            EXPECT_EQ(winsvc::findRootValue(copy->data(), copy->size(), &value, &length), c.found);
            if (c.found) {
                EXPECT_EQ(value, copy->data() + 40);
                EXPECT_EQ(length, c.length);
            }
        }
    }
}

// --- Bytes read from a large file ---------------------------------------

// A file is read through windows of 1024 bytes at offsets aligned to 512.
// The resource section's raw data moved one byte at a time across more
// than a window, in a flat image where PointerToRawData counts as written:
// each value of the tree and the block falls across a window's edge at some
// shift, and the file must read as memory does.
TEST(PeVersion, ReadsAFileAsMemoryWhereverItsValuesFallAgainstTheWindows) {
    for (const char* architecture : architectures) {
        const Bytes original = load(std::string("typical-align80-") + architecture + ".dll");
        const Layout layout = layoutOf(original);
        for (std::uint32_t by = 1; by <= 1100; ++by) {
            Bytes image = original;
            shiftResourceRawData(image, layout, by);
            ASSERT_EQ(readBoth(image), typicalRoot) << architecture << ", raw data " << by << " bytes further";
        }
    }
}

// A 64 MiB image whose resource section sits at the very end, as in a large
// driver: reading its version costs the headers, the tree and the block.
TEST(PeVersion, ReadsLittleOfALargeFile) {
    constexpr std::uint64_t fileSize = std::uint64_t{64} << 20;
    Bytes image = load("typical-pe32plus.dll");
    const Layout layout = layoutOf(image);
    const std::uint32_t raw = get32(image, layout.resourceSection + 20);
    const std::uint32_t rawSize = get32(image, layout.resourceSection + 16);
    const Bytes section(image.begin() + raw, image.begin() + raw + rawSize);
    const std::uint64_t moved = fileSize - rawSize;
    put32(image, layout.resourceSection + 20, static_cast<std::uint32_t>(moved));

    const File file = fileWith(image);
    ASSERT_TRUE(file);
    const int fd = fileno(file.get());
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(fileSize)), 0);
    ASSERT_EQ(pwrite(fd, section.data(), section.size(), static_cast<off_t>(moved)), static_cast<ssize_t>(rawSize));

    std::uint64_t bytesRead = 0;
    Bytes block;
    ASSERT_TRUE(winsvc::readVersionBlockFromFile(fd, block, &bytesRead));
    EXPECT_EQ(rootOf(block), typicalRoot);
    EXPECT_GT(bytesRead, 0u);
    EXPECT_LT(bytesRead, 64u * 1024);

    // The count is added to, not set.
    const std::uint64_t once = bytesRead;
    ASSERT_TRUE(winsvc::readVersionBlockFromFile(fd, block, &bytesRead));
    EXPECT_EQ(bytesRead, 2 * once);
}

}  // namespace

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
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "little_endian.h"

namespace {

using Bytes = std::vector<unsigned char>;

std::string fixturePath(const std::string& name) { return std::string(PE_FIXTURES) + "/" + name; }

Bytes load(const std::string& name) {
    std::ifstream in(fixturePath(name), std::ios::binary);
    EXPECT_TRUE(in) << "missing fixture " << name;
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

using little_endian::get16;
using little_endian::get32;
using little_endian::put16;
using little_endian::put32;

// An iterator `offset` bytes into `bytes`.
template <class Buffer>
auto at(Buffer& bytes, std::size_t offset) {
    return bytes.begin() + static_cast<std::ptrdiff_t>(offset);
}

// --- Where a well-formed fixture keeps its fields (file offsets) --------

constexpr std::uint32_t subdirectoryBit = 0x80000000;

struct Layout {
    std::size_t peHeader;
    std::size_t fileHeader;
    std::size_t optionalHeader;
    std::size_t rvaCount;           // NumberOfRvaAndSizes
    std::size_t resourceDirectory;  // data directory 2: RVA, Size
    std::size_t sectionTable;
    std::size_t sectionCount;
    std::size_t resourceSection;    // the header of the section holding the tree
    std::size_t root;
    std::size_t typeEntry;          // RT_VERSION in the root
    std::size_t nameDirectory;
    std::size_t nameEntry;          // id 1
    std::size_t languageDirectory;
    std::size_t languageEntries;    // its first id entry
    std::size_t dataEntry;          // that entry's data entry
    std::size_t block;              // and the block it points at
};

std::size_t idEntry(const Bytes& image, std::size_t directory, std::uint32_t id) {
    const std::size_t named = get16(image, directory + 12), ids = get16(image, directory + 14);
    for (std::size_t i = named; i < named + ids; ++i) {
        if (get32(image, directory + 16 + 8 * i) == id) return directory + 16 + 8 * i;
    }
    ADD_FAILURE() << "no entry " << id << " in the directory at " << directory;
    return 0;
}

Layout layoutOf(const Bytes& image) {
    Layout l{};
    l.peHeader = get32(image, 0x3C);
    l.fileHeader = l.peHeader + 4;
    l.optionalHeader = l.fileHeader + 20;
    l.rvaCount = l.optionalHeader + (get16(image, l.optionalHeader) == 0x20b ? 108 : 92);
    l.resourceDirectory = l.rvaCount + 4 + 2 * 8;
    l.sectionTable = l.optionalHeader + get16(image, l.fileHeader + 16);
    l.sectionCount = get16(image, l.fileHeader + 2);
    const std::uint32_t resourceRva = get32(image, l.resourceDirectory);
    for (std::size_t i = 0; i < l.sectionCount && !l.resourceSection; ++i) {
        const std::size_t section = l.sectionTable + 40 * i;
        const std::uint32_t va = get32(image, section + 12);
        if (va <= resourceRva && resourceRva - va < get32(image, section + 16)) l.resourceSection = section;
    }
    EXPECT_NE(l.resourceSection, 0u);
    const auto offsetOf = [&](std::uint32_t rva) {
        return rva - get32(image, l.resourceSection + 12) + get32(image, l.resourceSection + 20);
    };
    l.root = offsetOf(resourceRva);
    l.typeEntry = idEntry(image, l.root, 16);
    l.nameDirectory = l.root + (get32(image, l.typeEntry + 4) & ~subdirectoryBit);
    l.nameEntry = idEntry(image, l.nameDirectory, 1);
    l.languageDirectory = l.root + (get32(image, l.nameEntry + 4) & ~subdirectoryBit);
    l.languageEntries = l.languageDirectory + 16 + 8 * get16(image, l.languageDirectory + 12);
    l.dataEntry = l.root + get32(image, l.languageEntries + 4);
    l.block = offsetOf(get32(image, l.dataEntry));
    return l;
}

// Where the tree goes in the headers: the slack after the section table.
std::size_t headerSlack(const Layout& l) { return (l.sectionTable + 40 * l.sectionCount + 15) & ~std::size_t{15}; }

// Copies the resource tree (directories and data entries, which come before
// the block) into the headers' slack and points the resource directory at
// it: an RVA below SizeOfHeaders is a file offset. The block stays put.
void moveTreeToHeaders(Bytes& b, const Layout& l) {
    ASSERT_LT(l.root, l.block);
    const std::size_t slack = headerSlack(l), treeSize = l.block - l.root;
    ASSERT_LE(slack + treeSize, get32(b, l.optionalHeader + 60));
    ASSERT_TRUE(std::all_of(at(b, slack), at(b, slack + treeSize), [](unsigned char c) { return c == 0; }));
    std::copy(at(b, l.root), at(b, l.block), at(b, slack));
    put32(b, l.resourceDirectory, static_cast<std::uint32_t>(slack));
}

// --- What the readers find ----------------------------------------------

// The root value as the report reads it.
struct Root {
    unsigned length;
    std::uint32_t signature;
    std::uint32_t fileVersionMS;
    std::uint32_t fileVersionLS;
    bool operator==(const Root&) const = default;
};

void PrintTo(const Root& root, std::ostream* out) {
    *out << std::hex << "{length 0x" << root.length << ", signature 0x" << root.signature << ", version 0x"
         << root.fileVersionMS << " 0x" << root.fileVersionLS << "}";
}

// VS_FIXEDFILEINFO's dwSignature.
constexpr std::uint32_t fixedInfoSignature = 0xFEEF04BD;

constexpr Root typicalRoot{52, fixedInfoSignature, 0x0001000F, 0x007B002D};  // 1.15.123.45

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
        // The first section in table order takes the RVA, and holds no tree.
        {"an earlier section overlapping the resource section",
         [](Bytes& b, const Layout& l) {
             ASSERT_LT(l.sectionTable, l.resourceSection);
             put32(b, l.sectionTable + 12, get32(b, l.resourceSection + 12));
         }},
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
        {"wLength larger than its container",
         [](Bytes& b, const Layout& l) { put32(b, l.dataEntry + 4, get16(b, l.block) - 1); }},
        {"resource section ending inside the block",
         [](Bytes& b, const Layout& l) {
             const std::size_t blockEnd = l.block + get16(b, l.block);
             put32(b, l.resourceSection + 16, static_cast<std::uint32_t>(blockEnd - 1 - get32(b, l.resourceSection + 20)));
         }},
        // The tree in the headers, and SizeOfHeaders ending inside its data entry.
        {"SizeOfHeaders ending inside the tree",
         [](Bytes& b, const Layout& l) {
             moveTreeToHeaders(b, l);
             put32(b, l.optionalHeader + 60, static_cast<std::uint32_t>(headerSlack(l) + l.dataEntry - l.root + 8));
         }},
        {"wLength of 1", [](Bytes& b, const Layout& l) { put16(b, l.block, 1); }},
        {"wLength short of the key's terminator", [](Bytes& b, const Layout& l) { put16(b, l.block, 37); }},
        {"wValueLength one past wLength",
         [](Bytes& b, const Layout& l) { put16(b, l.block + 2, get16(b, l.block) - 40 + 1); }},
        {"key not VS_VERSION_INFO", [](Bytes& b, const Layout& l) { put16(b, l.block + 6 + 2 * 14, 'o'); }},
        {"key without its terminator", [](Bytes& b, const Layout& l) { put16(b, l.block + 6 + 2 * 15, 'X'); }},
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
        Root root;
    } cases[] = {
        {"NumberOfRvaAndSizes of 3", "typical", [](Bytes& b, const Layout& l) { put32(b, l.rvaCount, 3); }, typicalRoot},
        // Checking the signature is the caller's part.
        {"signature patched away", "typical", [](Bytes& b, const Layout& l) { put32(b, l.block + 40, 0); },
         {52, 0, 0x0001000F, 0x007B002D}},
        // The block is wLength bytes, not the container's Size.
        {"container larger than its block", "typical",
         [](Bytes& b, const Layout& l) { put32(b, l.dataEntry + 4, get32(b, l.dataEntry + 4) + 0x100); },
         typicalRoot},
        // PointerToRawData is taken as written, not rounded to 512.
        {"resource raw data one byte further", "typical",
         [](Bytes& b, const Layout& l) {
             const std::uint32_t raw = get32(b, l.resourceSection + 20);
             b.insert(b.begin() + raw, 0);
             put32(b, l.resourceSection + 20, raw + 1);
         },
         typicalRoot},
        {"resource tree in the headers", "typical", moveTreeToHeaders, typicalRoot},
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
        // The language entries relabelled; the first holds 4.7, the second 4.9.
        {"neutral second", "languages",
         [](Bytes& b, const Layout& l) {
             put32(b, l.languageEntries, 0x0407);
             put32(b, l.languageEntries + 8, 0x0000);
         },
         {52, fixedInfoSignature, 0x00040009, 0}},
        {"neutral before English (United States)", "languages",
         [](Bytes& b, const Layout& l) {
             put32(b, l.languageEntries, 0x0000);
             put32(b, l.languageEntries + 8, 0x0409);
         },
         {52, fixedInfoSignature, 0x00040007, 0}},
        {"neither: the first", "languages",
         [](Bytes& b, const Layout& l) {
             put32(b, l.languageEntries, 0x040C);
             put32(b, l.languageEntries + 8, 0x0407);
         },
         {52, fixedInfoSignature, 0x00040007, 0}},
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

// --- The root query on a copy of the block's first bytes ----------------

TEST(FindRootValue, StaysInsideALoweredLength) {
    Bytes block;
    ASSERT_TRUE(readBoth(load("typical-pe32plus.dll"), &block));
    // The key ends at 38, the value starts at 40 and is 52 bytes long.
    const struct {
        std::size_t size;
        bool found;
    } cases[] = {{37, false}, {91, false}, {92, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        Bytes copy(block.begin(), at(block, c.size));
        put16(copy, 0, static_cast<std::uint32_t>(c.size));
        void* value = nullptr;
        unsigned length = 0;
        EXPECT_EQ(winsvc::findRootValue(copy.data(), copy.size(), &value, &length), c.found);
        if (c.found) {
            EXPECT_EQ(value, copy.data() + 40);
            EXPECT_EQ(length, 52u);
        }
    }
}

// --- Bytes read from a large file ---------------------------------------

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

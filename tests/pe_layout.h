// Where a well-formed PE fixture keeps the fields the version-resource
// reader looks at, found by parsing the fixture (so that no test depends on
// where a given linker puts things), and the changes to them that the
// reader's tests and the Wine differential test share.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "little_endian.h"

namespace pe_layout {

using Bytes = std::vector<unsigned char>;
using little_endian::get16;
using little_endian::get32;
using little_endian::put16;
using little_endian::put32;

// The image files that the fixture build makes (PE_FIXTURES).
inline std::string fixturePath(const std::string& name) { return std::string(PE_FIXTURES) + "/" + name; }

inline Bytes load(const std::string& name) {
    std::ifstream in(fixturePath(name), std::ios::binary);
    EXPECT_TRUE(in) << "missing fixture " << name;
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// An iterator `offset` bytes into `bytes`.
template <class Buffer>
auto at(Buffer& bytes, std::size_t offset) {
    return bytes.begin() + static_cast<std::ptrdiff_t>(offset);
}

constexpr std::uint32_t subdirectoryBit = 0x80000000;
constexpr std::size_t sectionHeaderSize = 40;

// File offsets.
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

inline std::size_t idEntry(const Bytes& image, std::size_t directory, std::uint32_t id) {
    const std::size_t named = get16(image, directory + 12), ids = get16(image, directory + 14);
    for (std::size_t i = named; i < named + ids; ++i) {
        if (get32(image, directory + 16 + 8 * i) == id) return directory + 16 + 8 * i;
    }
    ADD_FAILURE() << "no entry " << id << " in the directory at " << directory;
    return 0;
}

inline Layout layoutOf(const Bytes& image) {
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
        const std::size_t section = l.sectionTable + sectionHeaderSize * i;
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

inline std::size_t sectionHeader(const Layout& l, std::size_t index) {
    return l.sectionTable + sectionHeaderSize * index;
}

// --- Changes ------------------------------------------------------------

// Where the tree goes in the headers: the slack after the section table.
inline std::size_t headerSlack(const Layout& l) {
    return (l.sectionTable + sectionHeaderSize * l.sectionCount + 15) & ~std::size_t{15};
}

// Copies the resource tree (directories and data entries, which come before
// the block) into the headers' slack and points the resource directory at
// it: an RVA below SizeOfHeaders is a file offset. The block stays put.
inline void moveTreeToHeaders(Bytes& b, const Layout& l) {
    ASSERT_LT(l.root, l.block);
    const std::size_t slack = headerSlack(l), treeSize = l.block - l.root;
    ASSERT_LE(slack + treeSize, get32(b, l.optionalHeader + 60));
    ASSERT_TRUE(std::all_of(at(b, slack), at(b, slack + treeSize), [](unsigned char c) { return c == 0; }));
    std::copy(at(b, l.root), at(b, l.block), at(b, slack));
    put32(b, l.resourceDirectory, static_cast<std::uint32_t>(slack));
}

// Moves the resource section's raw data `by` bytes further into the file,
// and its PointerToRawData with it.
inline void shiftResourceRawData(Bytes& b, const Layout& l, std::uint32_t by) {
    const std::uint32_t raw = get32(b, l.resourceSection + 20);
    b.insert(at(b, raw), by, 0);
    put32(b, l.resourceSection + 20, raw + by);
}

// Gives the resource section another VirtualAddress, and the RVAs of the
// tree and of the block with it.
inline void moveResourceSection(Bytes& b, const Layout& l, std::uint32_t virtualAddress) {
    const std::uint32_t by = virtualAddress - get32(b, l.resourceSection + 12);
    put32(b, l.resourceSection + 12, virtualAddress);
    put32(b, l.resourceDirectory, get32(b, l.resourceDirectory) + by);
    put32(b, l.dataEntry, get32(b, l.dataEntry) + by);
}

// Rewrites the block's key as `key`, moving the root value (the fixed
// record) to follow it, aligned to 4 bytes.
inline void rewriteKey(Bytes& b, const Layout& l, const std::u16string& key) {
    constexpr std::size_t fixedSize = 52, keyOffset = 6, typicalValueOffset = 40;
    const Bytes fixed(at(b, l.block + typicalValueOffset), at(b, l.block + typicalValueOffset + fixedSize));
    std::fill(at(b, l.block + keyOffset), at(b, l.block + typicalValueOffset + fixedSize), 0);
    for (std::size_t i = 0; i < key.size(); ++i) put16(b, l.block + keyOffset + 2 * i, key[i]);
    const std::size_t value = (keyOffset + 2 * (key.size() + 1) + 3) & ~std::size_t{3};
    std::copy(fixed.begin(), fixed.end(), at(b, l.block + value));
}

// Rewrites a typical fixture's block as a 16-bit one: from offset 4 its key
// in single bytes, "VS_VERSION_INFO" and its terminator, then the fixed
// record at offset 20.
inline void makeSixteenBitBlock(Bytes& b, const Layout& l) {
    const Bytes fixed(at(b, l.block + 40), at(b, l.block + 92));
    std::fill(at(b, l.block + 4), at(b, l.block + 92), 0);
    const std::string key = "VS_VERSION_INFO";
    std::copy(key.begin(), key.end(), at(b, l.block + 4));
    std::copy(fixed.begin(), fixed.end(), at(b, l.block + 20));
}

// --- Every field the reader may look at ---------------------------------

struct Field {
    std::string name;
    std::size_t offset;
    unsigned width;  // 2 or 4
};

// The DOS and PE headers, the optional header up to the resource directory,
// each section header, each directory and entry on the way to the block,
// the data entry, and the block's header.
inline std::vector<Field> fieldsOf(const Bytes& image, const Layout& l) {
    std::vector<Field> fields{{"e_magic", 0, 2}, {"e_lfanew", 0x3C, 4}, {"Signature", l.peHeader, 4}};
    const struct {
        const char* name;
        std::size_t offset;
        unsigned width;
    } fileHeader[] = {{"Machine", 0, 2},       {"NumberOfSections", 2, 2},      {"TimeDateStamp", 4, 4},
                      {"PointerToSymbolTable", 8, 4}, {"NumberOfSymbols", 12, 4}, {"SizeOfOptionalHeader", 16, 2},
                      {"Characteristics", 18, 2}};
    for (const auto& f : fileHeader) fields.push_back({std::string("FileHeader.") + f.name, l.fileHeader + f.offset, f.width});
    // The optional header's fields at the same offsets in PE32 and PE32+;
    // BaseOfData, ImageBase and the stack and heap sizes, whose place or
    // width differs, are left out.
    const struct {
        const char* name;
        std::size_t offset;
        unsigned width;
    } optionalHeader[] = {{"Magic", 0, 2},           {"SizeOfCode", 4, 4},        {"AddressOfEntryPoint", 16, 4},
                          {"BaseOfCode", 20, 4},     {"SectionAlignment", 32, 4}, {"FileAlignment", 36, 4},
                          {"MajorOperatingSystemVersion", 40, 2}, {"MajorSubsystemVersion", 48, 2},
                          {"SizeOfImage", 56, 4},    {"SizeOfHeaders", 60, 4},    {"CheckSum", 64, 4},
                          {"Subsystem", 68, 2},      {"DllCharacteristics", 70, 2}};
    for (const auto& f : optionalHeader)
        fields.push_back({std::string("OptionalHeader.") + f.name, l.optionalHeader + f.offset, f.width});
    fields.push_back({"OptionalHeader.NumberOfRvaAndSizes", l.rvaCount, 4});
    fields.push_back({"ResourceDirectory.VirtualAddress", l.resourceDirectory, 4});
    fields.push_back({"ResourceDirectory.Size", l.resourceDirectory + 4, 4});
    for (std::size_t i = 0; i < l.sectionCount; ++i) {
        const std::size_t s = sectionHeader(l, i);
        const std::string name = "Section" + std::to_string(i) + (s == l.resourceSection ? "(resources)." : ".");
        const struct {
            const char* name;
            std::size_t offset;
        } section[] = {{"Name", 0},
                       {"VirtualSize", 8},
                       {"VirtualAddress", 12},
                       {"SizeOfRawData", 16},
                       {"PointerToRawData", 20},
                       {"PointerToRelocations", 24},
                       {"Characteristics", 36}};
        for (const auto& f : section) fields.push_back({name + f.name, s + f.offset, 4});
    }
    const struct {
        const char* name;
        std::size_t offset;
    } directories[] = {{"Root", l.root}, {"NameDirectory", l.nameDirectory}, {"LanguageDirectory", l.languageDirectory}};
    for (const auto& d : directories) {
        const std::string name = std::string(d.name) + ".";
        fields.push_back({name + "Characteristics", d.offset, 4});
        fields.push_back({name + "TimeDateStamp", d.offset + 4, 4});
        fields.push_back({name + "MajorVersion", d.offset + 8, 2});
        fields.push_back({name + "NumberOfNamedEntries", d.offset + 12, 2});
        fields.push_back({name + "NumberOfIdEntries", d.offset + 14, 2});
    }
    const struct {
        const char* name;
        std::size_t offset;
    } entries[] = {{"TypeEntry", l.typeEntry}, {"NameEntry", l.nameEntry}, {"LanguageEntry", l.languageEntries}};
    for (const auto& e : entries) {
        fields.push_back({std::string(e.name) + ".Name", e.offset, 4});
        fields.push_back({std::string(e.name) + ".OffsetToData", e.offset + 4, 4});
    }
    fields.push_back({"DataEntry.OffsetToData", l.dataEntry, 4});
    fields.push_back({"DataEntry.Size", l.dataEntry + 4, 4});
    fields.push_back({"DataEntry.CodePage", l.dataEntry + 8, 4});
    fields.push_back({"Block.wLength", l.block, 2});
    fields.push_back({"Block.wValueLength", l.block + 2, 2});
    fields.push_back({"Block.wType", l.block + 4, 2});
    fields.push_back({"Block.szKey[0]", l.block + 6, 2});
    EXPECT_TRUE(std::all_of(fields.begin(), fields.end(),
                            [&](const Field& f) { return f.offset + f.width <= image.size(); }));
    return fields;
}

inline std::uint32_t fieldValue(const Bytes& image, const Field& f) {
    return f.width == 2 ? get16(image, f.offset) : get32(image, f.offset);
}

inline void setField(Bytes& image, const Field& f, std::uint32_t value) {
    if (f.width == 2) put16(image, f.offset, value & 0xFFFF);
    else put32(image, f.offset, value);
}

}  // namespace pe_layout

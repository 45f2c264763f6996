// Images at each bound the version-resource reader checks, exactly at it and
// one byte either side, made from the fixtures. The reader's own tests check
// what it finds in each (tests/peversion_test.cc); the Wine differential
// test checks that the Windows program, through Wine's version.dll, prints
// the same KMDF line (tests/wine_peversion_test.cc), except where the README
// names the difference.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "pe_layout.h"

namespace pe_edges {

using namespace pe_layout;

// The root value as the report reads it.
struct Root {
    unsigned length;
    std::uint32_t signature;
    std::uint32_t fileVersionMS;
    std::uint32_t fileVersionLS;
    bool operator==(const Root&) const = default;
};

inline void PrintTo(const Root& root, std::ostream* out) {
    *out << std::hex << "{length 0x" << root.length << ", signature 0x" << root.signature << ", version 0x"
         << root.fileVersionMS << " 0x" << root.fileVersionLS << "}";
}

// VS_FIXEDFILEINFO's dwSignature.
constexpr std::uint32_t fixedInfoSignature = 0xFEEF04BD;

constexpr Root typicalRoot{52, fixedInfoSignature, 0x0001000F, 0x007B002D};  // 1.15.123.45

constexpr std::uint32_t pageSize = 0x1000;
constexpr std::uint32_t sectorSize = 512;
constexpr std::uint64_t rvaLimit = std::uint64_t{1} << 32;

// Section header fields, as offsets into the header.
constexpr std::size_t virtualSizeField = 8, virtualAddressField = 12, sizeOfRawDataField = 16,
                      pointerToRawDataField = 20, characteristicsField = 36;
constexpr std::size_t sizeOfImageField = 56, sizeOfHeadersField = 60, sectionAlignmentField = 32;

// `value` moved by `by`, which may be negative.
inline std::size_t shifted(std::size_t value, long by) { return static_cast<std::size_t>(static_cast<long>(value) + by); }

inline std::uint32_t resourceVa(const Bytes& b, const Layout& l) { return get32(b, l.resourceSection + virtualAddressField); }
inline std::uint32_t resourceRaw(const Bytes& b, const Layout& l) { return get32(b, l.resourceSection + pointerToRawDataField); }
inline std::size_t blockLength(const Bytes& b, const Layout& l) { return get16(b, l.block); }

// The resource section's raw data made `size` bytes, the file and the
// section's VirtualSize grown to hold them.
inline void setResourceRawSize(Bytes& b, const Layout& l, std::uint32_t size) {
    const std::size_t raw = resourceRaw(b, l);
    if (b.size() < raw + size) b.resize(raw + size);
    put32(b, l.resourceSection + sizeOfRawDataField, size);
    put32(b, l.resourceSection + virtualSizeField, std::max(get32(b, l.resourceSection + virtualSizeField), size));
}

// Copies the `length` bytes at file offset `from` to `to` bytes into the
// resource section, as far as its raw data reaches.
inline void copyIntoResources(Bytes& b, const Layout& l, std::size_t from, std::size_t length, std::size_t to) {
    const std::size_t raw = resourceRaw(b, l), rawSize = get32(b, l.resourceSection + sizeOfRawDataField);
    const Bytes bytes(at(b, from), at(b, from + length));
    for (std::size_t i = 0; i < length && to + i < rawSize; ++i) b.at(raw + to + i) = bytes[i];
}

// The tree's root, as an offset into the resource section.
inline std::size_t rootInSection(const Bytes& b, const Layout& l) { return l.root - resourceRaw(b, l); }

// Moves the block to `offset` bytes into the resource section, and the data
// entry's RVA with it.
inline void moveBlockTo(Bytes& b, const Layout& l, std::size_t offset) {
    copyIntoResources(b, l, l.block, blockLength(b, l), offset);
    put32(b, l.dataEntry, resourceVa(b, l) + static_cast<std::uint32_t>(offset));
}

// Moves the data entry to `offset` bytes into the resource section.
inline void moveDataEntryTo(Bytes& b, const Layout& l, std::size_t offset) {
    copyIntoResources(b, l, l.dataEntry, 16, offset);
    put32(b, l.languageEntries + 4, static_cast<std::uint32_t>(offset - rootInSection(b, l)));
}

// The language directory's header and entries.
inline std::size_t languageDirectoryLength(const Bytes& b, const Layout& l) {
    return 16 + 8 * (get16(b, l.languageDirectory + 12) + get16(b, l.languageDirectory + 14));
}

// Moves the language directory to `offset` bytes into the resource section.
inline void moveLanguageDirectoryTo(Bytes& b, const Layout& l, std::size_t offset) {
    copyIntoResources(b, l, l.languageDirectory, languageDirectoryLength(b, l), offset);
    put32(b, l.nameEntry + 4, subdirectoryBit | static_cast<std::uint32_t>(offset - rootInSection(b, l)));
}

// What follows the resource section's page in the image.
enum class After {
    nothing,     // the image ends with the page
    gap,         // a page that no section maps, then the next section
    section,     // the next section's page
};

// Lays the section before the resource section (its header swapped to come
// after) one or two pages after the resource section's page, and makes the
// image end with it.
inline void placeSectionAfterResources(Bytes& b, const Layout& l, After after) {
    if (after == After::nothing) return;
    const std::size_t other = l.resourceSection - sectionHeaderSize;
    const std::uint32_t va = resourceVa(b, l) + (after == After::gap ? 2 : 1) * pageSize;
    put32(b, other + virtualAddressField, va);
    std::swap_ranges(at(b, other), at(b, other + sectionHeaderSize), at(b, l.resourceSection));
    put32(b, l.optionalHeader + sizeOfImageField, va + pageSize);
}

inline const char* afterName(After after) {
    return after == After::nothing ? "the image's end" : after == After::gap ? "an unmapped page" : "another section";
}

// Who judges a row beside the reader's own tests.
enum class Judge {
    wine,    // the Windows program under Wine prints the same report
    readme,  // a difference the README names: only our own answer is checked
};

struct Edge {
    std::string what;
    std::string fixture;
    std::function<void(Bytes&, const Layout&)> change;
    std::optional<Root> root;
    Judge judge = Judge::wine;
};

// The root value once the block's dwFileVersionLS, and what follows it, read
// as zero.
constexpr Root withoutVersionLS{52, fixedInfoSignature, 0x0001000F, 0};

// Every bound that src/winsvc/peversion.cc checks, with rows exactly at it
// and one byte either side. `change` works on either architecture.
inline std::vector<Edge> edges() {
    std::vector<Edge> rows;
    const int sides[] = {-1, 0, 1};
    const auto side = [](int d) { return d < 0 ? "one byte short of" : d == 0 ? "exactly at" : "one byte past"; };

    // readValue: a value that ends exactly at the end of the file is read.
    // The block is the last thing read, and its last byte the file's last.
    for (const int d : sides) {
        rows.push_back({std::string("block ending ") + side(-d) + " the file's end", "typical",
                        [d](Bytes& b, const Layout& l) { b.resize(shifted(l.block + blockLength(b, l), d)); },
                        typicalRoot});
    }

    // readHeaders: the section table lies inside the file. A copy of it at
    // the file's end, SizeOfOptionalHeader pointing there; the file then
    // ends one byte after it, exactly with it, or one byte inside it.
    for (const int d : sides) {
        rows.push_back({std::string("section table ending ") + side(d) + " the file's end", "typical",
                        [d](Bytes& b, const Layout& l) {
                            const std::size_t table = b.size(), length = l.sectionCount * sectionHeaderSize;
                            b.insert(b.end(), at(b, l.sectionTable), at(b, l.sectionTable + length));
                            put16(b, l.fileHeader + 16, static_cast<std::uint32_t>(table - l.optionalHeader));
                            b.resize(shifted(table + length, -d));
                        },
                        d > 0 ? std::nullopt : std::optional<Root>(typicalRoot)});
    }

    // readHeaders: an image whose SectionAlignment is below a page is laid
    // flat, the file as it lies.
    for (const std::uint32_t alignment : {pageSize - 1, pageSize, pageSize + 1}) {
        rows.push_back({"SectionAlignment " + std::to_string(alignment), "typical",
                        [alignment](Bytes& b, const Layout& l) { put32(b, l.optionalHeader + sectionAlignmentField, alignment); },
                        typicalRoot});
    }

    // readSection: a section on a page takes its raw data from its
    // PointerToRawData rounded down to a sector. The data 511, 512 and 513
    // bytes further; the pointer alone one byte before a sector, 511 and
    // 512 bytes further.
    for (const std::uint32_t by : {511u, 512u, 513u}) {
        rows.push_back({"raw data " + std::to_string(by) + " bytes further", "typical",
                        [by](Bytes& b, const Layout& l) { shiftResourceRawData(b, l, by); },
                        by == 512 ? std::optional<Root>(typicalRoot) : std::nullopt});
    }
    for (const int by : {-1, 511, 512}) {
        rows.push_back({"PointerToRawData " + std::to_string(by) + " bytes further, the data not", "typical",
                        [by](Bytes& b, const Layout& l) {
                            b.resize(b.size() + 512);
                            put32(b, l.resourceSection + pointerToRawDataField,
                                  static_cast<std::uint32_t>(shifted(resourceRaw(b, l), by)));
                        },
                        by == 511 ? std::optional<Root>(typicalRoot) : std::nullopt});
    }

    // readSection: its raw data is taken in whole sectors, and past them it
    // reads as zero. The block moved so that its dwFileVersionLS starts a
    // sector; SizeOfRawData ends one byte before it, with it, or one byte
    // into it.
    for (const int d : sides) {
        rows.push_back({std::string("SizeOfRawData ending ") + side(d) + " a sector inside the root value", "typical",
                        [d](Bytes& b, const Layout& l) {
                            setResourceRawSize(b, l, 3 * sectorSize);
                            moveBlockTo(b, l, sectorSize - 52);
                            put32(b, l.resourceSection + sizeOfRawDataField, static_cast<std::uint32_t>(shifted(sectorSize, d)));
                        },
                        d > 0 ? typicalRoot : withoutVersionLS});
    }

    // mapRva: raw data must not end past the file's last sector (a section
    // on a page) or past the file's end (any other).
    for (const long short_ : {513, 512, 511}) {
        rows.push_back({"file ending " + std::to_string(short_) + " bytes short of the raw data's end", "typical",
                        [short_](Bytes& b, const Layout& l) {
                            b.resize(shifted(resourceRaw(b, l) + get32(b, l.resourceSection + sizeOfRawDataField), -short_));
                        },
                        short_ < 512 ? std::optional<Root>(typicalRoot) : std::nullopt});
    }
    for (const int d : sides) {
        rows.push_back({std::string("section inside a page, the file ending ") + side(d) + " its raw data's end",
                        "typical",
                        [d](Bytes& b, const Layout& l) {
                            moveResourceSection(b, l, resourceVa(b, l) + 0x80);
                            shiftResourceRawData(b, l, 1);
                            const std::size_t rawEnd = resourceRaw(b, l) + get32(b, l.resourceSection + sizeOfRawDataField);
                            b.resize(shifted(rawEnd, d));
                        },
                        d < 0 ? std::nullopt : std::optional<Root>(typicalRoot)});
    }

    // mapRva: a section without raw data in an image laid out by pages, one
    // whose PointerToRawData rounds down to 0 or lies at or past the file's
    // end, lays nothing: the one under it holds the RVA. A later section is
    // laid over the resource section with each pointer. These are the
    // README's overlapping sections where Wine differs: its image lays the
    // file's first sector for a pointer of 1 to 511, and it refuses the image
    // whose later section starts one byte short of the file's end, and its
    // version.dll then reads the file by itself, where the first section in
    // the table holds the RVA.
    const auto laidOver = [](std::function<std::uint32_t(const Bytes&)> pointer) {
        return [pointer](Bytes& b, const Layout& l) {
            const std::size_t other = sectionHeader(l, l.sectionCount - 2);
            put32(b, other + virtualAddressField, resourceVa(b, l));
            put32(b, other + sizeOfRawDataField, sectorSize);
            put32(b, other + pointerToRawDataField, pointer(b));
            std::swap_ranges(at(b, other), at(b, other + sectionHeaderSize), at(b, l.resourceSection));
        };
    };
    for (const std::uint32_t pointer : {0u, 1u, 511u, 512u}) {
        rows.push_back({"a later section over the resource section, PointerToRawData " + std::to_string(pointer),
                        "typical", laidOver([pointer](const Bytes&) { return pointer; }),
                        pointer < sectorSize ? std::optional<Root>(typicalRoot) : std::nullopt,
                        pointer == 0 || pointer == sectorSize ? Judge::wine : Judge::readme});
    }
    for (const int d : sides) {
        rows.push_back({std::string("a later section over the resource section, PointerToRawData ") + side(d) +
                            " the file's end",
                        "typical",
                        laidOver([d](const Bytes& b) { return static_cast<std::uint32_t>(shifted(b.size(), d)); }),
                        d < 0 ? std::nullopt : std::optional<Root>(typicalRoot), d < 0 ? Judge::readme : Judge::wine});
    }

    // mapRva: which section holds an RVA, in a flat image where sizes count
    // as written: a later section ending one byte short of the resource
    // RVA, exactly at it or one byte past it, or starting one byte before
    // it, at it or one byte after it. Wine maps none of these images, and
    // its version.dll, reading the file by itself, takes the first section
    // in the table that holds the RVA: where the later one holds it, that
    // is the README's overlapping sections.
    const auto flatLaidOver = [](int startShift, int endShift) {
        return [startShift, endShift](Bytes& b, const Layout& l) {
            const std::size_t other = sectionHeader(l, l.sectionCount - 2);
            const std::uint32_t rva = get32(b, l.resourceDirectory);
            const std::uint32_t start = static_cast<std::uint32_t>(shifted(rva, startShift));
            put32(b, other + virtualAddressField, start);
            put32(b, other + sizeOfRawDataField, static_cast<std::uint32_t>(shifted(rva, endShift)) - start);
            put32(b, other + virtualSizeField, get32(b, other + sizeOfRawDataField));
            put32(b, other + pointerToRawDataField, static_cast<std::uint32_t>(l.sectionTable));
            std::swap_ranges(at(b, other), at(b, other + sectionHeaderSize), at(b, l.resourceSection));
        };
    };
    for (const int d : sides) {
        rows.push_back({std::string("flat image: a later section ending ") + side(d) + " the resource RVA",
                        "typical-align80", flatLaidOver(-0x40, d),
                        d > 0 ? std::nullopt : std::optional<Root>(typicalRoot), d > 0 ? Judge::readme : Judge::wine});
        rows.push_back({std::string("flat image: a later section starting ") + side(-d) + " the resource RVA",
                        "typical-align80", flatLaidOver(-d, 0x40),
                        d < 0 ? std::optional<Root>(typicalRoot) : std::nullopt, d < 0 ? Judge::wine : Judge::readme});
    }

    // mapRva: in a flat image, what lies past a section's raw data is read
    // on in the file, whether the section sits at its own file offset or
    // elsewhere. SizeOfRawData ends one byte short of the block's end,
    // exactly at it, or one byte past it.
    for (const bool moved : {false, true}) {
        for (const int d : sides) {
            rows.push_back({std::string("flat image") + (moved ? ", raw data one byte further" : "") +
                                ": SizeOfRawData ending " + side(d) + " the block's end",
                            "typical-align80",
                            [moved, d](Bytes& b, const Layout& l) {
                                const std::size_t blockEnd = l.block + blockLength(b, l) - resourceRaw(b, l);
                                if (moved) shiftResourceRawData(b, l, 1);
                                put32(b, l.resourceSection + sizeOfRawDataField, static_cast<std::uint32_t>(shifted(blockEnd, d)));
                            },
                            typicalRoot});
        }
    }

    // mapRva: the headers hold SizeOfHeaders bytes of the file, and zeros
    // after them. The tree moved into the headers; SizeOfHeaders ends one
    // byte short of its data entry's Size, at it (Size reads 0) or one byte
    // past it (Size reads as its low byte, 0xF4, which still holds the root
    // value), and one byte either side of a sector inside the tree, which
    // leaves its directories after the sector as zeros.
    for (const int d : sides) {
        rows.push_back({std::string("tree in the headers, SizeOfHeaders ending ") + side(d) + " its data entry's Size",
                        "typical",
                        [d](Bytes& b, const Layout& l) {
                            moveTreeToHeaders(b, l);
                            const std::size_t size = headerSlack(l) + l.dataEntry - l.root + 4;
                            put32(b, l.optionalHeader + sizeOfHeadersField, static_cast<std::uint32_t>(shifted(size, d)));
                        },
                        d > 0 ? std::optional<Root>(typicalRoot) : std::nullopt});
        rows.push_back({std::string("tree in the headers, SizeOfHeaders ending ") + side(d) + " a sector inside it",
                        "typical",
                        [d](Bytes& b, const Layout& l) {
                            moveTreeToHeaders(b, l);
                            const std::size_t sector = (headerSlack(l) + l.dataEntry - l.root) & ~std::size_t{511};
                            put32(b, l.optionalHeader + sizeOfHeadersField, static_cast<std::uint32_t>(shifted(sector, d)));
                        },
                        std::nullopt});
    }

    // mapRva: a section needs one of the access rights.
    for (const std::uint32_t rights : {0x20000000u, 0x40000000u, 0x80000000u}) {
        rows.push_back({"resource section with rights " + std::to_string(rights >> 29), "typical",
                        [rights](Bytes& b, const Layout& l) {
                            put32(b, l.resourceSection + characteristicsField,
                                  (get32(b, l.resourceSection + characteristicsField) & ~0xE0000000u) | rights);
                        },
                        typicalRoot});
    }

    // readSection: a range that reaches 2^32 has wrapped around. A section
    // on a page reaches to its VirtualSize's page end: the last page below
    // 2^32 holds; a byte more reaches 2^32. Wine maps no section of 2 GiB
    // or more, which the README names, so it agrees only where neither reads.
    for (const std::int64_t end : {std::int64_t{rvaLimit - pageSize}, std::int64_t{rvaLimit - pageSize + 1},
                                   std::int64_t{rvaLimit - 1}, std::int64_t{rvaLimit}, std::int64_t{rvaLimit + 1}}) {
        const bool holds = end <= std::int64_t{rvaLimit - pageSize};
        rows.push_back({"resource VirtualSize reaching 2^32 " + std::to_string(end - std::int64_t{rvaLimit}), "typical",
                        [end](Bytes& b, const Layout& l) {
                            put32(b, l.resourceSection + virtualSizeField, static_cast<std::uint32_t>(end - resourceVa(b, l)));
                        },
                        holds ? std::optional<Root>(typicalRoot) : std::nullopt, holds ? Judge::readme : Judge::wine});
    }
    // In a flat image the range is as written.
    for (const int d : sides) {
        rows.push_back({std::string("flat image: resource SizeOfRawData ending ") + side(d) + " 2^32", "typical-align80",
                        [d](Bytes& b, const Layout& l) {
                            shiftResourceRawData(b, l, 1);
                            put32(b, l.resourceSection + sizeOfRawDataField,
                                  static_cast<std::uint32_t>(static_cast<std::int64_t>(rvaLimit) + d - resourceVa(b, l)));
                        },
                        d < 0 ? std::optional<Root>(typicalRoot) : std::nullopt, d < 0 ? Judge::readme : Judge::wine});
    }

    // holds: the block, a directory and the part of a data entry that is
    // read (OffsetToData and Size) each lie inside their section's last page,
    // and reach its end or one byte past it; the page is the image's last, or
    // an unmapped page or another section follows. One byte past, Wine reads
    // on into the next page where there is one, and faults reading the block
    // or a data entry past the image's end; the README names both.
    for (const After after : {After::nothing, After::gap, After::section}) {
        for (const int d : sides) {
            const std::string where = std::string(side(d)) + " the resource page's end, then " + afterName(after);
            const Judge pastThePage = d > 0 ? Judge::readme : Judge::wine;
            rows.push_back({"block ending " + where, "typical",
                            [d, after](Bytes& b, const Layout& l) {
                                setResourceRawSize(b, l, pageSize);
                                moveBlockTo(b, l, shifted(pageSize - blockLength(b, l), d));
                                placeSectionAfterResources(b, l, after);
                            },
                            d > 0 ? std::nullopt : std::optional<Root>(typicalRoot), pastThePage});
            rows.push_back({"data entry's Size ending " + where, "typical",
                            [d, after](Bytes& b, const Layout& l) {
                                setResourceRawSize(b, l, pageSize);
                                moveDataEntryTo(b, l, shifted(pageSize - 8, d));
                                placeSectionAfterResources(b, l, after);
                            },
                            d > 0 ? std::nullopt : std::optional<Root>(typicalRoot), pastThePage});
            rows.push_back({"language directory ending " + where, "typical",
                            [d, after](Bytes& b, const Layout& l) {
                                setResourceRawSize(b, l, pageSize);
                                moveLanguageDirectoryTo(b, l, shifted(pageSize - languageDirectoryLength(b, l), d));
                                placeSectionAfterResources(b, l, after);
                            },
                            d > 0 ? std::nullopt : std::optional<Root>(typicalRoot),
                            after == After::nothing ? Judge::wine : pastThePage});
        }
    }

    // findRootValue: a byte at offset 4 from a space to 0x7F makes a 16-bit
    // block, whose key "A" or " " ends at 5 and whose value at 8 is the
    // 32-bit key's text.
    for (const std::uint32_t wType : {0x1Fu, 0x20u, 0x7Fu, 0x80u}) {
        const bool sixteenBit = wType >= 0x20 && wType <= 0x7F;
        rows.push_back({"wType " + std::to_string(wType), "typical",
                        [wType](Bytes& b, const Layout& l) { put16(b, l.block + 4, wType); },
                        sixteenBit ? Root{52, 0x005F0053, 0x00530052, 0x004F0049} : typicalRoot});
    }

    // readHeaders: the resource directory's Size covers the root's header.
    for (const std::uint32_t size : {15u, 16u, 17u}) {
        rows.push_back({"resource directory Size " + std::to_string(size), "typical",
                        [size](Bytes& b, const Layout& l) { put32(b, l.resourceDirectory + 4, size); },
                        size < 16 ? std::nullopt : std::optional<Root>(typicalRoot)});
    }
    return rows;
}

}  // namespace pe_edges

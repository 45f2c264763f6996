// The KMDF line of the Windows program under Wine, whose version.dll reads
// the runtime's version resource from the image its loader maps, against
// the Linux program, whose own reader stands in for it, on the same files:
// a sample of Wine's own PE files, and the fixtures with one header or
// resource-directory field changed at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "expected_report.h"
#include "pe_edges.h"
#include "pe_layout.h"
#include "wine_prefix.h"

namespace {

namespace fs = std::filesystem;
using namespace pe_layout;
using wine_prefix::Wine;
using wine_prefix::windows;

const fs::path runtime = windows / "system32/drivers/Wdf01000.sys";

class WinePeVersion : public Wine {
protected:
    // Both programs' reports with `image` as the runtime, and whether they
    // agree; the Windows program's report goes to *windowsOut when given.
    static testing::AssertionResult sameReport(const Bytes& image, std::string* windowsOut = nullptr) {
        std::ofstream(runtime, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        const std::string windowsReport = runKestrane();
        if (windowsOut) *windowsOut = windowsReport;
        const fixture::ProgramRun linux = runLinuxProgram();
        if (linux.status != 0) return testing::AssertionFailure() << "the Linux program ended with " << linux.status;
        if (linux.output != windowsReport) {
            return testing::AssertionFailure() << "Windows program under Wine:\n"
                                               << windowsReport << "\nLinux program:\n"
                                               << linux.output;
        }
        return testing::AssertionSuccess();
    }

    static bool hasKmdfLine(const std::string& report) { return report.find("Wdf01000.sys - version:") != std::string::npos; }
};

const char* const architectures[] = {"pe32", "pe32plus"};

// Every thirtieth file, by name, of Wine's PE32 and PE32+ libraries and
// programs: DLLs, EXEs, drivers and the rest, about a third of them with a
// version resource.
std::vector<fs::path> winePeSample() {
    std::vector<fs::path> sample;
    for (const char* directory :
         {"/usr/lib/i386-linux-gnu/wine/i386-windows", "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows"}) {
        std::vector<fs::path> files;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(directory, error)) {
            if (entry.is_regular_file()) files.push_back(entry.path());
        }
        EXPECT_FALSE(error) << directory << ": " << error.message();
        std::sort(files.begin(), files.end());
        for (std::size_t i = 0; i < files.size(); i += 30) sample.push_back(files[i]);
    }
    return sample;
}

TEST_F(WinePeVersion, SameKmdfLineOnASampleOfWinesOwnPeFiles) {
    const std::vector<fs::path> sample = winePeSample();
    std::size_t withLine = 0;
    for (const fs::path& file : sample) {
        std::ifstream in(file, std::ios::binary);
        const Bytes image(std::istreambuf_iterator<char>(in), {});
        std::string windowsReport;
        EXPECT_TRUE(sameReport(image, &windowsReport)) << file;
        if (hasKmdfLine(windowsReport)) ++withLine;
    }
    std::cout << "Wine's PE files: " << sample.size() << ", " << withLine << " with a version line\n";
    // Both architectures, and enough files with a version to tell.
    EXPECT_GE(sample.size(), 40u);
    EXPECT_GE(withLine, sample.size() / 4);
}

// Changes the readers must agree on, beyond one field at a time: the ways
// in which our reader was found to differ from Wine's version.dll, and
// those next to them.
using Change = void (*)(Bytes&, const Layout&);

// The KMDF line is printed when the root query gives a length that is not
// 0, the whole fixed record lies inside the block read, and it is signed:
// the length the block declares for its value need not cover the record.
TEST_F(WinePeVersion, KmdfLineFollowsTheRecordNotTheDeclaredLength) {
    const struct {
        const char* what;
        Change change;
        bool line;
    } cases[] = {
        {"a value length of 4", [](Bytes& b, const Layout& l) { put16(b, l.block + 2, 4); }, true},
        {"a value length of 51", [](Bytes& b, const Layout& l) { put16(b, l.block + 2, 51); }, true},
        {"a value length of 1", [](Bytes& b, const Layout& l) { put16(b, l.block + 2, 1); }, true},
        {"a value length of 0", [](Bytes& b, const Layout& l) { put16(b, l.block + 2, 0); }, false},
        {"a block ending with the record", [](Bytes& b, const Layout& l) { put16(b, l.block, 92); }, true},
        {"a block ending one byte inside the record", [](Bytes& b, const Layout& l) { put16(b, l.block, 91); }, false},
        {"a block ending inside the record's version", [](Bytes& b, const Layout& l) { put16(b, l.block, 52); }, false},
    };
    for (const char* architecture : architectures) {
        for (const auto& c : cases) {
            Bytes image = load(std::string("typical-") + architecture + ".dll");
            c.change(image, layoutOf(image));
            std::string windowsReport;
            EXPECT_TRUE(sameReport(image, &windowsReport)) << architecture << ": " << c.what;
            EXPECT_EQ(hasKmdfLine(windowsReport), c.line) << architecture << ": " << c.what;
        }
    }
}

TEST_F(WinePeVersion, SameKmdfLineOnCraftedImages) {
    const struct {
        const char* what;
        const char* fixture;
        Change change;
    } cases[] = {
        {"as linked", "typical", [](Bytes&, const Layout&) {}},
        {"linked with sections and file aligned to 0x80", "typical-align80", [](Bytes&, const Layout&) {}},
        {"linked with raw data aligned to 0x40", "typical-filealign40", [](Bytes&, const Layout&) {}},
        {"flat image: SizeOfRawData 0", "typical-align80",
         [](Bytes& b, const Layout& l) { put32(b, l.resourceSection + 16, 0); }},
        {"flat image: raw data one byte further", "typical-align80",
         [](Bytes& b, const Layout& l) { shiftResourceRawData(b, l, 1); }},
        {"raw data one byte further", "typical", [](Bytes& b, const Layout& l) { shiftResourceRawData(b, l, 1); }},
        {"raw data 511 bytes further", "typical", [](Bytes& b, const Layout& l) { shiftResourceRawData(b, l, 511); }},
        {"raw data 512 bytes further", "typical", [](Bytes& b, const Layout& l) { shiftResourceRawData(b, l, 512); }},
        {"PointerToRawData 511 further, the data not", "typical",
         [](Bytes& b, const Layout& l) {
             b.resize(b.size() + 512);
             put32(b, l.resourceSection + 20, get32(b, l.resourceSection + 20) + 511);
         }},
        {"raw data one byte further in a section that starts inside a page", "typical",
         [](Bytes& b, const Layout& l) {
             moveResourceSection(b, l, get32(b, l.resourceSection + 12) + 0x80);
             shiftResourceRawData(b, l, 1);
         }},
        {"SizeOfRawData ending inside the block", "typical",
         [](Bytes& b, const Layout& l) {
             put32(b, l.resourceSection + 16,
                   static_cast<std::uint32_t>(l.block + get16(b, l.block) - 1 - get32(b, l.resourceSection + 20)));
         }},
        {"SizeOfRawData of one sector, the block running past it", "typical",
         [](Bytes& b, const Layout& l) { put32(b, l.resourceSection + 16, 512); }},
        {"SizeOfRawData one past the file's last sector", "typical",
         [](Bytes& b, const Layout& l) {
             put32(b, l.resourceSection + 16, static_cast<std::uint32_t>(b.size() - get32(b, l.resourceSection + 20) + 1));
         }},
        {"file ending inside the block's last sector", "typical",
         [](Bytes& b, const Layout& l) { b.resize(l.block + get16(b, l.block) - 1); }},
        {"file ending a sector short of the raw data", "typical",
         [](Bytes& b, const Layout& l) {
             b.resize(get32(b, l.resourceSection + 20) + get32(b, l.resourceSection + 16) - 512);
         }},
        {"resource section without access rights", "typical",
         [](Bytes& b, const Layout& l) { put32(b, l.resourceSection + 36, 0x00000040); }},
        {"resource section readable only", "typical",
         [](Bytes& b, const Layout& l) { put32(b, l.resourceSection + 36, 0x40000000); }},
        {"resource directory Size 15", "typical", [](Bytes& b, const Layout& l) { put32(b, l.resourceDirectory + 4, 15); }},
        {"resource directory Size 16", "typical", [](Bytes& b, const Layout& l) { put32(b, l.resourceDirectory + 4, 16); }},
        {"section table ending one past the file", "typical",
         [](Bytes& b, const Layout& l) {
             put16(b, l.fileHeader + 2, static_cast<std::uint32_t>((b.size() - l.sectionTable) / sectionHeaderSize + 1));
         }},
        {"section table ending inside the file", "typical",
         [](Bytes& b, const Layout& l) {
             put16(b, l.fileHeader + 2, static_cast<std::uint32_t>((b.size() - l.sectionTable) / sectionHeaderSize));
         }},
        {"an earlier section laid under the resource section", "typical",
         [](Bytes& b, const Layout& l) { put32(b, l.sectionTable + 12, get32(b, l.resourceSection + 12)); }},
        {"a later section laid over the resource section", "typical",
         [](Bytes& b, const Layout& l) {
             const std::size_t other = sectionHeader(l, l.sectionCount - 2);
             put32(b, other + 12, get32(b, l.resourceSection + 12));
             std::swap_ranges(at(b, other), at(b, other + sectionHeaderSize), at(b, l.resourceSection));
         }},
        {"a later section without raw data over the resource section", "typical",
         [](Bytes& b, const Layout& l) {
             const std::size_t other = sectionHeader(l, l.sectionCount - 2);
             put32(b, other + 12, get32(b, l.resourceSection + 12));
             put32(b, other + 20, 0);
             std::swap_ranges(at(b, other), at(b, other + sectionHeaderSize), at(b, l.resourceSection));
         }},
        {"SizeOfHeaders past the resource section", "typical",
         [](Bytes& b, const Layout& l) { put32(b, l.optionalHeader + 60, get32(b, l.dataEntry) + 1); }},
        {"resource tree in the headers", "typical", moveTreeToHeaders},
        {"resource tree in the headers, SizeOfHeaders ending inside its data entry", "typical",
         [](Bytes& b, const Layout& l) {
             moveTreeToHeaders(b, l);
             put32(b, l.optionalHeader + 60, static_cast<std::uint32_t>(headerSlack(l) + l.dataEntry - l.root + 8));
         }},
        {"resource tree in the headers, SizeOfHeaders ending on a sector inside it", "typical",
         [](Bytes& b, const Layout& l) {
             moveTreeToHeaders(b, l);
             put32(b, l.optionalHeader + 60, static_cast<std::uint32_t>((headerSlack(l) + l.dataEntry - l.root) & ~std::size_t{511}));
         }},
        {"name ids out of order", "languages",
         [](Bytes& b, const Layout& l) {
             const std::size_t ids = l.nameDirectory + 16 + 8 * get16(b, l.nameDirectory + 12);
             std::swap_ranges(at(b, ids), at(b, ids + 8), at(b, ids + 8));
         }},
        {"a named entry before the language entry", "typical",
         [](Bytes& b, const Layout& l) { put16(b, l.languageDirectory + 12, 1); }},
        {"key not VS_VERSION_INFO", "typical", [](Bytes& b, const Layout& l) { put16(b, l.block + 6 + 2 * 14, 'o'); }},
        {"a one-letter key", "typical", [](Bytes& b, const Layout& l) { rewriteKey(b, l, u"X"); }},
        {"an empty key", "typical", [](Bytes& b, const Layout& l) { rewriteKey(b, l, u""); }},
        {"wType 0x41: a 16-bit block", "typical", [](Bytes& b, const Layout& l) { put16(b, l.block + 4, 0x41); }},
        {"wType 0x80", "typical", [](Bytes& b, const Layout& l) { put16(b, l.block + 4, 0x80); }},
        {"a 16-bit block", "typical",
         makeSixteenBitBlock},
        {"wLength larger than its container", "typical",
         [](Bytes& b, const Layout& l) { put32(b, l.dataEntry + 4, get16(b, l.block) - 1); }},
        {"container ending with the root value", "typical", [](Bytes& b, const Layout& l) { put32(b, l.dataEntry + 4, 92); }},
        {"wValueLength past the block", "typical", [](Bytes& b, const Layout& l) { put16(b, l.block + 2, 0xFFFF); }},
        {"wLength ending with the root value", "typical", [](Bytes& b, const Layout& l) { put16(b, l.block, 92); }},
    };
    for (const char* architecture : architectures) {
        for (const auto& c : cases) {
            Bytes image = load(std::string(c.fixture) + "-" + architecture + ".dll");
            const Layout layout = layoutOf(image);
            c.change(image, layout);
            EXPECT_TRUE(sameReport(image)) << architecture << ": " << c.what;
        }
    }
}

// Each bound the reader checks, exactly at it and one byte either side
// (tests/pe_edges.h); the rows on a difference that the README names are
// checked by the reader's own tests only.
TEST_F(WinePeVersion, SameKmdfLineAtEachBoundOfTheReader) {
    std::size_t left = 0;
    for (const auto& row : pe_edges::edges()) {
        for (const char* architecture : architectures) {
            Bytes image = load(row.fixture + "-" + architecture + ".dll");
            row.change(image, layoutOf(image));
            if (row.judge == pe_edges::Judge::readme) {
                ++left;
                continue;
            }
            EXPECT_TRUE(sameReport(image)) << architecture << ": " << row.what;
        }
    }
    std::cout << "rows left to the reader's own tests: " << left << "\n";
}

// Where the readers knowingly differ (the README, "Differences from Windows"), and so
// left out of the sweep below: a section at RVA 0, which Wine's image lays
// over the headers; a wLength of 0, over which the version API writes its
// marker; a data Size whose doubled buffer size wraps; and data entries at
// RVAs past the image, on which Wine faults.
bool knownToDiffer(const Field& field, const Layout& layout, std::uint32_t value, std::uint32_t original) {
    const bool allOnes = value == (field.width == 2 ? 0xFFFFu : 0xFFFFFFFFu);
    if (field.name.find(".VirtualAddress") != std::string::npos && field.name.find("Section") == 0 && value == 0 &&
        field.offset != layout.resourceSection + 12)
        return true;
    if (field.name == "Block.wLength" && value == 0) return true;
    if (field.name == "DataEntry.Size" && allOnes) return true;
    if (field.name == "DataEntry.OffsetToData" && allOnes) return true;
    // One byte on, the language entry's OffsetToData leads to a data entry
    // made of the next bytes, whose RVA lies past the image.
    if (field.name == "LanguageEntry.OffsetToData" && value == original + 1) return true;
    return false;
}

// Each field the reader may look at, set in turn to 0, to one more than it
// was and to all ones; each change on one architecture, the two taking
// turns, so that each field is changed on both.
TEST_F(WinePeVersion, SameKmdfLineWithEachFieldChanged) {
    const auto started = std::chrono::steady_clock::now();
    std::size_t variants = 0, left = 0;
    const Bytes originals[2] = {load("typical-pe32.dll"), load("typical-pe32plus.dll")};
    const Layout layouts[2] = {layoutOf(originals[0]), layoutOf(originals[1])};
    const std::vector<Field> fieldSets[2] = {fieldsOf(originals[0], layouts[0]), fieldsOf(originals[1], layouts[1])};
    const std::vector<Field>& fields = fieldSets[0];
    ASSERT_EQ(fields.size(), fieldSets[1].size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
        for (std::size_t j = 0; j < 3; ++j) {
            const std::size_t arch = (i + j) % 2;
            const Field& field = fieldSets[arch][i];
            const std::uint32_t original = fieldValue(originals[arch], field);
            const std::uint32_t allOnes = field.width == 2 ? 0xFFFF : 0xFFFFFFFF;
            const std::uint32_t values[] = {0, (original + 1) & allOnes, allOnes};
            const std::uint32_t value = values[j];
            if (value == original) continue;
            if (knownToDiffer(field, layouts[arch], value, original)) {
                ++left;
                continue;
            }
            Bytes image = originals[arch];
            setField(image, field, value);
            ++variants;
            EXPECT_TRUE(sameReport(image)) << architectures[arch] << ": " << field.name << " = " << value;
        }
    }
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << "fields: " << fields.size() << ", variants: " << variants << " (" << left
              << " left out as known to differ), " << seconds << " s\n";
}

}  // namespace

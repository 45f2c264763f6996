// Our upcase table against Wine's, an implementation of its own: a small
// Windows program (fixtures/wine/upcase_units.cc) reads RtlUpcaseUnicodeChar
// for all 65,536 units under Wine, in the run's prefix (wine_prefix.h), and
// tries Wine's file-name lookup with each unit it upper-cases.
//
// RtlUpcaseUnicodeChar is the mapping to compare with because it is the one
// by which Wine looks file names up without regard to case: the first test
// shows that every unit it upper-cases opens a file by its upper case, and
// that units it leaves alone do not. (CharUpperW and LCMapStringW give the
// same mapping in Wine 8.)
//
// Wine follows a later Unicode version than an NTFS volume's $UpCase: it has
// the case pairs Unicode added since, Georgian Mtavruli and Cherokee lower
// case among them. On those units the volume itself sides with our table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "ntfs_volume.h"
#include "winsvc/textcodec.h"
#include "winsvc/winnames.h"
#include "wine_prefix.h"

namespace {

namespace fs = std::filesystem;
using fixture::ProgramRun;
using wine_prefix::WinePrefix;

// Units that Wine's lookup should not take for one another, though Unicode
// relates them: dotted and dotless i, long s, Kelvin sign, micro sign, final
// sigma, titlecase dz, sharp s.
const std::vector<std::pair<char16_t, char16_t>> unrelatedPairs = {
    {0x0130, u'i'}, {0x0130, u'I'}, {0x0131, u'I'}, {0x017F, u'S'}, {0x212A, u'K'},
    {0x00B5, 0x039C}, {0x03C2, 0x03A3}, {0x01C5, 0x01C4}, {0x00DF, 0x1E9E},
};

std::string hex(unsigned unit) {
    char text[8];
    std::snprintf(text, sizeof text, "U+%04X", unit);
    return text;
}

// What upcase_units.exe reported in the run's prefix.
struct WineUpcaseRun {
    std::string missing;
    std::vector<char16_t> upper;          // RtlUpcaseUnicodeChar of every unit
    std::vector<unsigned char> opens;     // per unit, as the program writes it
    std::vector<unsigned char> pairOpens;  // per unrelated pair
};

WineUpcaseRun readWineUpcase() {
    WineUpcaseRun result;
    if (!fs::exists(UPCASE_UNITS_EXE)) {
        result.missing = "the mingw-w64 i686 compiler (package g++-mingw-w64-i686-win32)";
        return result;
    }
    std::vector<std::string> arguments = {UPCASE_UNITS_EXE, "C:\\upcase-lookup"};
    for (const auto& [made, opened] : unrelatedPairs) {
        arguments.push_back(hex(made).substr(2) + ":" + hex(opened).substr(2));
    }
    const ProgramRun run = wine_prefix::wine(arguments, 120000);
    if (run.status != 0 || run.output.size() != 3 * 0x10000 + unrelatedPairs.size()) {
        result.missing = "a run of upcase_units.exe (status " + std::to_string(run.status) + ", " +
                         std::to_string(run.output.size()) + " bytes)";
        return result;
    }
    const auto byte = [&run](std::size_t i) { return static_cast<unsigned char>(run.output[i]); };
    for (std::size_t u = 0; u < 0x10000; ++u) {
        result.upper.push_back(static_cast<char16_t>(byte(2 * u) | byte(2 * u + 1) << 8));
    }
    for (std::size_t i = 2 * 0x10000; i < run.output.size(); ++i) {
        (i < 3 * 0x10000 ? result.opens : result.pairOpens).push_back(byte(i));
    }
    return result;
}

// Read once, by the first test that asks, in the prefix the run has made.
const WineUpcaseRun& wineUpcase() {
    static const WineUpcaseRun run = readWineUpcase();
    return run;
}

class WineUpcase : public testing::Test {
protected:
    void SetUp() override {
        const std::string missing = !WinePrefix::missing.empty() ? WinePrefix::missing : wineUpcase().missing;
        if (missing.empty()) return;
        // Under CI these tests never skip.
        if (std::getenv("CI") != nullptr) FAIL() << "missing: " << missing;
        GTEST_SKIP() << "Wine tests need " << missing;
    }
};

TEST_F(WineUpcase, LooksFileNamesUpByRtlUpcaseUnicodeChar) {
    std::size_t folded = 0;
    for (unsigned u = 0; u <= 0xFFFF; ++u) {
        if (wineUpcase().upper[u] == u) continue;
        ++folded;
        EXPECT_EQ(wineUpcase().opens[u], 1) << hex(u) << " made, not opened as " << hex(wineUpcase().upper[u]);
    }
    EXPECT_GT(folded, 1000u);
    for (std::size_t i = 0; i < unrelatedPairs.size(); ++i) {
        const auto [made, opened] = unrelatedPairs[i];
        EXPECT_NE(wineUpcase().upper[made], wineUpcase().upper[opened]) << hex(made);
        EXPECT_EQ(wineUpcase().pairOpens[i], 0) << hex(made) << " made, opened as " << hex(opened);
    }
}

// Where Wine and our table differ, unit for unit: letters whose case pair
// Unicode added after the volume's table was made. Wine upper-cases them; our
// table, as the volume's, leaves them as they are. U+0130 is not among them:
// both leave it alone, and neither takes it for "i" or "I".
struct UnitRun {
    unsigned first, last, step;
};
const UnitRun wineOnly[] = {
    {0x023F, 0x0240, 1},  // Latin s and z with swash tail
    {0x0252, 0x0252, 1},  // IPA: turned alpha
    {0x025C, 0x025C, 1},  // reversed open e
    {0x0261, 0x0261, 1},  // script g
    {0x0265, 0x0266, 1},  // turned h, h with hook
    {0x026A, 0x026C, 2},  // small capital i, l with belt
    {0x0282, 0x0282, 1},  // s with hook
    {0x0287, 0x0287, 1},  // turned t
    {0x029D, 0x029E, 1},  // j with crossed-tail, turned k
    {0x03F3, 0x03F3, 1},  // Greek yot
    {0x0525, 0x052F, 2},  // Cyrillic supplement
    {0x10D0, 0x10FA, 1},  // Georgian Mkhedruli, to Mtavruli
    {0x10FD, 0x10FF, 1},
    {0x13F8, 0x13FD, 1},  // Cherokee small letters
    {0x1D8E, 0x1D8E, 1},  // z with palatal hook
    {0x2C5F, 0x2C5F, 1},  // Glagolitic caudate chrivi
    {0x2CEC, 0x2CEE, 2},  // Coptic
    {0x2CF3, 0x2CF3, 1},
    {0x2D27, 0x2D27, 1},  // Georgian Nuskhuri yn and aen
    {0x2D2D, 0x2D2D, 1},
    {0xA661, 0xA661, 1},  // Cyrillic extended-B
    {0xA699, 0xA69B, 2},
    {0xA791, 0xA793, 2},  // Latin extended-D
    {0xA794, 0xA794, 1},
    {0xA797, 0xA7A9, 2},
    {0xA7B5, 0xA7C3, 2},
    {0xA7C8, 0xA7CA, 2},
    {0xA7D1, 0xA7D1, 1},
    {0xA7D7, 0xA7D9, 2},
    {0xA7F6, 0xA7F6, 1},
    {0xAB53, 0xAB53, 1},  // Latin chi
    {0xAB70, 0xABBF, 1},  // Cherokee small letters
};

std::vector<unsigned> listedUnits() {
    std::vector<unsigned> units;
    for (const auto& run : wineOnly) {
        for (unsigned u = run.first; u <= run.last; u += run.step) units.push_back(u);
    }
    return units;
}

TEST_F(WineUpcase, DiffersFromOurTableExactlyOnTheListedUnits) {
    std::vector<unsigned> differing;
    for (unsigned u = 0; u <= 0xFFFF; ++u) {
        if (wineUpcase().upper[u] != winsvc::upcaseUnit(static_cast<char16_t>(u))) differing.push_back(u);
    }
    const std::vector<unsigned> listed = listedUnits();
    EXPECT_EQ(differing, listed);
    for (const unsigned u : listed) {
        EXPECT_EQ(winsvc::upcaseUnit(static_cast<char16_t>(u)), u) << hex(u);
        EXPECT_NE(wineUpcase().upper[u], u) << hex(u);
    }
}

// For each unit where the two differ, the volume decides: a name with the
// unit of lower value and "b" and one with the other unit and "a". Folded
// into one unit, as Wine has it, "a" comes first; kept apart, as our table
// and the volume's have it, the unit of lower value does.
TEST_F(WineUpcase, TheVolumeSidesWithOurTableWhereWineDiffers) {
    const fixture::NtfsVolume volume;
    if (!volume.mounted()) {
        if (std::getenv("CI") != nullptr) FAIL() << "no NTFS volume: " << volume.error;
        GTEST_SKIP() << "no NTFS volume: " << volume.error;
    }
    const auto wineOrder = [](const std::u16string& a, const std::u16string& b) {
        const auto up = [](char16_t c) { return wineUpcase().upper[c]; };
        const std::size_t n = std::min(a.size(), b.size());
        for (std::size_t i = 0; i < n; ++i) {
            if (up(a[i]) != up(b[i])) return up(a[i]) < up(b[i]);
        }
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    };
    for (const unsigned u : listedUnits()) {
        const auto unit = static_cast<char16_t>(u);
        const char16_t low = std::min(unit, wineUpcase().upper[u]), high = std::max(unit, wineUpcase().upper[u]);
        const std::u16string lowName = std::u16string(1, low) + u"b", highName = std::u16string(1, high) + u"a";
        const fs::path directory = volume.mountPoint / hex(u);
        fs::create_directory(directory);
        std::ofstream(directory / winsvc::toBytes(lowName));
        std::ofstream(directory / winsvc::toBytes(highName));
        std::vector<std::string> listed;
        for (const auto& entry : fs::directory_iterator(directory)) listed.push_back(entry.path().filename().string());
        const std::vector<std::string> ours = {winsvc::toBytes(lowName), winsvc::toBytes(highName)};
        EXPECT_EQ(listed, ours) << hex(u);
        EXPECT_TRUE(winsvc::ntfsOrder(lowName, highName)) << hex(u);
        EXPECT_TRUE(wineOrder(highName, lowName)) << hex(u);
    }
}

}  // namespace

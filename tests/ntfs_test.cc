// The name semantics against a real NTFS volume: winsvc::upcaseUnit is the
// volume's own $UpCase table, and winsvc::ntfsOrder is the order in which
// ntfs-3g keeps and lists a directory's index. Also the volume fixture itself.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fixture_tree.h"
#include "ntfs_volume.h"
#include "winsvc/textcodec.h"
#include "winsvc/winnames.h"

namespace {

namespace fs = std::filesystem;
using fixture::NtfsVolume;
using fixture::OnNtfsVolume;
using winsvc::fromBytes;
using winsvc::toBytes;

using Names = std::vector<std::u16string>;

// A directory's names as readdir gives them, "." and ".." left out.
Names listing(const fs::path& directory) {
    Names names;
    DIR* stream = ::opendir(directory.c_str());
    if (stream == nullptr) return names;
    while (const dirent* entry = ::readdir(stream)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(fromBytes(name));
    }
    ::closedir(stream);
    return names;
}

Names inNtfsOrder(Names names) {
    std::sort(names.begin(), names.end(),
              [](const std::u16string& a, const std::u16string& b) { return winsvc::ntfsOrder(a, b); });
    return names;
}

// The names in ASCII, for a readable failure: "[A<0561>]".
std::string shown(const Names& names) {
    std::string text;
    for (const auto& name : names) {
        text += " [";
        for (const char16_t unit : name) {
            if (unit >= 0x20 && unit < 0x7F) {
                text.push_back(static_cast<char>(unit));
            } else {
                char hex[8];
                std::snprintf(hex, sizeof hex, "<%04X>", static_cast<unsigned>(unit));
                text += hex;
            }
        }
        text += "]";
    }
    return text;
}

// Each group goes into a directory of its own, small enough to stay one
// index node, whose listing is then the volume's whole order.
void expectVolumeOrder(const fs::path& mountPoint, const std::vector<Names>& groups) {
    for (std::size_t g = 0; g < groups.size(); ++g) {
        ASSERT_LE(groups[g].size(), 24u) << "a larger directory spans several index nodes";
        const fs::path directory = mountPoint / ("group" + std::to_string(g));
        fs::create_directory(directory);
        for (const auto& name : groups[g]) {
            const int fd = ::open((directory / toBytes(name)).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
            ASSERT_GE(fd, 0) << toBytes(name) << ": " << std::strerror(errno);
            ::close(fd);
        }
        // Every name is there, twins equal once upper-cased too, in our order.
        EXPECT_EQ(shown(listing(directory)), shown(inNtfsOrder(groups[g]))) << "group " << g;
    }
}

TEST(NtfsUpcase, UpcaseUnitIsTheTableOfAFreshVolume) {
    std::string missing = fixture::ntfsVolumeMissing();
    if (missing.empty() && fixture::findTool("ntfscat").empty()) missing = "ntfscat (Debian package ntfs-3g)";
    if (!missing.empty()) {
        if (std::getenv("CI") != nullptr) FAIL() << "missing: " << missing;
        GTEST_SKIP() << "needs " << missing;
    }
    const fixture::TempTree tree;
    const fs::path image = tree.root / "volume";
    ASSERT_EQ(fixture::makeNtfsImage(image), "");
    const fixture::ProgramRun table =
        fixture::runProgram({{fixture::findTool("ntfscat"), image.string(), "$UpCase"}, {}, "", 60000, false, true});
    ASSERT_EQ(table.status, 0);
    ASSERT_EQ(table.output.size(), 2u * 0x10000);
    std::size_t differing = 0;
    for (unsigned u = 0; u <= 0xFFFF; ++u) {
        const auto low = static_cast<unsigned char>(table.output[2 * u]);
        const auto high = static_cast<unsigned char>(table.output[2 * u + 1]);
        const auto upper = static_cast<char16_t>(low | high << 8);
        if (winsvc::upcaseUnit(static_cast<char16_t>(u)) != upper && ++differing <= 10) {
            ADD_FAILURE() << std::hex << "U+" << u << ": volume U+" << int{upper} << ", ours U+"
                          << int{winsvc::upcaseUnit(static_cast<char16_t>(u))};
        }
    }
    EXPECT_EQ(differing, 0u);
}

// Names from many scripts: each group holds names that one upcase table
// orders differently from another (the unit's own value, Unicode's later
// case pairs, code points instead of UTF-16 units), and twins that differ in
// case only, where the volume's tie-break on the units themselves decides.
TEST_F(OnNtfsVolume, DirectoryOrderIsNtfsOrder) {
    const std::vector<Names> groups = {
        // ASCII and Latin-1 around the letters; dotless and dotted i, long s,
        // Kelvin sign, sharp s never meet ASCII.
        {u"a", u"A", u"b", u"B", u"_", u"-", u"~", u"0", u"[", u"i", u"I", u"\u0130", u"\u0131", u"j", u"s",
         u"S", u"\u017f", u"k", u"K", u"\u212a", u"\u00df", u"\u1e9e", u"\u00ff", u"\u0178"},
        // Twins: the shorter first, then the units themselves.
        {u"ab", u"Ab", u"aB", u"AB", u"abc", u"ABC", u"aBc", u"ab.dll", u"AB.DLL", u"Ab.Dll", u"a b", u"a.b",
         u"A.B", u"a-b", u"WUDFx02000.dll", u"wudfx02000.DLL", u"WUDFX.DLL", u"wudfx.dll", u"WUDFx1.dll"},
        // The micro sign stays U+00B5, after the pilcrow's neighbour below it.
        {u"\u00b5", u"\u00b5x", u"\u00b6", u"\u039c", u"\u03bc", u"\u039cx", u"\u03bcx", u"\u03c2", u"\u03c3",
         u"\u03a3", u"\u03c3a", u"\u03a3b", u"\u03c9", u"\u03a9", u"\u2126", u"\u03ac", u"\u0386", u"\u1f00",
         u"\u1f08", u"\u1f00a", u"\u1f08b"},
        // Armenian, Cyrillic.
        {u"\u0561", u"\u0531", u"\u0561a", u"\u0531b", u"\u0562", u"\u0532", u"\u0436", u"\u0416", u"\u0451",
         u"\u0401", u"\u04cf", u"\u04c0", u"\u04cfa", u"\u04c0b", u"\u0500", u"\u0501"},
        // Vietnamese.
        {u"\u1ea1", u"\u1ea0", u"\u1ea1a", u"\u1ea0b", u"\u1eb9", u"\u1eb8", u"\u1ea3", u"\u1ea2", u"\u1ef9",
         u"\u1ef8", u"Vi\u1ec7t", u"VI\u1ec6T", u"vi\u1ec7t"},
        // Fullwidth, Roman numerals, circled letters against ASCII.
        {u"\uff41", u"\uff21", u"\uff41a", u"\uff21b", u"\uff5a", u"\uff3a", u"\u2170", u"\u2160", u"\u2170a",
         u"\u2160b", u"\u217f", u"\u216f", u"\u24d0", u"\u24b6", u"\u24d0a", u"\u24b6b", u"a", u"A"},
        // The dz digraphs: lower to the capital, titlecase its own.
        {u"\u01c6", u"\u01c5", u"\u01c4", u"\u01c6a", u"\u01c4b", u"\u01c5a", u"\u01c9", u"\u01c8", u"\u01c7",
         u"d\u017e", u"D\u017d", u"\u01f3", u"\u01f2", u"\u01f1"},
        // Units whose capital has another UTF-8 length.
        {u"\u0250", u"\u2c6f", u"\u0250a", u"\u2c6fb", u"\u2c65", u"\u023a", u"\u2c65a", u"\u023ab",
         u"\u026b", u"\u2c62", u"\u2c66", u"\u023e", u"\u0240", u"\u2c7f"},
        // Georgian (Mkhedruli stays, Nuskhuri goes to Asomtavruli), Cherokee,
        // and the letters around them.
        {u"\u10d0", u"\u1c90", u"\u10a0", u"\u2d00", u"\u10d0b", u"\u1c90a", u"\u2d00a", u"\u10a0b", u"\u1c00",
         u"\uab70", u"\u13a0", u"\uab70a", u"\u13a0b", u"\u13f8", u"\u13f0", u"\u4e2d"},
        // UTF-16 units, not code points: a surrogate pair sorts below the
        // fullwidth forms.
        {u"\U0001f600", u"\U0001f600a", u"\uff5a", u"\uff3a", u"\u4e2d", u"\u6587", u"\ud55c", u"\u0e44\u0e17\u0e22",
         u"\u05e2\u05d1", u"\u0627\u0644", u"\U00010400", u"\U00010428", u"\ufffd"},
    };
    expectVolumeOrder(volume->mountPoint, groups);
}

// Random names, the same every run, from the units above and plain ASCII.
TEST_F(OnNtfsVolume, RandomNamesListInNtfsOrder) {
    const std::u16string pool =
        u"aAbBiIsSkKzZ_-.0~\u00b5\u039c\u03bc\u0130\u0131\u017f\u212a\u00df\u1e9e\u00ff\u0178\u00e9\u00c9"
        u"\u10d0\u1c90\u10a0\u2d00\u1ea1\u1ea0\u0561\u0531\uff41\uff21\u01c6\u01c5\u01c4\u2170\u2160"
        u"\u0250\u2c6f\u2c65\u023a\u03c9\u03a9\u2126\uab70\u13a0\u4e2d";
    std::mt19937 random(20260101);
    std::vector<Names> groups;
    for (int g = 0; g < 60; ++g) {
        Names group;
        while (group.size() < 20) {
            std::u16string name;
            const std::size_t length = 1 + random() % 6;
            for (std::size_t i = 0; i < length; ++i) name.push_back(pool[random() % pool.size()]);
            if (name == u"." || name == u".." || std::find(group.begin(), group.end(), name) != group.end()) continue;
            group.push_back(name);
        }
        groups.push_back(group);
    }
    expectVolumeOrder(volume->mountPoint, groups);
}

// Every unit the table gives another upper case, with its capital: the unit
// of lower value gets "b", the other "a". Folded into one, "a" decides and
// puts the unit of higher value first; not folded, the unit of lower value
// comes first. The volume's listing tells which it does, for each pair.
TEST_F(OnNtfsVolume, EveryCasePairOfTheTableIsOneOnTheVolume) {
    std::vector<Names> groups(1);
    std::size_t pairs = 0;
    for (unsigned u = 0; u <= 0xFFFF; ++u) {
        const auto unit = static_cast<char16_t>(u);
        const char16_t upper = winsvc::upcaseUnit(unit);
        if (upper == unit) continue;
        const char16_t low = std::min(unit, upper), high = std::max(unit, upper);
        if (groups.back().size() >= 20) groups.emplace_back();
        groups.back().push_back(std::u16string(1, low) + u"b");
        groups.back().push_back(std::u16string(1, high) + u"a");
        ++pairs;
    }
    EXPECT_GT(pairs, 900u);  // the whole table, not the ASCII letters alone
    expectVolumeOrder(volume->mountPoint, groups);
}

TEST_F(OnNtfsVolume, RemountsReadOnlyKeepingWhatWasWritten) {
    std::ofstream(volume->mountPoint / "Windows") << "kept";
    ASSERT_TRUE(volume->remount("ro")) << volume->error;
    std::ifstream kept(volume->mountPoint / "Windows");
    std::string text;
    kept >> text;
    EXPECT_EQ(text, "kept");
    EXPECT_LT(::open((volume->mountPoint / "new").c_str(), O_CREAT | O_WRONLY, 0644), 0);
    EXPECT_EQ(errno, EROFS);
}

// Destroyed with a file still open on it, as a failing test may leave it:
// the mount is gone at once, and so is the directory.
TEST_F(OnNtfsVolume, NeverLeftMountedEvenWhileBusy) {
    const fs::path mountPoint = volume->mountPoint;
    const fs::path root = volume->root;
    const int busy = ::open((mountPoint / "open").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(busy, 0);
    ASSERT_TRUE(fixture::isMountPoint(mountPoint));
    volume.reset();
    EXPECT_FALSE(fixture::isMountPoint(mountPoint));
    EXPECT_FALSE(fs::exists(root));
    ::close(busy);
}

}  // namespace

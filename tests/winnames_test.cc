#include "winsvc/winnames.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "winsvc/textcodec.h"

namespace {

using winsvc::upcaseUnit;

TEST(WinNames, UpcaseMapping) {
    const struct {
        char16_t unit, upper;
    } cases[] = {
        {u'a', u'A'}, {u'z', u'Z'}, {u'A', u'A'}, {u'`', u'`'}, {u'{', u'{'}, {u'_', u'_'},
        {u'\u00e9', u'\u00c9'}, {u'\u00f7', u'\u00f7'}, {u'\u00ff', u'\u0178'}, {u'\u00df', u'\u00df'},
        {u'\u00b5', u'\u00b5'},  // micro sign: not Greek capital Mu
        {u'\u0101', u'\u0100'}, {u'\u013a', u'\u0139'}, {u'\u017e', u'\u017d'},
        {u'\u0130', u'\u0130'}, {u'\u0131', u'\u0131'}, {u'\u017f', u'\u017f'},  // never to ASCII
        {u'\u01c6', u'\u01c4'}, {u'\u01c5', u'\u01c5'}, {u'\u01c4', u'\u01c4'},  // dz digraph, titlecase stays
        {u'\u0250', u'\u2c6f'}, {u'\u2c65', u'\u023a'},                          // UTF-8 length changes
        {u'\u03b1', u'\u0391'}, {u'\u03c2', u'\u03c2'}, {u'\u03bc', u'\u039c'}, {u'\u03c9', u'\u03a9'},  // final sigma stays
        {u'\u0430', u'\u0410'}, {u'\u0451', u'\u0401'}, {u'\u04cf', u'\u04c0'},
        {u'\u0561', u'\u0531'},                          // Armenian
        {u'\u10d0', u'\u10d0'}, {u'\u2d00', u'\u10a0'},  // Georgian: Mkhedruli stays, Nuskhuri to Asomtavruli
        {u'\u1ea1', u'\u1ea0'}, {u'\u1f00', u'\u1f08'},  // Vietnamese, polytonic Greek
        {u'\u2170', u'\u2160'}, {u'\u24d0', u'\u24b6'},  // Roman numeral, circled letter
        {u'\u2126', u'\u2126'}, {u'\u212a', u'\u212a'},  // Ohm and Kelvin signs stay
        {u'\uab70', u'\uab70'}, {u'\ua78c', u'\ua78b'},
        {u'\uff41', u'\uff21'}, {u'\uff5a', u'\uff3a'}, {u'\uff5b', u'\uff5b'},  // fullwidth
        {u'\u4e2d', u'\u4e2d'}, {u'\xdc80', u'\xdc80'}, {u'\xffff', u'\xffff'},
    };
    for (const auto& c : cases) EXPECT_EQ(upcaseUnit(c.unit), c.upper) << std::hex << int{c.unit};
}

// The byte-level prefilter compares the prefix's leading ASCII bytes with the
// name's first bytes. That is sound only while no unit, surrogates (escaped
// bytes) included, is upper-cased across the ASCII boundary in either
// direction: then a name matching an ASCII prefix starts with ASCII units,
// one byte each.
TEST(WinNames, UpcasePreservesWhatTheBytePrefilterReliesOn) {
    for (unsigned u = 0; u <= 0xFFFF; ++u) {
        const auto unit = static_cast<char16_t>(u);
        ASSERT_EQ(unit < 0x80, upcaseUnit(unit) < 0x80) << std::hex << u;
    }
}

TEST(WinNames, NtfsOrder) {
    const struct {
        std::u16string left, right;
        bool before;
    } cases[] = {
        {u"A", u"B", true},
        {u"b", u"A", false},
        {u"a", u"B", true},   // upper-cased first
        {u"_", u"a", false},  // "_" (0x5F) sorts after the upper-cased letters
        {u"-", u".", true},
        // The shorter of two names that share a prefix comes first.
        {u"WUDFx1", u"WUDFx1.dll", true},
        {u"WUDFx1.dll", u"WUDFx1", false},
        {u"wudfx1", u"WUDFX1.DLL", true},
        // Equal when upper-cased: their own units decide.
        {u"AB", u"Ab", true},
        {u"Ab", u"AB", false},
        {u"Ab", u"Ab", false},
        {u"\u1ea0", u"\u1ea1", true},
        {u"", u"a", true},
        {u"", u"", false},
        // A lower-case letter beyond Latin-1 sorts by its capital: its own
        // unit would put it after every name starting with the capital.
        {u"\u1ea1a", u"\u1ea0b", true},  // Vietnamese
        {u"\u0561a", u"\u0531b", true},  // Armenian
        {u"\uff41a", u"\uff21b", true},  // fullwidth
        {u"\u01c6a", u"\u01c4b", true},  // dz digraph
        {u"\u01c5", u"\u01c6", false},   // titlecase Dz (U+01C5) sorts after DZ (U+01C4)
        {u"\u2170a", u"\u2160b", true},  // Roman numeral one
        {u"\u0250a", u"\u2c6fb", true},  // turned a, two UTF-8 bytes, by its three-byte capital
        {u"\u2c65", u"\u0240", true},    // a with stroke sorts as U+023A
        {u"\u00b5", u"\u00b6", true},    // the micro sign stays U+00B5
        {u"\u00b5", u"\u039c", true},
        {u"\u0131", u"J", false},        // dotless i stays U+0131, after ASCII
        {u"\u10d0", u"\u1c00", true},    // Georgian Mkhedruli stays below U+1C90
    };
    for (const auto& c : cases) {
        EXPECT_EQ(winsvc::ntfsOrder(c.left, c.right), c.before)
            << winsvc::toBytes(c.left) << " / " << winsvc::toBytes(c.right);
    }
}

TEST(WinNames, EqualIgnoringCase) {
    const struct {
        std::u16string left, right;
        bool equal;
    } cases[] = {
        {u"System32", u"SYSTEM32", true},
        {u"syst\u00e8me", u"SYST\u00c8ME", true},
        {u"system32", u"system3", false},
        {u"i", u"\u0131", false},
        {u"I", u"\u0130", false},
        {u"s", u"\u017f", false},
        {u"k", u"\u212a", false},
        {u"\u1ea1", u"\u1ea0", true},
        {u"\u0561", u"\u0531", true},
        {u"\uff41", u"\uff21", true},
        {u"\uff41", u"a", false},
        {u"\u01c6", u"\u01c4", true},
        {u"\u01c5", u"\u01c4", false},
        {u"\u2170", u"\u2160", true},
        {u"\u00b5", u"\u039c", false},
        {u"\u00b5", u"\u03bc", false},
        {u"\u03bc", u"\u039c", true},
        {u"\u0250x", u"\u2c6fX", true},   // one name two UTF-8 bytes shorter than the other
        {u"\u2c65", u"\u023a", true},
        {u"\u10d0", u"\u1c90", false},  // Mkhedruli and Mtavruli stay apart
        {u"\u00df", u"\u1e9e", false},
        {u"\xdc80", u"\xdc81", false},  // escaped bytes only ever equal themselves
    };
    for (const auto& c : cases) {
        EXPECT_EQ(winsvc::equalIgnoringCase(c.left, c.right), c.equal)
            << winsvc::toBytes(c.left) << " / " << winsvc::toBytes(c.right);
    }
}

TEST(WinNames, PatternMatching) {
    const struct {
        std::u16string name, pattern;
        bool matches;
    } cases[] = {
        {u"WUDFx02000.dll", u"WUDFx*.dll", true},
        {u"wudfx.DLL", u"WUDFx*.dll", true},
        {u"WUDFx1.dll.old", u"WUDFx*.dll", false},
        {u"xWUDFx1.dll", u"WUDFx*.dll", false},
        {u"WUDFx1.dl", u"WUDFx*.dll", false},
        {u"WUDFx.dll.dll", u"WUDFx*.dll", true},  // "*" backs off to the last ".dll"
        {u"WUDFx1.dll", u"WUDFx?.dll", true},
        {u"WUDFx.dll", u"WUDFx?.dll", false},
        {u"WUDFx12.dll", u"WUDFx?.dll", false},
        {u"\u00e9", u"\u00c9", true},
        {u"wudfx\u1ea1.dll", u"WUDFx\u1ea0*.DLL", true},
        {u"\u0561\u0562.dll", u"\u0531?.dll", true},
        {u"\uff41.dll", u"\uff21*", true},
        {u"\u2170\u2171", u"\u2160\u2161", true},
        {u"\u0250.dll", u"\u2c6f?dll", true},
        {u"\u00b5.dll", u"\u039c*", false},
        {u"\u0131.dll", u"I*", false},
        {u"abc", u"*", true},
        {u"", u"*", true},
        {u"", u"?", false},
        {u"abc", u"a**c", true},
        {u"abc", u"abc**", true},
        {u"abc", u"", false},
        // A final ".*" may match nothing; "?" is always one unit.
        {u"abc", u"abc.*", true},
        {u"abc.txt", u"abc.*", true},
        {u"abcd", u"abc.*", false},
        {u"noext", u"*.*", true},
        {u"dir.d", u"*.d.*", true},
        {u"a.d.x", u"*.d.*", true},
        {u"x.y.z", u"x.*.z", true},
        {u"xz", u"x.*.z", false},
        {u"ab", u"ab?", false},
        {u"WUDFx.dll", u"WUDFx?.dll", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(winsvc::matchesPattern(c.name, c.pattern), c.matches)
            << winsvc::toBytes(c.name) << " / " << winsvc::toBytes(c.pattern);
        // The byte-level prefilter never turns away a name that matches.
        if (c.matches) {
            EXPECT_TRUE(winsvc::mayMatchBytes(winsvc::toBytes(c.name), winsvc::toBytes(winsvc::patternPrefix(c.pattern))))
                << winsvc::toBytes(c.name) << " / " << winsvc::toBytes(c.pattern);
        }
    }
}

TEST(WinNames, BytePrefilterPassesEveryMatchAndRejectsPlainMisses) {
    const struct {
        std::string name, prefix;
        bool passes;
    } cases[] = {
        {"WUDFx02000.dll", "WUDFx", true},
        {"wudfx02000.dll", "WUDFx", true},
        {"WUDFy.dll", "WUDFx", false},
        {"WUDF", "WUDFx", false},
        {"SYST\xc3\x88ME", "syst\xc3\xa8me", true},
        {"syst\xc3\xa8me", "SYST\xc3\x88ME", true},
        {"SYSTEME", "syst\xc3\xa8me", false},          // ASCII never meets a non-ASCII byte
        {"WUDF\xc3\xa9", "WUDFx", false},               // nor a non-ASCII byte an ASCII one
        {"WUDF\xff.dll", "WUDFx", false},               // an escaped byte neither
        {"\xc9\x90x", "\xe2\xb1\xafX", true},           // U+0250 "x" against U+2C6F "X": shorter name
        {"\xe2\xb1\xa5x", "\xc8\xba", true},            // U+2C65 "x" against U+023A: longer name
        {"\xe2\xb1\xafX", "\xc9\x90x", true},           // and the other way round
        {"\xe1\xba\xa1.dll", "\xe1\xba\xa0", true},     // U+1EA1 against U+1EA0
        {"\xff", "\xff", true},
        {"anything", "", true},
    };
    for (const auto& c : cases) EXPECT_EQ(winsvc::mayMatchBytes(c.name, c.prefix), c.passes) << c.name;
}

TEST(WinNames, WholeNamePrefilterPassesEveryEqualNameAndRejectsPlainMisses) {
    const struct {
        std::string name, other;
        bool passes;
    } cases[] = {
        {"System32", "SYSTEM32", true},
        {"system32", "System3", false},
        {"System3", "system32", false},
        {"drivers", "Drivers", true},
        {"Drivers", "Drivers.", false},
        {"syst\xc3\xa8me", "SYST\xc3\x88ME", true},
        {"systeme", "syst\xc3\xa8me", false},        // an ASCII name is never equal to another at another length
        {"syst\xc3\xa8me", "systeme", false},
        {"\xc9\x90x", "\xe2\xb1\xafX", true},        // U+0250 "x" and U+2C6F "X": three bytes and four
        {"\xe2\xb1\xa5", "\xc8\xba", true},          // U+2C65 and U+023A
        {"\xc9\x90x", "y\xe2\xb1\xaf", false},       // ASCII first, unequal
        {"", "", true},
        {"", "a", false},
    };
    for (const auto& c : cases) EXPECT_EQ(winsvc::mayEqualBytes(c.name, c.other), c.passes) << c.name << " / " << c.other;
}

// Soundness over every unit: for every two units equal once upper-cased, a
// name with one of them matches a prefix with the other, and equals the
// whole name with the other, so both prefilters must pass it, whether the
// unit comes first, among ASCII or last.
TEST(WinNames, BytePrefiltersPassEveryNameThatMatches) {
    std::vector<std::vector<char16_t>> byUpper(0x10000);
    for (unsigned u = 0; u <= 0xFFFF; ++u) {
        const auto unit = static_cast<char16_t>(u);
        // A lone surrogate other than an escaped byte stands for no name.
        if (u >= 0xD800 && u <= 0xDFFF && !winsvc::isEscapedByte(unit)) continue;
        byUpper[upcaseUnit(unit)].push_back(unit);
    }
    for (const auto& equals : byUpper) {
        for (const char16_t x : equals) {
            for (const char16_t y : equals) {
                const std::u16string ux(1, x), uy(1, y);
                for (const auto& [name, prefix] : {std::pair{ux + u"dll", uy}, std::pair{u"wu" + ux + u"x", u"WU" + uy},
                                                   std::pair{u"WUDFx" + ux, u"wudfX" + uy}}) {
                    ASSERT_TRUE(winsvc::matchesPattern(name, prefix + u"*"));
                    ASSERT_TRUE(winsvc::mayMatchBytes(winsvc::toBytes(name), winsvc::toBytes(prefix)))
                        << std::hex << int{x} << " / " << int{y};
                }
                for (const auto& [name, other] : {std::pair{ux, uy}, std::pair{ux + u"dll", uy + u"DLL"},
                                                  std::pair{u"wu" + ux + u"x", u"WU" + uy + u"X"}}) {
                    ASSERT_TRUE(winsvc::equalIgnoringCase(name, other));
                    ASSERT_TRUE(winsvc::mayEqualBytes(winsvc::toBytes(name), winsvc::toBytes(other)))
                        << std::hex << int{x} << " / " << int{y};
                }
            }
        }
    }
}

}  // namespace

#include "winsvc/winnames.h"

#include <gtest/gtest.h>

#include <string>

#include "winsvc/textcodec.h"

namespace {

using winsvc::upcaseUnit;

TEST(WinNames, UpcaseMapping) {
    const struct {
        char16_t unit, upper;
    } cases[] = {
        {u'a', u'A'}, {u'z', u'Z'}, {u'A', u'A'}, {u'`', u'`'}, {u'{', u'{'}, {u'_', u'_'},
        {u'\u00e9', u'\u00c9'}, {u'\u00f7', u'\u00f7'}, {u'\u00ff', u'\u0178'}, {u'\u00df', u'\u00df'},
        {u'\u0101', u'\u0100'}, {u'\u013a', u'\u0139'}, {u'\u017e', u'\u017d'}, {u'\u0131', u'\u0131'},
        {u'\u03b1', u'\u0391'}, {u'\u03c2', u'\u03a3'}, {u'\u0430', u'\u0410'}, {u'\u0451', u'\u0401'},
        {u'\u4e2d', u'\u4e2d'}, {u'\xdc80', u'\xdc80'},
    };
    for (const auto& c : cases) EXPECT_EQ(upcaseUnit(c.unit), c.upper) << std::hex << int{c.unit};
}

std::size_t utf8Length(char16_t unit) { return winsvc::toBytes(std::u16string(1, unit)).size(); }

// The byte-level prefilter is sound only while no unit changes its UTF-8
// length or crosses between ASCII and the rest when upper-cased, and while
// surrogates (which carry escaped bytes) stay as they are.
TEST(WinNames, UpcasePreservesWhatTheBytePrefilterReliesOn) {
    for (unsigned u = 0; u <= 0xFFFF; ++u) {
        const auto unit = static_cast<char16_t>(u);
        const char16_t upper = upcaseUnit(unit);
        ASSERT_EQ(unit < 0x80, upper < 0x80) << std::hex << u;
        if (u >= 0xD800 && u <= 0xDFFF) {
            ASSERT_EQ(upper, unit) << std::hex << u;
        } else {
            ASSERT_EQ(utf8Length(unit), utf8Length(upper)) << std::hex << u;
        }
        ASSERT_EQ(upcaseUnit(upper), upper) << std::hex << u;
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
        {u"", u"a", true},
        {u"", u"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(winsvc::ntfsOrder(c.left, c.right), c.before)
            << winsvc::toBytes(c.left) << " / " << winsvc::toBytes(c.right);
    }
}

TEST(WinNames, EqualIgnoringCase) {
    EXPECT_TRUE(winsvc::equalIgnoringCase(u"System32", u"SYSTEM32"));
    EXPECT_TRUE(winsvc::equalIgnoringCase(u"syst\u00e8me", u"SYST\u00c8ME"));
    EXPECT_FALSE(winsvc::equalIgnoringCase(u"system32", u"system3"));
    EXPECT_FALSE(winsvc::equalIgnoringCase(u"i", u"\u0131"));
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
        {u"abc", u"*", true},
        {u"", u"*", true},
        {u"", u"?", false},
        {u"abc", u"a**c", true},
        {u"abc", u"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(winsvc::matchesPattern(c.name, c.pattern), c.matches)
            << winsvc::toBytes(c.name) << " / " << winsvc::toBytes(c.pattern);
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
        {"SYSTEME", "syst\xc3\xa8me", false},  // ASCII never meets a non-ASCII byte
        {"anything", "", true},
    };
    for (const auto& c : cases) EXPECT_EQ(winsvc::mayMatchBytes(c.name, c.prefix), c.passes) << c.name;
}

}  // namespace

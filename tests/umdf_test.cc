#include "report/umdf.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using winsvc::WCHAR;

std::u16string versionOf(std::u16string name) {
    WCHAR uversion[10];
    for (WCHAR& c : uversion) c = u'#';
    kestrane::upperCaseLetters(name.data(), name.size());
    EXPECT_EQ(kestrane::versionFromName(name.c_str(), 5, uversion, 10), 0);
    return uversion;
}

TEST(VersionFromName, WorkedExamplesAndEdges) {
    const struct {
        std::u16string name;
        std::u16string version;
    } cases[] = {
        {u"WUDFx02000.dll", u" 2.00"},
        {u"WUDFx1.dll", u"1"},
        {u"WUDFx01.dll", u" 1"},
        {u"WUDFx123.dll", u"12."},
        {u"WUDFx12345678901.dll", u"12.456789"},
        {u"wudfxab.dll", u"AB"},
        // Only a leading "0" becomes a space.
        {u"WUDFx00000.dll", u" 0.00"},
        {u"WUDFx10203.dll", u"10.03"},
        // Exactly nine characters fit, the tenth is cut.
        {u"WUDFx123456789.dll", u"12.456789"},
        {u"WUDFx1234567890.dll", u"12.456789"},
        // No "." at all: the name's end stops the text.
        {u"WUDFx12", u"12"},
        // Nothing between the prefix and the dot.
        {u"WUDFx.dll", u""},
        // Shorter than the prefix: nothing read past the name.
        {u"WUD", u""},
    };
    for (const auto& c : cases) EXPECT_EQ(versionOf(c.name), c.version) << std::string(c.name.begin(), c.name.end());
}

TEST(UpperCaseLetters, OnlyAsciiLettersAndWithinCapacity) {
    std::u16string name = u"wudfx\u00e9-_z.dll";
    kestrane::upperCaseLetters(name.data(), name.size());
    EXPECT_EQ(name, u"WUDFX\u00e9-_Z.DLL");
    std::u16string partial = u"abcd";
    kestrane::upperCaseLetters(partial.data(), 2);
    EXPECT_EQ(partial, u"ABcd");
}

TEST(CompareCodeUnits, SortsAgainstThePlainLibraryLiteral) {
    const struct {
        std::u16string upperCasedName;
        bool after;
    } cases[] = {
        {u"WUDFX.DLL", false},      // "D" below the literal's "d"
        {u"WUDFX02000.DLL", true},  // a digit above "."
        {u"WUDFXAB.DLL", true},
        {u"WUDFX_.DLL", true},
        {u"WUDFX-X.DLL", false},  // "-" below "."
        {u"WUDFX X.DLL", false},
        {u"WUDFX", false},  // ends first
        {u"WUDFX\u00c9.DLL", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kestrane::compareCodeUnits(c.upperCasedName.c_str(), u"WUDFX.dll") > 0, c.after)
            << std::string(c.upperCasedName.begin(), c.upperCasedName.end());
    }
    EXPECT_EQ(kestrane::compareCodeUnits(u"WUDFX.dll", u"WUDFX.dll"), 0);
    EXPECT_LT(kestrane::compareCodeUnits(u"\u00ff", u"\uffff"), 0);  // unsigned units
}

}  // namespace

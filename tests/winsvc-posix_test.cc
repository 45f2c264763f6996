#include "winsvc/winsvc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture_tree.h"

namespace {

namespace fs = std::filesystem;
using fixture::ScopedCurrentDirectory;
using fixture::ScopedEnv;
using fixture::TempTree;
using winsvc::DWORD;
using winsvc::WCHAR;

std::u16string wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

TEST(ExpandEnvironmentStrings, NamesMatchWithoutCaseAndUndefinedOnesStay) {
    ScopedEnv windir("windir", "/mnt/win/Windows");
    ScopedEnv upper("WINDIR", std::nullopt);
    ScopedEnv other("KESTRANE_TEST_OTHER", "x");
    ScopedEnv undefined("KESTRANE_TEST_UNDEFINED", std::nullopt);
    const struct {
        std::u16string source;
        std::u16string expanded;
    } cases[] = {
        {u"%windir%\\system32", u"/mnt/win/Windows\\system32"},
        {u"%WINDIR%", u"/mnt/win/Windows"},
        {u"%WinDir%%kestrane_test_other%", u"/mnt/win/Windowsx"},
        {u"%KESTRANE_TEST_UNDEFINED%\\system32", u"%KESTRANE_TEST_UNDEFINED%\\system32"},
        {u"%KESTRANE_TEST_UNDEFINED%KESTRANE_TEST_OTHER%", u"%KESTRANE_TEST_UNDEFINED%KESTRANE_TEST_OTHER%"},
        {u"%%KESTRANE_TEST_OTHER%%", u"%%KESTRANE_TEST_OTHER%%"},
        {u"%%%KESTRANE_TEST_OTHER%", u"%%x"},
        {u"100% sure", u"100% sure"},
        {u"%%", u"%%"},
        {u"", u""},
    };
    for (const auto& c : cases) {
        WCHAR buffer[64];
        const DWORD needed = winsvc::ExpandEnvironmentStringsW(c.source.c_str(), buffer, 64);
        EXPECT_EQ(needed, c.expanded.size() + 1);
        EXPECT_EQ(std::u16string(buffer), c.expanded);
    }
}

TEST(ExpandEnvironmentStrings, ExactNameWinsOverAFoldedOne) {
    ScopedEnv lower("kestrane_test_case", "lower");
    ScopedEnv upper("KESTRANE_TEST_CASE", "upper");
    WCHAR buffer[32];
    winsvc::ExpandEnvironmentStringsW(u"%KESTRANE_TEST_CASE%", buffer, 32);
    EXPECT_EQ(std::u16string(buffer), u"upper");
    winsvc::ExpandEnvironmentStringsW(u"%kestrane_test_case%", buffer, 32);
    EXPECT_EQ(std::u16string(buffer), u"lower");
}

TEST(ExpandEnvironmentStrings, ShortBufferGetsTheSizeNeededAndNothingWritten) {
    ScopedEnv windir("windir", "/abc");
    WCHAR buffer[8] = u"unused";
    // "/abc\x" needs 7 units with the terminator.
    EXPECT_EQ(winsvc::ExpandEnvironmentStringsW(u"%windir%\\x", buffer, 6), 7u);
    EXPECT_EQ(std::u16string(buffer), u"unused");
    EXPECT_EQ(winsvc::ExpandEnvironmentStringsW(u"%windir%\\x", buffer, 7), 7u);
    EXPECT_EQ(std::u16string(buffer), u"/abc\\x");
}

TEST(CurrentDirectory, SizeContractAndCaseInsensitiveResolution) {
    TempTree tree;
    tree.directory("Windows/System32/drivers");
    ScopedCurrentDirectory restore(tree.root);
    const std::u16string root = wide(tree.root.string());

    EXPECT_TRUE(winsvc::SetCurrentDirectoryW((root + u"\\windows/SYSTEM32\\Drivers").c_str()));
    EXPECT_EQ(fs::current_path(), tree.root / "Windows/System32/drivers");
    EXPECT_TRUE(winsvc::SetCurrentDirectoryW(u"..\\.\\..\\..\\WINDOWS"));
    EXPECT_EQ(fs::current_path(), tree.root / "Windows");
    EXPECT_FALSE(winsvc::SetCurrentDirectoryW(u"System33"));
    EXPECT_FALSE(winsvc::SetCurrentDirectoryW(u""));
    EXPECT_EQ(fs::current_path(), tree.root / "Windows");

    // As Windows keeps it: the full path in the spelling it was set with.
    const std::u16string current = root + u"/WINDOWS";
    std::vector<WCHAR> buffer(current.size() + 1, u'#');
    EXPECT_EQ(winsvc::GetCurrentDirectoryW(static_cast<DWORD>(current.size()), buffer.data()), current.size() + 1);
    EXPECT_EQ(buffer[0], u'#');
    EXPECT_EQ(winsvc::GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data()), current.size());
    EXPECT_EQ(std::u16string(buffer.data()), current);
}

// The directory the layer reported is set again as the POSIX name it is,
// "\" and all; any other path's "\" separates components.
TEST(CurrentDirectory, TheReportedDirectoryIsSetAgainAsItself) {
    TempTree tree;
    tree.directory("a/b");
    tree.directory("a\\b");
    ScopedCurrentDirectory restore(tree.root / "a\\b");
    WCHAR reported[winsvc::pathCapacity];
    ASSERT_GT(winsvc::GetCurrentDirectoryW(winsvc::pathCapacity, reported), 0u);
    ASSERT_TRUE(winsvc::SetCurrentDirectoryW(reported));
    EXPECT_EQ(fs::current_path(), tree.root / "a\\b");
    ASSERT_TRUE(winsvc::SetCurrentDirectoryW(wide((tree.root / "a\\b").string() + "\\..").c_str()));
    EXPECT_EQ(fs::current_path(), tree.root / "a");
    ASSERT_TRUE(winsvc::SetCurrentDirectoryW(reported));
    EXPECT_EQ(fs::current_path(), tree.root / "a\\b");
}

std::vector<std::u16string> enumerate(const std::u16string& pattern) {
    std::vector<std::u16string> names;
    winsvc::WIN32_FIND_DATAW record{};
    const winsvc::HANDLE search = winsvc::FindFirstFileW(pattern.c_str(), &record);
    if (search == winsvc::searchFailed()) return names;
    do names.emplace_back(record.cFileName);
    while (winsvc::FindNextFileW(search, &record));
    EXPECT_TRUE(winsvc::FindClose(search));
    return names;
}

TEST(FindFiles, MatchesWholeNamesWithoutCaseInNtfsOrder) {
    TempTree tree;
    for (const char* name : {"wudfx02000.dll", "WUDFx.dll", "WUDFX1.DLL", "WUDFx_.dll", "WUDFxZ.dll",
                             "WUDFx1.dll.old", "xWUDFx1.dll", "WUDFx1.dl", "WUDFx-1.dll"}) {
        tree.file(fs::path("Windows/System32") / name);
    }
    tree.directory("Windows/System32/WUDFxDir.dll");
    ScopedCurrentDirectory inside(tree.root / "Windows/System32");

    // Upper-cased ordinal order: "-" < "." < digits < letters < "_".
    const std::vector<std::u16string> expected = {u"WUDFx-1.dll", u"WUDFx.dll",  u"wudfx02000.dll", u"WUDFX1.DLL",
                                                  u"WUDFxDir.dll", u"WUDFxZ.dll", u"WUDFx_.dll"};
    EXPECT_EQ(enumerate(u"WUDFx*.dll"), expected);
    EXPECT_EQ(enumerate(wide(tree.root.string()) + u"\\windows\\system32\\wudfx*.DLL"), expected);
    EXPECT_EQ(enumerate(u"wudfx?.dll"), (std::vector<std::u16string>{u"WUDFX1.DLL", u"WUDFxZ.dll", u"WUDFx_.dll"}));
    EXPECT_EQ(enumerate(u"*.old"), std::vector<std::u16string>{u"WUDFx1.dll.old"});
    EXPECT_TRUE(enumerate(u"nothing*.dll").empty());
    EXPECT_TRUE(enumerate(u"missing\\WUDFx*.dll").empty());
}

TEST(FindFiles, RecordReportsDirectoriesAndIsTerminated) {
    TempTree tree;
    tree.directory("WUDFxD.dll");
    tree.file("WUDFxF.dll");
    ScopedCurrentDirectory inside(tree.root);
    winsvc::WIN32_FIND_DATAW record;
    std::fill(std::begin(record.cFileName), std::end(record.cFileName), u'#');
    const winsvc::HANDLE search = winsvc::FindFirstFileW(u"WUDFx*.dll", &record);
    ASSERT_NE(search, winsvc::searchFailed());
    EXPECT_EQ(std::u16string(record.cFileName), u"WUDFxD.dll");
    EXPECT_EQ(record.dwFileAttributes, winsvc::fileAttributeDirectory);
    ASSERT_TRUE(winsvc::FindNextFileW(search, &record));
    EXPECT_EQ(std::u16string(record.cFileName), u"WUDFxF.dll");
    EXPECT_EQ(record.dwFileAttributes, winsvc::fileAttributeNormal);
    EXPECT_FALSE(winsvc::FindNextFileW(search, &record));
    EXPECT_TRUE(winsvc::FindClose(search));
}

TEST(Redirection, DoesNotExistHere) {
    void* previous = nullptr;
    EXPECT_FALSE(winsvc::Wow64DisableWow64FsRedirection(&previous));
    EXPECT_FALSE(winsvc::Wow64RevertWow64FsRedirection(previous));
}

TEST(PrintFormatted, Utf8WithControlCharactersOfFieldsShownAsQuestionMarks) {
    testing::internal::CaptureStdout();
    winsvc::printFormatted(u"\t%s|%s|%d|%d|%%|%x\n", u"a\nb\x1b[0m\x7f\x1f\x20\u00e9\U0001F600", u"\xdcff\xd800", -42,
                           65535);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\ta?b?[0m?? \xc3\xa9\xf0\x9f\x98\x80|\xff?|-42|65535|%|%x\n");
}

// Each unit at the edges of what a name may not write, in a field and in
// the format's own text, which is the program's and written as it stands.
TEST(PrintFormatted, EveryControlCharacterOfAFieldIsAQuestionMark) {
    const struct {
        char16_t unit;
        const char* shown;
    } cases[] = {
        {0x01, "?"}, {0x1F, "?"}, {0x20, " "}, {0x7E, "~"}, {0x7F, "?"},
        {0x80, "?"}, {0x85, "?"}, {0x9B, "?"}, {0x9F, "?"}, {0xA0, "\xc2\xa0"},
        {0x2027, "\xe2\x80\xa7"}, {0x2028, "?"}, {0x2029, "?"}, {0x202A, "\xe2\x80\xaa"},
        // Bytes of a name that is not UTF-8: the C1 range is hidden, the rest written as they are.
        {0xDC7F, "?"}, {0xDC80, "?"}, {0xDC9B, "?"}, {0xDC9F, "?"}, {0xDCA0, "\xa0"}, {0xDCFF, "\xff"},
    };
    for (const auto& c : cases) {
        const char16_t field[] = {c.unit, 0};
        testing::internal::CaptureStdout();
        winsvc::printFormatted(u"[%s]\n", field);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string("[") + c.shown + "]\n") << std::hex << int{c.unit};
    }
}

}  // namespace

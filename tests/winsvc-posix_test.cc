/*
 * Runs the layer's Windows-shaped calls against real files, environment variables and captured
 * standard output, and compares results unit for unit. Most tests build a temporary tree, make it
 * or a directory inside it current, and then call the layer as a Windows program would.
 * Environment, current directory and standard output belong to the whole process, so tests set
 * them through scoped objects or capture them around a single call. The Wow64 redirection calls
 * serve as the brackets of a run: between them a relative windir keeps its meaning and version
 * data may be kept. Version tests share one fixture library, patched with the numbers each needs.
 */
#include "winsvc/winsvc.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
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

// Widens char by char without decoding, so it holds for ASCII alone: a two-byte UTF-8 letter would
// become two unrelated units. Callers pass it temporary paths, which must therefore be ASCII.
std::u16string wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

TEST(ExpandEnvironmentStrings, NamesMatchWithoutCaseAndUndefinedOnesStay) {
    ScopedEnv windir("windir", "/mnt/win/Windows");
    // Cleared because an exact name wins over a folded one: a WINDIR already in the environment
    // would answer "%WINDIR%" in place of the value set above.
    ScopedEnv upper("WINDIR", std::nullopt);
    ScopedEnv other("KESTRANE_TEST_OTHER", "x");
    ScopedEnv undefined("KESTRANE_TEST_UNDEFINED", std::nullopt);
    // An undefined name keeps both its percent signs, and its closing one does not open the next
    // name: after "%KESTRANE_TEST_UNDEFINED%" the rest is plain text, so nothing is replaced. "%%"
    // is an empty name and stays, which is why three signs before a defined name give "%%x", while
    // two before and two after leave the name unexpanded.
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
        // The count returned includes the terminator: "/mnt/win/Windows" has 16 units and gives
        // 17, and the empty source gives 1.
        EXPECT_EQ(needed, c.expanded.size() + 1);
        EXPECT_EQ(std::u16string(buffer), c.expanded);
    }
}

// POSIX names differ by case, so both variables exist side by side. Asking for each spelling in
// turn shows that the result does not depend on which of them the environment lists first.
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
    // The array has room for the result in both calls; the size argument alone decides whether it
    // fits. The old text makes a partial write visible.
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

    // Both separators are accepted in one path, and each component is matched to the directory's
    // spelling on disk.
    EXPECT_TRUE(winsvc::SetCurrentDirectoryW((root + u"\\windows/SYSTEM32\\Drivers").c_str()));
    EXPECT_EQ(fs::current_path(), tree.root / "Windows/System32/drivers");
    // From drivers, ".." gives System32, "." stays, the next two ".." give Windows and the root,
    // and "WINDOWS" then finds Windows.
    EXPECT_TRUE(winsvc::SetCurrentDirectoryW(u"..\\.\\..\\..\\WINDOWS"));
    EXPECT_EQ(fs::current_path(), tree.root / "Windows");
    // A failed call, whether for a missing name or an empty path, must leave the directory where
    // it was.
    EXPECT_FALSE(winsvc::SetCurrentDirectoryW(u"System33"));
    EXPECT_FALSE(winsvc::SetCurrentDirectoryW(u""));
    EXPECT_EQ(fs::current_path(), tree.root / "Windows");

    // As Windows keeps it: the full path in the spelling it was set with.
    const std::u16string current = root + u"/WINDOWS";
    std::vector<WCHAR> buffer(current.size() + 1, u'#');
    // The two results count differently. One unit short, the call returns the size needed with the
    // terminator and writes nothing; with enough room it returns the length without it. A caller
    // tells them apart by comparing the result with the size it passed.
    EXPECT_EQ(winsvc::GetCurrentDirectoryW(static_cast<DWORD>(current.size()), buffer.data()), current.size() + 1);
    EXPECT_EQ(buffer[0], u'#');
    EXPECT_EQ(winsvc::GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data()), current.size());
    EXPECT_EQ(std::u16string(buffer.data()), current);
}

// The directory the layer reported is set again as the POSIX name it is,
// "\" and all; any other path's "\" separates components.
TEST(CurrentDirectory, TheReportedDirectoryIsSetAgainAsItself) {
    TempTree tree;
    // Two different directories: b inside a, and a single one whose POSIX name contains a
    // backslash. Reading the separator wrongly would still succeed, but land in the other one.
    tree.directory("a/b");
    tree.directory("a\\b");
    ScopedCurrentDirectory restore(tree.root / "a\\b");
    WCHAR reported[winsvc::pathCapacity];
    ASSERT_GT(winsvc::GetCurrentDirectoryW(winsvc::pathCapacity, reported), 0u);
    ASSERT_TRUE(winsvc::SetCurrentDirectoryW(reported));
    EXPECT_EQ(fs::current_path(), tree.root / "a\\b");
    // With "\.." appended the string is no longer the reported one, so its backslashes separate:
    // a, then b, then back up to a.
    ASSERT_TRUE(winsvc::SetCurrentDirectoryW(wide((tree.root / "a\\b").string() + "\\..").c_str()));
    EXPECT_EQ(fs::current_path(), tree.root / "a");
    // The reported string is still taken whole although the current directory has moved since it
    // was reported.
    ASSERT_TRUE(winsvc::SetCurrentDirectoryW(reported));
    EXPECT_EQ(fs::current_path(), tree.root / "a\\b");
}

// Gathers names in the order the search yields them. A failed search gives an empty list, so a
// missing directory and a pattern without matches look the same to the caller.
std::vector<std::u16string> enumerate(const std::u16string& pattern) {
    std::vector<std::u16string> names;
    winsvc::WIN32_FIND_DATAW record{};
    const winsvc::HANDLE search = winsvc::FindFirstFileW(pattern.c_str(), &record);
    if (search == winsvc::searchFailed()) return names;
    // FindFirstFileW has already filled the record with the first match, so it is stored before
    // the next one is asked for.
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
    // A directory whose name fits the pattern is listed among the files, in its sorted place.
    tree.directory("Windows/System32/WUDFxDir.dll");
    ScopedCurrentDirectory inside(tree.root / "Windows/System32");

    // Upper-cased ordinal order: "-" < "." < digits < letters < "_".
    const std::vector<std::u16string> expected = {u"WUDFx-1.dll", u"WUDFx.dll",  u"wudfx02000.dll", u"WUDFX1.DLL",
                                                  u"WUDFxDir.dll", u"WUDFxZ.dll", u"WUDFx_.dll"};
    EXPECT_EQ(enumerate(u"WUDFx*.dll"), expected);
    EXPECT_EQ(enumerate(wide(tree.root.string()) + u"\\windows\\system32\\wudfx*.DLL"), expected);
    // "?" takes exactly one unit: "WUDFx.dll" has none to give and "WUDFx-1.dll" has one too many.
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
    // Filled with a non-zero unit so that a terminator found after the name must have been written
    // by the call.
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

// Both calls report failure here, yet later tests use the same pair, ignoring the results, to
// begin and end a run. Their return value says nothing about whether a run is open.
TEST(Redirection, DoesNotExistHere) {
    void* previous = nullptr;
    EXPECT_FALSE(winsvc::Wow64DisableWow64FsRedirection(&previous));
    EXPECT_FALSE(winsvc::Wow64RevertWow64FsRedirection(previous));
}

TEST(PrintFormatted, Utf8WithControlCharactersOfFieldsShownAsQuestionMarks) {
    testing::internal::CaptureStdout();
    // The tab and newline of the format pass through, while the newline inside the field becomes
    // "?". "%x" is not a conversion here: it is written as it stands and takes no argument, so
    // 65535 belongs to the second "%d".
    winsvc::printFormatted(u"\t%s|%s|%d|%d|%%|%x\n", u"a\nb\x1b[0m\x7f\x1f\x20\u00e9\U0001F600", u"\xdcff\xd800", -42,
                           65535);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\ta?b?[0m?? \xc3\xa9\xf0\x9f\x98\x80|\xff?|-42|65535|%|%x\n");
}

// Each unit at the edges of what a name may not write, in a field and in
// the format's own text, which is the program's and written as it stands.
TEST(PrintFormatted, EveryControlCharacterOfAFieldIsAQuestionMark) {
    // U+00A0 and U+DCA0 show the difference between a character and an escaped byte: the first is
    // encoded as two UTF-8 bytes, the second is written as the single byte A0. U+DC7F lies below
    // the escaped bytes and is hidden like other lone surrogates.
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

namespace {

// The fixture's kernel32.dll with the file version of its fixed record set
// to `ms`.`ls`, as a byte search for the record's signature finds it.
void writeKernel32(const fs::path& path, DWORD ms, DWORD ls) {
    std::ifstream in(fs::path(PE_FIXTURES) / "kernel32-win7-pe32plus.dll", std::ios::binary);
    std::string bytes(std::istreambuf_iterator<char>(in), {});
    const std::size_t record = bytes.find("\xbd\x04\xef\xfe");
    // A fatal assertion returns from this helper only; the calling test goes on, with no file
    // written.
    ASSERT_NE(record, std::string::npos);
    // The version's two halves lie 8 and 12 bytes after the signature, lowest byte first:
    // 0x00060001 is stored as 01 00 06 00.
    for (int i = 0; i < 4; ++i) {
        bytes[record + 8 + static_cast<std::size_t>(i)] = static_cast<char>(ms >> (8 * i) & 0xFF);
        bytes[record + 12 + static_cast<std::size_t>(i)] = static_cast<char>(ls >> (8 * i) & 0xFF);
    }
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of the statement, so the file is complete when the
    // helper returns. An existing file is truncated and rewritten in place, keeping its identity
    // and size.
    std::ofstream(path, std::ios::binary) << bytes;
}

// Windows tells a program whose manifest lists no OS versions 6.2, build
// 9200, from Windows 8 on; earlier versions as they are.
TEST(GetVersionEx, FromKernel32sFileVersionAsWindowsTellsThisProgram) {
    TempTree tree;
    ScopedEnv windir("windir", (tree.root / "Windows").string());
    ScopedEnv upper("WINDIR", std::nullopt);
    // The high word of ms is the major version, the low word the minor, and the high word of ls
    // the build: 0x1DB1 is 7601. From 6.2 on the answer is fixed, build included, so 6.2 with
    // build 0x270F (9999) still gives 9200.
    const struct {
        DWORD ms, ls;
        DWORD major, minor, build;
    } cases[] = {
        {0x00060001, 0x1DB10000, 6, 1, 7601},   {0x00060002, 0x270F0000, 6, 2, 9200},
        {0x00060002, 0x23F00000, 6, 2, 9200},   {0x00060003, 0x25800000, 6, 2, 9200},
        {0x000A0000, 0x4A610000, 6, 2, 9200},   {0x00060000, 0x17700000, 6, 0, 6000},
        {0x00050001, 0x0A280000, 5, 1, 2600},   {0x00070000, 0x00000000, 6, 2, 9200},
    };
    for (const auto& c : cases) {
        // Each case replaces the same file, so an answer kept from the case before would fail.
        writeKernel32(tree.root / "Windows/System32/kernel32.dll", c.ms, c.ls);
        winsvc::OSVERSIONINFOW version{};
        version.dwOSVersionInfoSize = sizeof version;
        ASSERT_TRUE(winsvc::GetVersionExW(&version)) << std::hex << c.ms;
        EXPECT_EQ(version.dwMajorVersion, c.major) << std::hex << c.ms << "." << c.ls;
        EXPECT_EQ(version.dwMinorVersion, c.minor) << std::hex << c.ms << "." << c.ls;
        EXPECT_EQ(version.dwBuildNumber, c.build) << std::hex << c.ms << "." << c.ls;
    }
    winsvc::OSVERSIONINFOW wrongSize{};
    // One byte less than the structure's size must be refused.
    wrongSize.dwOSVersionInfoSize = sizeof wrongSize - 1;
    EXPECT_FALSE(winsvc::GetVersionExW(&wrongSize));
}

// A relative windir names the installation under the directory the run
// started in, for every operation of the run and however the variable's
// name is cased.
TEST(ExpandEnvironmentStrings, ARelativeWindirIsTakenFromWhereTheRunStarted) {
    TempTree tree;
    writeKernel32(tree.root / "Windows/System32/kernel32.dll", 0x00060001, 0x1DB10000);
    tree.directory("Windows/System32/other");
    ScopedCurrentDirectory start(tree.root);
    for (const char* name : {"windir", "WINDIR", "WinDir"}) {
        // Both usual spellings are cleared before one is set, so a single variable answers to the
        // name. The order matters, since "windir" and "WINDIR" are themselves among the names
        // tried.
        ScopedEnv lower("windir", std::nullopt);
        ScopedEnv upper("WINDIR", std::nullopt);
        ScopedEnv set(name, "Windows");
        void* redirection = nullptr;
        // The run must begin before the directory changes: "Windows" is to be resolved from the
        // tree's root, and from the directory entered next it would lead nowhere.
        winsvc::Wow64DisableWow64FsRedirection(&redirection);
        ASSERT_TRUE(winsvc::SetCurrentDirectoryW(u"Windows\\System32\\other")) << name;
        winsvc::OSVERSIONINFOW version{};
        version.dwOSVersionInfoSize = sizeof version;
        EXPECT_TRUE(winsvc::GetVersionExW(&version)) << name;
        // Minor version 1 can come only from the planted library being found and read; it is 6.1
        // in the file.
        EXPECT_EQ(version.dwMinorVersion, 1u) << name;
        WCHAR path[winsvc::pathCapacity];
        ASSERT_LT(winsvc::ExpandEnvironmentStringsW(u"%windir%\\system32\\kernel32.dll", path, winsvc::pathCapacity),
                  winsvc::pathCapacity);
        EXPECT_NE(winsvc::GetFileVersionInfoSizeW(path, nullptr), 0u) << name;
        winsvc::Wow64RevertWow64FsRedirection(redirection);
        // The end of the run puts the start directory back.
        EXPECT_EQ(fs::current_path(), tree.root) << name;
        // Outside a run a relative windir is relative to wherever one is.
        WCHAR outside[64];
        winsvc::ExpandEnvironmentStringsW(u"%windir%", outside, 64);
        EXPECT_EQ(std::u16string(outside), u"Windows") << name;
    }
}

// Dates a file's last change in the past, as an installation's files are,
// so that a run may keep what it reads of it.
void settle(const fs::path& file, int year) {
    // Counts in mean Gregorian years of 365.2425 days, which lands within a day of the year's
    // start: 2020 gives 50 × 31556952 seconds, some hours into 1 January. The access time is left
    // alone.
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(year - 1970) * 31556952, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// A run answers the version block it read last again only while its file
// is the same and unchanged.
TEST(VersionInformation, AFileChangedBetweenTwoCallsIsReadAgain) {
    TempTree tree;
    const fs::path driver = tree.root / "Wdf01000.sys";
    writeKernel32(driver, 0x00010002, 0x00030004);
    settle(driver, 2020);
    ScopedCurrentDirectory inside(tree.root);
    void* redirection = nullptr;
    winsvc::Wow64DisableWow64FsRedirection(&redirection);
    const DWORD size = winsvc::GetFileVersionInfoSizeW(u"wdf01000.sys", nullptr);
    ASSERT_NE(size, 0u);
    // Reads the low half of the version through all the steps a program takes, using the size
    // asked for earlier. A failed step gives 0, which matches none of the expected values.
    const auto versionOf = [&] {
        std::vector<unsigned char> block(size);
        void* value = nullptr;
        unsigned length = 0;
        winsvc::VS_FIXEDFILEINFO fixed{};
        if (!winsvc::GetFileVersionInfoW(u"WDF01000.SYS", 0, size, block.data()) ||
            !winsvc::VerQueryValueW(block.data(), u"\\", &value, &length) ||
            !winsvc::copyFixedFileInfo(block.data(), block.size(), value, length, fixed))
            return DWORD{0};
        return fixed.dwFileVersionLS;
    };
    EXPECT_EQ(versionOf(), 0x00030004u);
    writeKernel32(tree.root / "other.sys", 0x00010002, 0x00050006);
    // Given the same date and size as the file it replaces, so neither of those can reveal the
    // exchange.
    settle(tree.root / "other.sys", 2020);
    fs::rename(tree.root / "other.sys", driver);  // another file under the same name
    EXPECT_EQ(versionOf(), 0x00050006u);
    writeKernel32(driver, 0x00010002, 0x00070008);  // the same file rewritten, its size the same
    // Here the file keeps its identity and size, and the later modification date marks the change.
    settle(driver, 2021);
    EXPECT_EQ(versionOf(), 0x00070008u);
    winsvc::Wow64RevertWow64FsRedirection(redirection);
}

// Half of a pair is never taken for an escaped byte, whichever low
// surrogate it is; alone, a low surrogate is an escaped byte from U+DC80 on,
// written as that byte unless it is a C1 control's.
TEST(PrintFormatted, EveryLowSurrogateAfterAHighOneIsHalfOfACharacter) {
    for (char32_t low = 0xDC00; low <= 0xDFFF; ++low) {
        const char16_t pair[] = {0xD83D, static_cast<char16_t>(low), 0};
        // Ten bits from each half: with low 0xDE00 this is 0x10000 + 0xF400 + 0x200 = 0x1F600,
        // written below as F0 9F 98 80. The loop covers U+1F400 to U+1F7FF, so four bytes are
        // right throughout.
        const char32_t scalar = 0x10000 + ((0xD83D - 0xD800) << 10) + (low - 0xDC00);
        const std::string utf8 = {static_cast<char>(0xF0 | scalar >> 18), static_cast<char>(0x80 | (scalar >> 12 & 0x3F)),
                                  static_cast<char>(0x80 | (scalar >> 6 & 0x3F)), static_cast<char>(0x80 | (scalar & 0x3F))};
        testing::internal::CaptureStdout();
        winsvc::printFormatted(u"%s", pair);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), utf8) << std::hex << static_cast<unsigned>(low);

        const char16_t alone[] = {static_cast<char16_t>(low), 0};
        // Below U+DCA0 lie surrogates that are no escaped bytes and the C1 controls, both hidden.
        // From there to U+DCFF the byte is the unit less 0xDC00, so U+DCE9 gives E9; above that,
        // "?" again.
        const std::string shown = low < 0xDCA0 ? "?" : low <= 0xDCFF ? std::string(1, static_cast<char>(low - 0xDC00)) : "?";
        testing::internal::CaptureStdout();
        winsvc::printFormatted(u"%s", alone);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), shown) << std::hex << static_cast<unsigned>(low);
    }
}

TEST(FindFiles, ALinkToADirectoryIsADirectory) {
    TempTree tree;
    tree.directory("target");
    tree.file("file");
    // Link targets are relative to the link's own directory. The targets' names do not fit the
    // pattern, so the search lists just the links.
    fs::create_directory_symlink("target", tree.root / "WUDFxLinkedDir.dll");
    fs::create_symlink("file", tree.root / "WUDFxLinkedFile.dll");
    // A link that leads nowhere is still listed, and as an ordinary file, since there is no
    // directory behind it.
    fs::create_symlink("nowhere", tree.root / "WUDFxDangling.dll");
    ScopedCurrentDirectory inside(tree.root);
    const std::vector<std::pair<std::u16string, DWORD>> expected = {
        {u"WUDFxDangling.dll", winsvc::fileAttributeNormal},
        {u"WUDFxLinkedDir.dll", winsvc::fileAttributeDirectory},
        {u"WUDFxLinkedFile.dll", winsvc::fileAttributeNormal},
    };
    std::vector<std::pair<std::u16string, DWORD>> found;
    winsvc::WIN32_FIND_DATAW record{};
    const winsvc::HANDLE search = winsvc::FindFirstFileW(u"WUDFx*.dll", &record);
    ASSERT_NE(search, winsvc::searchFailed());
    do found.emplace_back(record.cFileName, record.dwFileAttributes);
    while (winsvc::FindNextFileW(search, &record));
    winsvc::FindClose(search);
    EXPECT_EQ(found, expected);
}

}  // namespace

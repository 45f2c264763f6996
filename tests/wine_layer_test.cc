// The platform layer's own contract, with Wine as its judge, as Wine's own
// conformance tests judge Windows': fixtures/wine/layer_calls.cc makes the
// layer's calls directly, built against the real calls and run under Wine,
// and built against the POSIX back-end and run with the prefix's drive C: as
// its root directory, so that both start in the same directory of the same
// tree and reach it by the same paths, "\" included. Every line of the two
// must be the same.
//
// Beside it, the two programs end to end where the path rules and the
// start directory decide the report: %windir% spelled in the ways Windows
// normalises, each row's answer being what the Windows program prints under
// Wine; a version text of "0"; and a start directory deleted before the run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "expected_report.h"
#include "fixture_tree.h"
#include "run_program.h"
#include "wine_prefix.h"

namespace {

namespace fs = std::filesystem;
using expected::report;
using fixture::ProgramLaunch;
using fixture::ProgramRun;
using fixture::runProgram;
using fixture::ScopedEnv;
using wine_prefix::defaultOverrides;
using wine_prefix::prefix;
using wine_prefix::Wine;
using wine_prefix::windows;

const fs::path driveC = prefix / "drive_c";

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Output written with CR LF line ends, read as LF; a bare LF fails the test.
std::string fromCrLf(const std::string& output) {
    std::string text;
    for (std::size_t i = 0; i < output.size(); ++i) {
        if (output[i] == '\n') ADD_FAILURE() << "bare LF at byte " << i;
        if (output[i] == '\r' && i + 1 < output.size() && output[i + 1] == '\n') {
            text.push_back('\n');
            ++i;
        } else {
            text.push_back(output[i]);
        }
    }
    return text;
}

// The tree layer_calls.cc describes, made afresh at C:\layer.
fs::path makeLayerTree() {
    const fs::path tree = driveC / "layer";
    fs::remove_all(tree);
    for (const char* directory : {"sub", "Mixed", "dir.d"}) fs::create_directories(tree / directory);
    for (const char* file : {"sub/x", "sub/abc", "sub/Y.txt", "Mixed/f", "abc", "abcd", "aXc", "ac", "abc.txt",
                             "abc.d.e", "A", "b", "noext", "two words", ".dot", "noversion.dll", "empty.dll"}) {
        std::ofstream(tree / file) << (std::string_view(file) == "empty.dll" ? "" : "x");
    }
    fs::copy_file(fs::path(PE_FIXTURES) / "typical-pe32plus.dll", tree / "ver.dll");
    fs::copy_file(fs::path(PE_FIXTURES) / "typical-pe32.dll", tree / "ver32.dll");
    fs::copy_file(fs::path(PE_FIXTURES) / "noversion-pe32plus.dll", tree / "noversion.dll",
                  fs::copy_options::overwrite_existing);
    return tree;
}

// The tests of this file run as a ctest test of their own, wine_layer.
class WineLayer : public Wine {};

// The body lines of a report, for a short message; the whole text when
// the bodies agree and the difference lies elsewhere.
std::string sectionLines(const std::string& text, const std::string& other) {
    std::string lines;
    for (const std::string& line : linesOf(text)) {
        if (!line.empty() && line[0] == '\t') lines += (lines.empty() ? "" : " | ") + line.substr(1);
    }
    std::string otherLines;
    for (const std::string& line : linesOf(other)) {
        if (!line.empty() && line[0] == '\t') otherLines += (otherLines.empty() ? "" : " | ") + line.substr(1);
    }
    if (lines == otherLines) return text;
    return lines.empty() ? "(no line)" : lines;
}

// Runs a static Linux program with drive C: as its root directory: as root
// by a plain change of root, else in a user namespace of its own.
ProgramRun runWithDriveCAsRoot(const fs::path& program, const std::string& directory) {
    const fs::path inside = windows / "temp" / program.filename();
    fs::create_directories(inside.parent_path());
    fs::copy_file(program, inside, fs::copy_options::overwrite_existing);
    std::vector<std::string> command = {"unshare"};
    if (::geteuid() != 0) command.push_back("--map-root-user");
    command.push_back("--root=" + driveC.string());
    command.push_back("--wd=" + directory);
    command.push_back("/" + fs::relative(inside, driveC).string());
    return runProgram(ProgramLaunch{command, {{"windir", "\\windows"}, {"WINDIR", std::nullopt}}, "", 60000});
}

TEST_F(WineLayer, LayerCallsAnswerAsTheRealCallsDo) {
    if (!fs::exists(LAYER_CALLS_EXE)) {
        const char* missing = "the mingw-w64 i686 compiler (package g++-mingw-w64-i686-win32)";
        if (std::getenv("CI") != nullptr) FAIL() << "missing: " << missing;
        GTEST_SKIP() << "the layer's calls under Wine need " << missing;
    }
    const fs::path tree = makeLayerTree();
    const ScopedEnv a("KESTRANE_LAYER_A", "abc");
    const ScopedEnv b("KESTRANE_LAYER_B", "%KESTRANE_LAYER_A%");
    const ScopedEnv undefined("KESTRANE_LAYER_UNDEFINED", std::nullopt);

    const std::string wineOutput = runProgramAt(LAYER_CALLS_EXE, {}, defaultOverrides, tree.string());
    const ProgramRun linux = runWithDriveCAsRoot(LAYER_CALLS_LINUX, "/layer");
    ASSERT_EQ(linux.status, 0) << "the Linux build of the layer's calls did not run with drive C: as its root";

    const std::vector<std::string> wineLines = linesOf(wineOutput);
    const std::vector<std::string> linuxLines = linesOf(linux.output);
    // Both saw the tree from C:\layer: the comparison below is not of two failures.
    ASSERT_FALSE(wineLines.empty());
    ASSERT_EQ(wineLines[0], "start: \"\\layer\"");
    ASSERT_NE(wineOutput.find("GetFileVersionInfoSizeW(\"ver.dll\") = "), std::string::npos);
    ASSERT_EQ(wineOutput.find("GetFileVersionInfoSizeW(\"ver.dll\") = 0,"), std::string::npos);
    ASSERT_EQ(linuxLines.size(), wineLines.size()) << "the two builds made different calls";

    // A copy of the version block cut short declares its own length in the
    // POSIX layer (the README's "Differences from Windows"), so that a query
    // on it stays inside what was copied; a copy too short to declare it
    // fails. Windows leaves the declared length, and its query of the
    // 40-byte copy points past the copy. Each such line has the layer's own
    // answer here.
    const struct {
        std::string call, linux;
    } knownDifferences[] = {
        {"GetFileVersionInfoW(0) =", "GetFileVersionInfoW(0) = 0, -"},
        {"GetFileVersionInfoW(1) =", "GetFileVersionInfoW(1) = 0, cc"},
        {"GetFileVersionInfoW(2) =", "GetFileVersionInfoW(2) = 1, 0200"},
        {"GetFileVersionInfoW(40) =", "GetFileVersionInfoW(40) = 1, 28003400"},
        {"  then VerQueryValueW(\"\\\\\") = 1, length 52, at 40 cc",
         "  then VerQueryValueW(\"\\\\\") = 1, length 0, at 40 -"},
        {"GetFileVersionInfoW(92) =", "GetFileVersionInfoW(92) = 1, head 5c003400"},
        {"GetFileVersionInfoW(wLength-1) =", "GetFileVersionInfoW(wLength-1) = 1, head f3013400"},
    };
    std::size_t differing = 0, known = 0;
    for (std::size_t i = 0; i < wineLines.size(); ++i) {
        if (wineLines[i] == linuxLines[i]) continue;
        const auto difference = std::find_if(std::begin(knownDifferences), std::end(knownDifferences), [&](const auto& d) {
            return wineLines[i].rfind(d.call, 0) == 0;
        });
        if (difference != std::end(knownDifferences)) {
            ++known;
            EXPECT_EQ(linuxLines[i].rfind(difference->linux, 0), 0u)
                << "line " << i + 1 << "\n  Linux: " << linuxLines[i] << "\n  expected to begin: " << difference->linux;
            continue;
        }
        ++differing;
        ADD_FAILURE() << "line " << i + 1 << "\n  Wine:  " << wineLines[i] << "\n  Linux: " << linuxLines[i];
    }
    EXPECT_EQ(known, std::size(knownDifferences)) << "a known difference is gone: take it out of the list";
    std::cout << wineLines.size() << " calls, " << differing << " answered otherwise by the POSIX back-end, " << known
              << " as its own rules say\n";
}

// Sets the user's windir for the Windows program's runs: Wine builds a
// process's environment from the registry over the Unix one, and the user's
// variables, HKCU\Environment, come last.
struct ScopedUserWindir {
    explicit ScopedUserWindir(const std::string& value) {
        EXPECT_EQ(wine_prefix::wine({"reg", "add", "HKCU\\Environment", "/v", "windir", "/t", "REG_SZ", "/d", value, "/f"})
                      .status,
                  0);
    }
    ~ScopedUserWindir() { wine_prefix::wine({"reg", "delete", "HKCU\\Environment", "/v", "windir", "/f"}); }
    ScopedUserWindir(const ScopedUserWindir&) = delete;
    ScopedUserWindir& operator=(const ScopedUserWindir&) = delete;
};

// %windir% spelled as Windows normalises a path before it looks it up:
// "." and ".." removed as text, separators collapsed, dots and spaces at a
// component's end. Each row is spelled "C:" + head + name + tail for the
// Windows program and <drive C:'s directory> + head + name + tail for the
// Linux one, both started from C:\windir-start, whose WUDFx09999.dll shows a
// run that could not enter the system directory.
TEST_F(WineLayer, WindirSpellingsGiveTheReportTheWindowsProgramGives) {
    place("system32", "WUDFx02000.dll");
    fs::copy_file(fs::path(PE_FIXTURES) / "typical-pe32plus.dll", windows / "system32/drivers/Wdf01000.sys",
                  fs::copy_options::overwrite_existing);
    const fs::path start = driveC / "windir-start";
    fs::remove_all(start);
    fs::create_directories(start);
    std::ofstream(start / "WUDFx09999.dll");

    const struct {
        const char* head;
        const char* name;
        const char* tail;
    } rows[] = {
        {"\\", "windows", ""},
        {"\\", "windows", "\\nosuch"},
        {"\\", "windows", "\\nosuch\\.."},
        {"\\", "windows", "."},
        {"\\", "windows", ". ."},
        {"\\", "windows", " "},
        {"\\", "windows", ".\\"},
        {"\\", "windows", ". \\"},
        {"\\", "windows", ".."},
        {"\\", "windows", "..."},
        {"\\", "windows", "\\"},
        {"\\", "windows", "\\\\"},
        {"\\\\", "windows", ""},
        {"/", "windows", "/"},
        {"\\", "windows", "\\."},
        {"\\", "windows", "\\.\\"},
        {"\\", "windows", "\\system32\\.."},
        {"\\", "windows", "\\system32\\drivers\\..\\.."},
        {"\\", "windows", "\\..\\windows"},
        {"\\", "windows", "\\nosuch\\..\\..\\windows"},
        {"\\.\\", "windows", ""},
        {"\\nosuch\\..\\", "windows", ""},
        {"\\", "WINDOWS", ""},
        {"\\", "WINDOWS", "."},
    };
    const std::string wholeLines = "\tWUDFX02000.DLL, Version : 2.00\n";
    const std::string kmdfLine = "\tWdf01000.sys - version: 1.15.123.45\n";
    for (const auto& row : rows) {
        const std::string spelling = std::string(row.head) + row.name + row.tail;
        std::string windowsReport;
        {
            const ScopedUserWindir windir("C:" + spelling);
            windowsReport = runProgramAt(KESTRANE_WINDOWS_EXE, {}, defaultOverrides, start.string());
        }
        const ProgramRun linux = runProgram(ProgramLaunch{
            {KESTRANE_PROGRAM}, {{"windir", driveC.string() + spelling}, {"WINDIR", std::nullopt}}, start.string()});
        EXPECT_EQ(linux.status, 0) << spelling;
        EXPECT_TRUE(linux.output == windowsReport)
            << "windir C:" << spelling << ", on Linux <drive C:>" << spelling
            << "\n  Windows program under Wine: " << sectionLines(windowsReport, linux.output)
            << "\n  Linux program:              " << sectionLines(linux.output, windowsReport);
        const bool whole = windowsReport == report(wholeLines, kmdfLine);
        std::cout << "windir C:" << spelling << ": " << (whole ? "the whole report" : "no system directory")
                  << (linux.output == windowsReport ? "" : "; the Linux program differs") << "\n";
        // The fixture tells the two outcomes apart.
        if (spelling == "\\windows") {
            ASSERT_TRUE(whole) << windowsReport;
        }
        if (spelling == "\\windows\\nosuch") {
            ASSERT_EQ(windowsReport, report("\tWUDFX09999.DLL, Version : 9.99\n"));
        }
    }
}

// A version text of "0": the leading "0" is shown as a space, and nothing
// follows it.
TEST_F(WineLayer, VersionTextZeroPrintsAsASpace) {
    place("system32", "WUDFx0.dll");
    const std::string windowsReport = runKestrane();
    EXPECT_EQ(windowsReport, report("\tWUDFX0.DLL, Version : \n"));
    const ProgramRun linux = runLinuxProgram();
    EXPECT_EQ(linux.status, 0);
    EXPECT_EQ(linux.output, windowsReport);
}

// A start directory deleted before the program starts: the system
// directory is still listed, and the report is whole.
TEST_F(WineLayer, ReportIsWholeWhenTheStartDirectoryIsGone) {
    place("system32", "WUDFx02000.dll");
    fs::copy_file(fs::path(PE_FIXTURES) / "typical-pe32plus.dll", windows / "system32/drivers/Wdf01000.sys",
                  fs::copy_options::overwrite_existing);
    const fs::path gone = driveC / "gone";
    const std::string deleteThenRun = "cd \"$1\" && rmdir \"$1\" && shift && exec \"$@\"";

    fs::create_directories(gone);
    std::vector<std::pair<std::string, std::optional<std::string>>> environment = wine_prefix::wineEnvironment();
    const ProgramRun windowsRun = runProgram(ProgramLaunch{
        {"sh", "-c", deleteThenRun, "sh", gone.string(), "wine", KESTRANE_WINDOWS_EXE}, environment, "", 60000,
        false, true});
    ASSERT_FALSE(fs::exists(gone));
    EXPECT_EQ(windowsRun.status, 0);
    const std::string windowsReport = fromCrLf(windowsRun.output);
    EXPECT_EQ(windowsReport,
              report("\tWUDFX02000.DLL, Version : 2.00\n", "\tWdf01000.sys - version: 1.15.123.45\n"));

    fs::create_directories(gone);
    const ProgramRun linux = runProgram(ProgramLaunch{{"sh", "-c", deleteThenRun, "sh", gone.string(), KESTRANE_PROGRAM},
                                                      {{"windir", windows.string()}, {"WINDIR", std::nullopt}},
                                                      "", 60000, false, true});
    ASSERT_FALSE(fs::exists(gone));
    EXPECT_EQ(linux.status, 0);
    EXPECT_EQ(linux.output, windowsReport);
}

}  // namespace

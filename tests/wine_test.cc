// The Windows program under Wine, a real and independent implementation of
// the services it calls, run as a user runs it in a 64-bit prefix made for
// these tests. Its exact output bytes are checked.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "expected_report.h"
#include "run_program.h"
#include "test_rules.h"
#include "wine_prefix.h"

namespace {

namespace fs = std::filesystem;
using expected::report;
using fixture::ProgramLaunch;
using fixture::ProgramRun;
using fixture::runProgram;
using wine_prefix::defaultOverrides;
using wine_prefix::prefix;
using wine_prefix::Wine;
using wine_prefix::windows;
using wine_prefix::WinePrefix;

// The run that makes the prefix the other runs copy (KESTRANE_WINE_TEMPLATE).
// Until its server ends, the registry that wineboot wrote is in the
// server's memory only; SIGTERM makes it write the registry out and end,
// and the copies start from what is on disk.
TEST(WinePrefixTemplate, ServerEndsWithTheRegistryOnDisk) {
    if (!WinePrefix::missing.empty()) SKIP_OR_FAIL_UNDER_CI("Wine tests need " + WinePrefix::missing);
    const auto wineserver = [](const char* option) {
        return runProgram(ProgramLaunch{{"wineserver", option}, wine_prefix::wineEnvironment(), "", 60000, false, true});
    };
    wineserver("-k15");
    EXPECT_EQ(wineserver("-w").status, 0);
    std::ifstream system(prefix / "system.reg");
    const std::string text{std::istreambuf_iterator<char>(system), {}};
    EXPECT_NE(text.find("[Software\\\\Microsoft\\\\Windows NT\\\\CurrentVersion]"), std::string::npos)
        << "no system registry of Windows in " << prefix;
    EXPECT_TRUE(fs::exists(prefix / "user.reg"));
}

TEST_F(Wine, EmptyReportWithAndWithoutArgumentsInCrLf) {
    EXPECT_EQ(runKestrane(), report(""));
    EXPECT_EQ(runKestrane({"one"}), report("", "", true));
    EXPECT_EQ(runKestrane({"one", "two words", "three"}), report("", "", true));
}

TEST_F(Wine, ReportsTheNativeSystemDirectoryNotTheRedirectedOne) {
    place("system32", "WUDFx02000.dll");
    place("syswow64", "WUDFx01000.dll");
    EXPECT_EQ(runKestrane(), report("\tWUDFX02000.DLL, Version : 2.00\n"));
}

TEST_F(Wine, WritesEachUnitBelow256AsOneByteAndAnyOtherAsAQuestionMark) {
    place("system32", "WUDFx\u00e9\u00ff\u0080.dll");
    place("system32", "WUDFx\u0100\u00a0.dll");
    EXPECT_EQ(runKestrane(), report("\tWUDFX\xe9\xff\x80.DLL, Version :\xe9\xff.\n"
                                    "\tWUDFX?\xa0.DLL, Version :?\xa0\n"));
}

TEST_F(Wine, PlainLibraryOnlyOnWindows7) {
    place("system32", "WUDFx.dll");
    const struct {
        const char* version;
        std::string lines;
    } cases[] = {
        {"win7", "\tWUDFX.DLL, Version :1.9\n"},
        {"win10", ""},  // 6.2 for a program whose manifest lists no OS
        {"vista", ""},
        {"win8", ""},
    };
    for (const auto& c : cases) {
        setWindowsVersion(c.version);
        EXPECT_EQ(runKestrane(), report(c.lines)) << c.version;
    }
}

TEST_F(Wine, LinuxBuildOnThePrefixPrintsTheSameReport) {
    for (const char* name : {"WUDFx02000.dll", "WUDFx.dll", "WUDFx1.dll", "WUDFx01.dll", "WUDFx123.dll",
                             "WUDFx12345678901.dll", "wudfxab.dll", "WUDFx-x.dll"}) {
        place("system32", name);
    }
    const std::string windowsReport = runKestrane({"x"});
    const ProgramRun linux = runProgram(
        ProgramLaunch{{KESTRANE_PROGRAM, "x"}, {{"windir", windows.string()}, {"WINDIR", std::nullopt}}, "/"});
    EXPECT_EQ(linux.status, 0);
    EXPECT_EQ(linux.output, windowsReport);
    EXPECT_EQ(windowsReport, report("\tWUDFX01.DLL, Version : 1\n"
                                    "\tWUDFX02000.DLL, Version : 2.00\n"
                                    "\tWUDFX1.DLL, Version :1\n"
                                    "\tWUDFX123.DLL, Version :12.\n"
                                    "\tWUDFX12345678901.DLL, Version :12.456789\n"
                                    "\tWUDFXAB.DLL, Version :AB\n",
                                    "", true));
}

TEST_F(Wine, KmdfLineReadByWinesVersionServicesMatchesTheLinuxReader) {
    const struct {
        const char* fixture;
        std::string line;
    } cases[] = {
        {"typical-pe32plus.dll", "\tWdf01000.sys - version: 1.15.123.45\n"},
        {"typical-pe32.dll", "\tWdf01000.sys - version: 1.15.123.45\n"},
        {"max-pe32plus.dll", "\tWdf01000.sys - version: 65535.65535.65535.65535\n"},
        {"zero-pe32plus.dll", "\tWdf01000.sys - version: 0.0.0.0\n"},
        {"languages-pe32plus.dll", "\tWdf01000.sys - version: 4.9.0.0\n"},
        {"noversion-pe32plus.dll", ""},
    };
    for (const auto& c : cases) {
        fs::copy_file(fs::path(PE_FIXTURES) / c.fixture, windows / "system32/drivers/Wdf01000.sys",
                      fs::copy_options::overwrite_existing);
        const std::string windowsReport = runKestrane();
        EXPECT_EQ(windowsReport, report("", c.line)) << c.fixture;
        const ProgramRun linux = runProgram(
            ProgramLaunch{{KESTRANE_PROGRAM}, {{"windir", windows.string()}, {"WINDIR", std::nullopt}}, "/"});
        EXPECT_EQ(linux.output, windowsReport) << c.fixture;
    }
}

// A version.dll planted in the program's folder, which a user's Downloads
// folder or a share may hold. Windows looks for a library that is not one of
// its KnownDLLs in the program's folder first; Wine does the same when told
// to prefer a native library over its own, as the overrides here do.
TEST_F(Wine, PlantedVersionLibraryStaysUnloaded) {
    if (!fs::exists(PLANTED_VERSION_DLL) || !fs::exists(PLANTED_IMPORTER_EXE)) {
        const char* missing = "the mingw-w64 i686 compiler (package g++-mingw-w64-i686-win32)";
        if (std::getenv("CI") != nullptr) FAIL() << "missing: " << missing;
        GTEST_SKIP() << "the planted version.dll needs " << missing;
    }
    fs::copy_file(fs::path(PE_FIXTURES) / "typical-pe32plus.dll", windows / "system32/drivers/Wdf01000.sys",
                  fs::copy_options::overwrite_existing);
    const fs::path folder = prefix / "drive_c/users/Public/Downloads/kestrane";
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::copy_file(KESTRANE_WINDOWS_EXE, folder / "kestrane.exe");
    fs::copy_file(PLANTED_VERSION_DLL, folder / "version.dll");
    fs::copy_file(PLANTED_IMPORTER_EXE, folder / "importer.exe");
    const fs::path mark = folder / "planted-version.loaded";
    const std::string native = defaultOverrides + ";version=n,b";

    // The control: a program that imports the library gets the planted one.
    const std::string control = runProgramAt((folder / "importer.exe").string(),
                                             {"C:\\windows\\system32\\drivers\\Wdf01000.sys"}, native,
                                             folder.string());
    ASSERT_EQ(control, "9.9.9.9\n") << "the planted library does not stand in for the real one";
    ASSERT_TRUE(fs::exists(mark));

    const struct {
        const char* overrides;
        std::string kmdfLine;
    } cases[] = {
        {";version=n,b", "\tWdf01000.sys - version: 1.15.123.45\n"},  // the system's library
        {";version=", ""},  // no version library at all: the KMDF section is empty
    };
    for (const auto& c : cases) {
        fs::remove(mark);
        EXPECT_EQ(runProgramAt((folder / "kestrane.exe").string(), {}, defaultOverrides + c.overrides,
                               folder.string()),
                  report("", c.kmdfLine))
            << c.overrides;
        EXPECT_FALSE(fs::exists(mark)) << c.overrides;
    }
}

// The version library's two defences, its full path and the restricted
// search, each hide the other: that a planted library stays out says
// nothing of either alone. Small programs on the Windows layer, built with
// one defence or both turned off by the layer's test-only switches
// (tests/planted.cmake), each run from a folder holding the planted library,
// native libraries taken first wherever the search finds one.
TEST_F(Wine, PlantedVersionLibraryStaysUnloadedByEachDefenceAlone) {
    const fs::path programs = PLANTED_LAYER_PROGRAMS;
    const struct {
        const char* program;
        bool planted;  // the planted library is loaded, and answers
    } cases[] = {
        {"layer-both.exe", false},
        {"layer-full-path.exe", false},
        {"layer-restricted.exe", false},
        // The test can fail: with neither defence the plant is loaded.
        {"layer-neither.exe", true},
    };
    for (const auto& c : cases) {
        if (!fs::exists(PLANTED_VERSION_DLL) || !fs::exists(programs / c.program)) {
            const char* missing = "the mingw-w64 i686 compiler (package g++-mingw-w64-i686-win32)";
            if (std::getenv("CI") != nullptr) FAIL() << "missing: " << missing;
            GTEST_SKIP() << "the planted version.dll needs " << missing;
        }
    }
    // The file to read lies beside the program: these programs keep the
    // file-system redirection of a 32-bit process on, which would send a
    // path into system32 to syswow64.
    const fs::path folder = prefix / "drive_c/users/Public/Downloads/layer";
    const fs::path mark = folder / "planted-version.loaded";
    for (const auto& c : cases) {
        fs::remove_all(folder);
        fs::create_directories(folder);
        fs::copy_file(PLANTED_VERSION_DLL, folder / "version.dll");
        fs::copy_file(programs / c.program, folder / c.program);
        fs::copy_file(fs::path(PE_FIXTURES) / "typical-pe32plus.dll", folder / "Wdf01000.sys");
        const std::string output = runProgramAt((folder / c.program).string(),
                                                {"C:\\users\\Public\\Downloads\\layer\\Wdf01000.sys"},
                                                defaultOverrides + ";version=n,b", folder.string());
        EXPECT_EQ(output, c.planted ? "9.9.9.9\n" : "1.15.123.45\n") << c.program;
        EXPECT_EQ(fs::exists(mark), c.planted) << c.program;
    }
}

}  // namespace

// The built Linux program, run as a user runs it.
#include <gtest/gtest.h>

#include "expected_report.h"
#include "fixture_tree.h"
#include "run_program.h"

namespace {

using fixture::ProgramLaunch;
using fixture::runProgram;
using fixture::TempTree;
using expected::report;

TEST(Kestrane, ReportsTheInstallationThatWindirNames) {
    TempTree tree;
    tree.file("Windows/System32/WUDFx02000.dll");
    tree.file("Windows/System32/wudfx01011.dll");
    tree.directory("Windows/System32/drivers");
    std::filesystem::copy_file(std::filesystem::path(PE_FIXTURES) / "typical-pe32plus.dll",
                               tree.root / "Windows/System32/drivers/Wdf01000.sys");
    const auto run = runProgram(ProgramLaunch{{KESTRANE_PROGRAM, "--credit"},
                                            {{"windir", (tree.root / "Windows").string()}, {"WINDIR", std::nullopt}},
                                            "/"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, report("\tWUDFX01011.DLL, Version : 1.11\n"
                                 "\tWUDFX02000.DLL, Version : 2.00\n",
                                 "\tWdf01000.sys - version: 1.15.123.45\n", true));
}

// The sample installation the README's first command reports on.
TEST(Kestrane, ReportsTheSampleInstallation) {
    const auto run = runProgram(ProgramLaunch{
        {KESTRANE_PROGRAM}, {{"windir", KESTRANE_SAMPLE "/Windows"}, {"WINDIR", std::nullopt}}, "/"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, report("\tWUDFX.DLL, Version :1.9\n"
                                 "\tWUDFX01011.DLL, Version : 1.11\n"
                                 "\tWUDFX02000.DLL, Version : 2.00\n",
                                 "\tWdf01000.sys - version: 1.11.9200.16384\n"));
}

TEST(Kestrane, WithoutWindirBothFramesAndStatusZero) {
    TempTree tree;
    const auto run = runProgram(
        ProgramLaunch{{KESTRANE_PROGRAM}, {{"windir", std::nullopt}, {"WINDIR", std::nullopt}}, tree.root.string()});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, report(""));
}

}  // namespace

// The built Linux program, run as a user runs it.
#include <gtest/gtest.h>

#include "fixture_tree.h"
#include "run_program.h"

namespace {

using fixture::ProgramSpec;
using fixture::runProgram;
using fixture::TempTree;

const std::string emptyReport =
    "\nKestrane v1.0\nCopyright (c) 2026 the Kestrane authors, MIT licence\n"
    "\n/--------------------UMDF frameworks---------------------\\\n\n"
    "\n\\--------------------------------------------------------/\n"
    "\n\n/--------------------KMDF framework---------------------\\\n\n"
    "\n\\--------------------------------------------------------/\n";

TEST(Kestrane, ReportsTheInstallationThatWindirNames) {
    TempTree tree;
    tree.file("Windows/System32/WUDFx02000.dll");
    tree.file("Windows/System32/wudfx01011.dll");
    const auto run = runProgram(ProgramSpec{{KESTRANE_PROGRAM, "--credit"},
                                            {{"windir", (tree.root / "Windows").string()}, {"WINDIR", std::nullopt}},
                                            "/"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output,
              "\nKestrane v1.0\nCopyright (c) 2026 the Kestrane authors, MIT licence\n"
              "Written by the Kestrane authors\n"
              "\n/--------------------UMDF frameworks---------------------\\\n\n"
              "\tWUDFX01011.DLL, Version : 1.11\n"
              "\tWUDFX02000.DLL, Version : 2.00\n"
              "\n\\--------------------------------------------------------/\n"
              "\n\n/--------------------KMDF framework---------------------\\\n\n"
              "\n\\--------------------------------------------------------/\n");
}

TEST(Kestrane, WithoutWindirBothFramesAndStatusZero) {
    TempTree tree;
    const auto run = runProgram(
        ProgramSpec{{KESTRANE_PROGRAM}, {{"windir", std::nullopt}, {"WINDIR", std::nullopt}}, tree.root.string()});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, emptyReport);
}

}  // namespace

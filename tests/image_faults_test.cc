// A reader of images that crashes or hangs costs the report only what that
// reader would have answered: the program is built with a reader that
// fails on purpose (KESTRANE_READER_FAULT names how) and run on a WIM that
// wimlib-imagex makes of a small installation. The report keeps both
// frames and its exit status, and the run ends within its time for images.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>

#include "expected_report.h"
#include "fixture_tree.h"
#include "ntfs_volume.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;

struct FaultCase {
    const char* what;
    const char* fault;     // KESTRANE_READER_FAULT
    bool listingSurvives;  // the fault comes at the first read of a file
};

void PrintTo(const FaultCase& fault, std::ostream* out) { *out << fault.what; }

class ImageReaderFaults : public ::testing::TestWithParam<FaultCase> {};

fixture::ProgramRun reportOn(const char* program, const std::string& windir, const char* fault = nullptr) {
    fixture::ProgramLaunch launch;
    launch.arguments = {program};
    launch.environment = {{"windir", windir}};
    if (fault != nullptr) launch.environment.emplace_back("KESTRANE_READER_FAULT", fault);
    launch.timeoutMilliseconds = 20000;
    return fixture::runProgram(launch);
}

TEST_P(ImageReaderFaults, CostTheReportOnlyTheReadersAnswers) {
    const FaultCase& fault = GetParam();
    const std::string tool = fixture::findTool("wimlib-imagex");
    if (tool.empty()) {
        if (std::getenv("CI") != nullptr) FAIL() << "wimlib-imagex is missing (wimtools)";
        GTEST_SKIP() << "wimlib-imagex is missing (wimtools)";
    }
    fixture::TempTree tree;
    const fs::path system = tree.directory("install/Windows/System32");
    fs::copy_file(fs::path(PE_FIXTURES) / "typical-pe32plus.dll", system / "WUDFx02000.dll");
    fs::create_directories(system / "drivers");
    fs::copy_file(fs::path(PE_FIXTURES) / "typical-pe32plus.dll", system / "drivers/Wdf01000.sys");
    const fs::path wim = tree.root / "install.wim";
    const std::string capture = tool + " capture '" + (tree.root / "install").string() + "' '" + wim.string() +
                                "' one >/dev/null 2>&1";
    ASSERT_EQ(std::system(capture.c_str()), 0) << capture;

    const fixture::ProgramRun whole = reportOn(KESTRANE_PROGRAM, wim.string());
    ASSERT_EQ(whole.status, 0);
    ASSERT_NE(whole.output.find("Wdf01000.sys - version: "), std::string::npos) << whole.output;
    const std::string umdfLines = whole.output.substr(
        whole.output.find(expected::umdfHeader) + expected::umdfHeader.size(),
        whole.output.find(expected::sectionEnd) - whole.output.find(expected::umdfHeader) - expected::umdfHeader.size());
    ASSERT_NE(umdfLines.find("WUDFX02000.DLL"), std::string::npos) << whole.output;

    const long long started = fixture::monotonicMilliseconds();
    const fixture::ProgramRun run = reportOn(KESTRANE_READER_FAULTS_PROGRAM, wim.string(), fault.fault);
    const long long took = fixture::monotonicMilliseconds() - started;
    EXPECT_FALSE(run.timedOut);
    EXPECT_LT(took, 10000) << "every run ends within 10 s";
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, expected::report(fault.listingSurvives ? umdfLines : ""));
}

INSTANTIATE_TEST_SUITE_P(Faults, ImageReaderFaults,
                         ::testing::Values(FaultCase{"crashes reading a file", "crash-reading", true},
                                           FaultCase{"hangs reading a file", "hang-reading", true},
                                           FaultCase{"crashes before it answers", "crash-starting", false}),
                         [](const ::testing::TestParamInfo<FaultCase>& param) {
                             return std::string(param.index == 0   ? "CrashReading"
                                                : param.index == 1 ? "HangReading"
                                                                   : "CrashStarting");
                         });

}  // namespace

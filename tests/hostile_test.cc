// The built Linux program on hostile trees, run as a user runs it: it must
// end at once with status 0, both frames intact, and print no line the tree
// does not justify.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iterator>

#include "expected_report.h"
#include "fixture_tree.h"
#include "little_endian.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;
using fixture::ProgramRun;
using fixture::ProgramLaunch;
using fixture::runProgram;
using fixture::TempTree;
using expected::report;

// One second, stretched for sanitizer builds: a limit on hanging, not a speed goal.
int timeLimitMilliseconds() {
    const char* scale = std::getenv("KESTRANE_TIME_SCALE");
    return 1000 * (scale != nullptr ? std::max(1, std::atoi(scale)) : 1);
}

ProgramRun runOn(const fs::path& start, const std::optional<std::string>& windir) {
    return runProgram(ProgramLaunch{{KESTRANE_PROGRAM}, {{"windir", windir}, {"WINDIR", std::nullopt}}, start.string(),
                                  timeLimitMilliseconds()});
}

struct HostileTree {
    const char* what;
    std::function<void(const fs::path& windows)> make;
    std::string umdfLines;
};

TEST(HostileTrees, EndAtOnceWithIntactFramesAndOnlyJustifiedLines) {
    const auto drivers = [](const fs::path& windows) { return windows / "system32/Drivers"; };
    const auto sys = [drivers](const fs::path& windows) {
        fs::create_directories(drivers(windows));
        return drivers(windows) / "Wdf01000.sys";
    };
    const HostileTree trees[] = {
        {"runtime is a FIFO", [&](const fs::path& w) { ASSERT_EQ(::mkfifo(sys(w).c_str(), 0600), 0); }, ""},
        {"runtime is a directory", [&](const fs::path& w) { fs::create_directory(sys(w)); }, ""},
        {"runtime links to /dev/zero", [&](const fs::path& w) { fs::create_symlink("/dev/zero", sys(w)); }, ""},
        {"runtime is a link loop", [&](const fs::path& w) { fs::create_symlink(sys(w), sys(w)); }, ""},
        {"runtime is empty", [&](const fs::path& w) { std::ofstream(sys(w)); }, ""},
        {"runtime is text", [&](const fs::path& w) { std::ofstream(sys(w)) << "MZ not really"; }, ""},
        {"system directory is a link loop",
         [](const fs::path& w) {
             fs::create_directories(w);
             fs::create_symlink(w / "system32", w / "system32");
         },
         ""},
        {"drivers is a link loop",
         [](const fs::path& w) {
             fs::create_directories(w / "system32");
             fs::create_symlink(w / "system32/drivers", w / "system32/drivers");
             std::ofstream(w / "system32/WUDFx02000.dll");
         },
         "\tWUDFX02000.DLL, Version : 2.00\n"},
        {"control characters and bytes that are not UTF-8 in names",
         [](const fs::path& w) {
             fs::create_directories(w / "system32");
             for (const char* name : {"WUDFx1\n\tWUDFX9.DLL, Version :9.dll", "WUDFx2\x1b]0;owned\x07.dll",
                                      "WUDFx3\xc0\xaf.dll", "WUDFx4\xed\xa0\x80.dll", "WUDFx6\xc2\x9b[2J.dll",
                                      "WUDFx7\x9b.dll", "WUDFx8\xe2\x80\xa8.dll"}) {
                 std::ofstream(w / "system32" / name);
             }
         },
         "\tWUDFX1??WUDFX9.DLL, VERSION :9.DLL, Version :1?.WUDFX9\n"
         "\tWUDFX2?]0;OWNED?.DLL, Version :2?.0;OWNE\n"
         "\tWUDFX3\xc0\xaf.DLL, Version :3\xc0.\n"
         // An encoded surrogate is not UTF-8 either: its bytes as they are,
         // but for 0x80, which is in the C1 range.
         "\tWUDFX4\xed\xa0?.DLL, Version :4\xed.?\n"
         // CSI as a character and as a raw byte, and the line separator.
         "\tWUDFX6?[2J.DLL, Version :6?.2J\n"
         "\tWUDFX7?.DLL, Version :7?\n"
         "\tWUDFX8?.DLL, Version :8?\n"},
        {"a name of 255 bytes",
         [](const fs::path& w) {
             fs::create_directories(w / "system32");
             std::ofstream(w / "system32" / ("WUDFx" + std::string(246, '7') + ".dll"));
         },
         "\tWUDFX" + std::string(246, '7') + ".DLL, Version :77.777777\n"},
    };
    for (const HostileTree& tree : trees) {
        TempTree temp;
        tree.make(temp.root / "Windows");
        const ProgramRun run = runOn(temp.root, (temp.root / "Windows").string());
        EXPECT_FALSE(run.timedOut) << tree.what;
        EXPECT_EQ(run.status, 0) << tree.what;
        EXPECT_EQ(run.output, report(tree.umdfLines)) << tree.what;
    }
}

TEST(HostileTrees, RuntimeTruncatedAtEachHeaderBoundary) {
    std::ifstream in(fs::path(PE_FIXTURES) / "typical-pe32plus.dll", std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t pe = little_endian::get32(image, 0x3C);
    const std::size_t optional = pe + 24;
    const std::size_t sections = optional + little_endian::get16(image, pe + 20);
    const std::size_t sectionsEnd = sections + 40 * little_endian::get16(image, pe + 6);
    for (const std::size_t length : {std::size_t{2}, std::size_t{0x3C}, std::size_t{0x40}, pe, pe + 4, optional,
                                     optional + 2, sections, sectionsEnd}) {
        TempTree temp;
        std::ofstream(temp.file("Windows/system32/drivers/Wdf01000.sys"), std::ios::binary) << image.substr(0, length);
        const ProgramRun run = runOn(temp.root, (temp.root / "Windows").string());
        EXPECT_FALSE(run.timedOut) << length;
        EXPECT_EQ(run.status, 0) << length;
        EXPECT_EQ(run.output, report("")) << length;
    }
    // Cut inside the resource section's last sector, past the block: the
    // loader maps the missing byte as zero, and the version is read.
    TempTree temp;
    std::ofstream(temp.file("Windows/system32/drivers/Wdf01000.sys"), std::ios::binary)
        << image.substr(0, image.size() - 1);
    const ProgramRun run = runOn(temp.root, (temp.root / "Windows").string());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, report("", "\tWdf01000.sys - version: 1.15.123.45\n"));
}

TEST(HostileTrees, UnreadableSystemDirectory) {
    TempTree temp;
    const fs::path system = temp.directory("Windows/system32");
    std::ofstream(system / "WUDFx02000.dll");
    fs::permissions(system, fs::perms::none);
    // Root reads it all the same; anyone else gets an empty section.
    const bool readable = ::access(system.c_str(), R_OK | X_OK) == 0;
    const ProgramRun run = runOn(temp.root, (temp.root / "Windows").string());
    fs::permissions(system, fs::perms::owner_all);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, report(readable ? "\tWUDFX02000.DLL, Version : 2.00\n" : ""));
}

TEST(HostileTrees, HundredThousandEntriesWithTenLibraries) {
    TempTree temp;
    const fs::path system = temp.directory("Windows/system32");
    for (int i = 0; i < 100000; ++i) {
        const std::string name = i % 10000 == 0 ? "WUDFx0" + std::to_string(1000 + i / 10000) + ".dll"
                                                : "file" + std::to_string(i) + ".dll";
        std::ofstream(system / name);
    }
    std::string lines;
    for (int i = 0; i < 10; ++i) lines += "\tWUDFX0" + std::to_string(1000 + i) + ".DLL, Version : 1.0" + std::to_string(i) + "\n";
    const ProgramRun run = runOn(temp.root, (temp.root / "Windows").string());
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, report(lines));
}

// Memory that runs out inside the layer fails the operation that needed
// it, as any other failure of it does: the process never ends for it.
TEST(HostileTrees, MemoryThatRunsOutFailsTheOperationNotTheRun) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves more address space than the limit allows";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "the address sanitizer reserves more address space than the limit allows";
#endif
#endif
    TempTree temp;
    const fs::path system = temp.directory("Windows/system32");
    // 20,000 matching names of 200 units: some 9 MiB for the enumeration to hold.
    for (int i = 0; i < 20000; ++i) std::ofstream(system / ("WUDFx" + std::string(186, 'n') + std::to_string(10000 + i) + ".dll"));
    const std::string windir = (temp.root / "Windows").string();
    // Longer than the one-second limit on hanging: 20,000 lines are written.
    const ProgramRun whole = runProgram(ProgramLaunch{{KESTRANE_PROGRAM}, {{"windir", windir}, {"WINDIR", std::nullopt}},
                                                      temp.root.string(), 10 * timeLimitMilliseconds()});
    EXPECT_EQ(whole.status, 0);
    EXPECT_EQ(std::count(whole.output.begin(), whole.output.end(), '\n'), 14 + 20000);
    // In 6 MiB of address space, three times what an empty report needs.
    const ProgramRun limited = runProgram(ProgramLaunch{{"prlimit", "--as=6291456", KESTRANE_PROGRAM},
                                                        {{"windir", windir}, {"WINDIR", std::nullopt}},
                                                        temp.root.string(), 10 * timeLimitMilliseconds()});
    EXPECT_EQ(limited.status, 0);
    EXPECT_EQ(limited.output, report(""));
}

TEST(HostileTrees, WindirValues) {
    TempTree temp;
    // The start directory holds a library. Where windir names no directory
    // that can be made current, the listing runs in the start directory, as
    // on Windows; where it is too long to be used whole, it does not run.
    std::ofstream(temp.root / "WUDFx05.dll");
    // A system directory of 250 characters: it fits, the driver path does not.
    const std::size_t systemLength = 250, suffix = std::string("/system32").size();
    fs::path deep = temp.root;
    while (systemLength - suffix - deep.string().size() > 41) deep /= std::string(20, 'd');
    deep /= std::string(systemLength - suffix - deep.string().size() - 1, 'e');
    ASSERT_EQ((deep / "system32").string().size(), systemLength);
    fs::create_directories(deep / "system32/Drivers");
    std::ofstream(deep / "system32/WUDFx02000.dll");
    const struct {
        const char* what;
        std::optional<std::string> windir;
        std::string umdfLines;
    } cases[] = {
        {"undefined", std::nullopt, "\tWUDFX05.DLL, Version : 5\n"},
        {"empty", "", "\tWUDFX05.DLL, Version : 5\n"},
        {"300 characters", std::string(300, 'x'), ""},
        {"too long for the driver path", deep.string(), "\tWUDFX02000.DLL, Version : 2.00\n"},
    };
    for (const auto& c : cases) {
        const ProgramRun run = runOn(temp.root, c.windir);
        EXPECT_FALSE(run.timedOut) << c.what;
        EXPECT_EQ(run.status, 0) << c.what;
        EXPECT_EQ(run.output, report(c.umdfLines)) << c.what;
    }
}

TEST(HostileTrees, StandardOutputClosedOrItsReaderGone) {
    TempTree temp;
    std::ofstream(temp.root / "WUDFx05.dll");
    for (const bool closed : {true, false}) {
        ProgramLaunch launch{{KESTRANE_PROGRAM}, {{"windir", std::nullopt}, {"WINDIR", std::nullopt}}, temp.root.string(),
                         timeLimitMilliseconds()};
        launch.closeStdout = closed;
        launch.stdoutReaderGone = !closed;
        const ProgramRun run = runProgram(launch);
        EXPECT_FALSE(run.timedOut) << closed;
        // Like any POSIX tool it may die of SIGPIPE; it must not hang or crash.
        EXPECT_TRUE(run.status == 0 || run.signal == SIGPIPE) << closed << " status " << run.status << " signal " << run.signal;
    }
}

}  // namespace

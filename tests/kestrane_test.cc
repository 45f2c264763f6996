// The built Linux program, run as a user runs it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "expected_report.h"
#include "fixture_tree.h"
#include "ntfs_volume.h"
#include "run_program.h"
#include "windows_installation.h"

namespace {

namespace fs = std::filesystem;
using fixture::ProgramLaunch;
using fixture::ProgramRun;
using fixture::runProgram;
using fixture::TempTree;
using expected::report;
using fixture::installationReport;
using fixture::layOutInstallation;

ProgramRun runFrom(const fs::path& start, const std::string& windir) {
    return runProgram(ProgramLaunch{{KESTRANE_PROGRAM}, {{"windir", windir}, {"WINDIR", std::nullopt}}, start.string()});
}

// windir written in any case, absolute or relative to the directory the
// run starts in, names the same installation for the whole run.
void expectTheSameReportForEveryWindir(const fs::path& root) {
    layOutInstallation(root);
    fs::create_directories(root / "elsewhere/deeper");
    const struct {
        fs::path start;
        std::string windir;
    } cases[] = {
        {"/", (root / "Windows").string()},
        {"/", (root / "WINDOWS").string()},
        {"/", (root / "windows").string() + "/"},
        {root, "Windows"},
        {root, "windows"},
        {root, "./WINDOWS/."},
        {root / "elsewhere", "../Windows"},
        {root / "elsewhere/deeper", "../../elsewhere/../windows"},
    };
    for (const auto& c : cases) {
        const ProgramRun run = runFrom(c.start, c.windir);
        EXPECT_EQ(run.status, 0) << c.windir;
        EXPECT_EQ(run.output, installationReport) << c.start << " " << c.windir;
    }
}

// Entries beside the installation whose POSIX names spell its paths with
// "\" never stand in for its directories or files.
void expectNoSiblingToStandIn(const fs::path& root) {
    const struct {
        const char* name;
        const char* fixture;  // its content; null for a directory holding a library
    } planted[] = {
        {"Windows\\system32", nullptr},
        {"Windows\\System32", nullptr},
        {"Windows\\system32\\Drivers\\Wdf01000.sys", "max-pe32plus.dll"},
        {"Windows\\system32\\kernel32.dll", "kernel32-win10-pe32plus.dll"},
        {"Windows/System32\\Drivers\\Wdf01000.sys", "zero-pe32plus.dll"},
        {"Windows/System32\\Drivers", nullptr},
    };
    for (const auto& p : planted) {
        SCOPED_TRACE(p.name);
        layOutInstallation(root);
        if (p.fixture != nullptr) {
            fs::copy_file(fs::path(PE_FIXTURES) / p.fixture, root / p.name);
        } else {
            fs::create_directories(root / p.name / "Drivers");
            std::ofstream(root / p.name / "WUDFx09999.dll");
        }
        EXPECT_EQ(runFrom("/", (root / "Windows").string()).output, installationReport);
        EXPECT_EQ(runFrom(root, "Windows").output, installationReport);
        fs::remove_all(root / "Windows");
        std::error_code ignored;
        fs::remove_all(root / p.name, ignored);
    }
}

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

// Libraries named in many scripts and cases, and one as long as NTFS allows.
const std::vector<std::string> manyScripts = {
    "WUDFx02000.dll", "wudfx01011.dll", "WUDFx\u00b5.dll", "WUDFx\u039c.dll", "WUDFx\u1ea1.dll",
    "WUDFX\u1ea0b.dll", "WUDFx\u0561.dll", "WUDFx\u0531b.dll", "WUDFx\uff41.dll", "WUDFx\uff21b.dll",
    "WUDFx\u01c6.dll", "WUDFx\u01c4b.dll", "WUDFx\u2170.dll", "WUDFx\u2160b.dll", "WUDFx\u10d0.dll",
    "WUDFx\u00e9.dll", "WUDFx\u00c9b.dll", "WUDFx_.dll", "WUDFxa.dll", "WUDFxB.dll",
    "WUDFx" + std::string(246, '7') + ".dll",  // 255 units
};

// The names of the UMDF lines of a run on the installation whose system
// directory holds `names`.
std::vector<std::string> umdfNamesPrinted(const fs::path& system, const std::vector<std::string>& names) {
    fs::create_directories(system);
    for (const std::string& name : names) std::ofstream(system / name);
    const ProgramRun run = runFrom("/", system.parent_path().string());
    EXPECT_NE(run.output.find("\tWUDFX" + std::string(246, '7') + ".DLL, Version :77.777777\n"), std::string::npos);
    std::vector<std::string> printed;
    for (std::size_t at = run.output.find('\t'); at != std::string::npos; at = run.output.find('\t', at + 1)) {
        printed.push_back(run.output.substr(at + 1, run.output.find(", Version :", at) - at - 1));
    }
    return printed;
}

TEST(Kestrane, TheSameReportForEveryWindir) {
    TempTree tree;
    expectTheSameReportForEveryWindir(tree.root);
}

TEST(Kestrane, NoSiblingStandsInForTheInstallation) {
    TempTree tree;
    expectNoSiblingToStandIn(tree.root);
}

// The same on a real NTFS volume, made by mkntfs and mounted by ntfs-3g, as
// a user's Windows disk is.
using OnNtfsVolume = fixture::OnNtfsVolume;

TEST_F(OnNtfsVolume, TheSameReportForEveryWindir) {
    expectTheSameReportForEveryWindir(volume->mountPoint);
}

// The volume lists a directory that fits one index node (these names do) in
// its own order; the program prints that order on the volume, and on a
// native file system, which lists in an order of its own, too.
TEST_F(OnNtfsVolume, UmdfLinesInTheVolumesOrderForNamesInAnyScript) {
    const fs::path system = volume->mountPoint / "Windows/System32";
    const std::vector<std::string> onVolume = umdfNamesPrinted(system, manyScripts);
    std::vector<std::string> listed;  // upper-cased as the report prints them
    for (const auto& entry : fs::directory_iterator(system)) {
        std::string name = entry.path().filename().string();
        for (char& c : name) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        listed.push_back(name);
    }
    EXPECT_EQ(listed.size(), manyScripts.size());
    EXPECT_EQ(onVolume, listed);
    TempTree tree;
    EXPECT_EQ(umdfNamesPrinted(tree.root / "Windows/System32", manyScripts), listed);
}

// The README's way to report on an image: mounted with ntfs-3g -o ro,loop.
TEST_F(OnNtfsVolume, ReportsOnAVolumeMountedReadOnly) {
    layOutInstallation(volume->mountPoint);
    ASSERT_TRUE(volume->remount("ro")) << volume->error;
    EXPECT_EQ(runFrom("/", (volume->mountPoint / "WINDOWS").string()).output, installationReport);
    EXPECT_EQ(runFrom(volume->mountPoint, "windows").output, installationReport);
}

// A directory deeper than any host path may name (PATH_MAX, 4096 bytes),
// made and filled through directory descriptors alone.
struct DeepDirectory {
    TempTree tree;
    std::vector<std::string> components;
    int fd = -1;  // the deepest directory

    explicit DeepDirectory(int depth) {
        fd = ::open(tree.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (int i = 0; i < depth; ++i) {
            components.push_back(std::string(200, static_cast<char>('a' + i % 26)));
            EXPECT_EQ(::mkdirat(fd, components.back().c_str(), 0755), 0);
            const int next = ::openat(fd, components.back().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(fd);
            fd = next;
        }
    }
    ~DeepDirectory() {
        ::close(fd);
        // GNU rm walks by descriptor too; std::filesystem cannot name the depths.
        EXPECT_EQ(std::system(("rm -rf '" + tree.root.string() + "/" + components.front() + "'").c_str()), 0);
    }
    DeepDirectory(const DeepDirectory&) = delete;
    DeepDirectory& operator=(const DeepDirectory&) = delete;

    void directory(const char* relative) const { EXPECT_EQ(::mkdirat(fd, relative, 0755), 0); }
    void file(const char* relative, const fs::path& copyOf = {}) const {
        std::string bytes;
        if (!copyOf.empty()) {
            std::ifstream in(copyOf, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), {});
        }
        const int out = ::openat(fd, relative, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(out, 0) << relative;
        EXPECT_EQ(::write(out, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(out);
    }

    // The program's report, started in the deepest directory, entered one
    // component at a time; windir set to `windir`, or unset.
    std::string report(const std::optional<std::string>& windir) const {
        int output[2];
        if (::pipe(output) != 0) return "no pipe";
        const pid_t child = ::fork();
        if (child == 0) {
            ::dup2(output[1], 1);
            bool entered = ::chdir(tree.root.c_str()) == 0;
            for (const std::string& component : components) entered = entered && ::chdir(component.c_str()) == 0;
            ::unsetenv("WINDIR");
            if (windir) ::setenv("windir", windir->c_str(), 1);
            else ::unsetenv("windir");
            if (entered) ::execl(KESTRANE_PROGRAM, KESTRANE_PROGRAM, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(output[1]);
        std::string text;
        char buffer[4096];
        for (ssize_t got; (got = ::read(output[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
        ::close(output[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        return text;
    }
};

TEST(Kestrane, AStartDirectoryDeeperThanAnyHostPathIsReadByHandle) {
    DeepDirectory deep(30);  // over 6,000 bytes of path
    deep.file("WUDFx02000.dll");
    // With windir unset, the start directory is what the UMDF section lists.
    EXPECT_EQ(deep.report(std::nullopt), report("\tWUDFX02000.DLL, Version : 2.00\n"));
    // A relative windir is taken from there, whatever the run's later moves.
    for (const char* directory : {"Windows", "Windows/System32", "Windows/System32/drivers"}) deep.directory(directory);
    for (const char* name : {"Windows/System32/WUDFx.dll", "Windows/System32/WUDFx02000.dll",
                             "Windows/System32/wudfx01011.dll"}) {
        deep.file(name);
    }
    deep.file("Windows/System32/kernel32.dll", fs::path(PE_FIXTURES) / "kernel32-win7-pe32plus.dll");
    deep.file("Windows/System32/drivers/Wdf01000.sys", fs::path(PE_FIXTURES) / "typical-pe32plus.dll");
    EXPECT_EQ(deep.report("windows"), installationReport);
    EXPECT_EQ(deep.report("./Windows/nosuch/.."), installationReport);
}

}  // namespace

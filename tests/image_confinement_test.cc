// The real reader's confinement, on images the real tools make: seen from
// outside, the child the program starts to read a WIM runs under both
// seccomp filters, with no new privileges, no capability and the sandbox's
// limits; tried from inside, a reader turned hostile (the test build's
// "probe" fault) is refused each thing it tries after either step, on a
// WIM, on an E01 kept in several segments and on a QCOW2 overlay with its
// base.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "fixture_tree.h"
#include "ntfs_volume.h"
#include "run_program.h"
#include "test_rules.h"
#include "imagereader/imagesandbox.h"
#include "imagereader/sanitizers.h"

namespace {

namespace fs = std::filesystem;

// Each test needs a tool; without it, it is skipped, and under CI fails.
#define REQUIRE_TOOL(variable, tool, package)          \
    const std::string variable = fixture::findTool(tool); \
    if (variable.empty()) SKIP_OR_FAIL_UNDER_CI(std::string(tool) + " is missing (" + (package) + ")")

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A small installation captured as install.wim by wimlib-imagex.
fs::path makeWim(const fixture::TempTree& tree, const std::string& tool) {
    const fs::path system = tree.directory("install/Windows/System32");
    fs::copy_file(fs::path(PE_FIXTURES) / "typical-pe32plus.dll", system / "WUDFx02000.dll");
    fs::create_directories(system / "drivers");
    fs::copy_file(fs::path(PE_FIXTURES) / "typical-pe32plus.dll", system / "drivers/Wdf01000.sys");
    const fs::path wim = tree.root / "image/install.wim";
    fs::create_directories(wim.parent_path());
    EXPECT_TRUE(run(tool + " capture '" + (tree.root / "install").string() + "' '" + wim.string() + "' one"));
    return wim;
}

// Three MiB of bytes that do not compress, acquired by ewfacquire into
// 1 MiB segments disk.E01, disk.E02...
fs::path makeE01(const fixture::TempTree& tree, const std::string& tool) {
    const fs::path raw = tree.root / "disk.raw";
    {
        std::ifstream random("/dev/urandom", std::ios::binary);
        std::ofstream out(raw, std::ios::binary);
        std::vector<char> bytes(std::size_t{3} << 20);
        random.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    const fs::path image = tree.directory("image");
    EXPECT_TRUE(run(tool + " -u -q -t '" + (image / "disk").string() + "' -S 1MiB -c deflate:fast -f encase6 '" +
                    raw.string() + "'"));
    EXPECT_TRUE(fs::exists(image / "disk.E02")) << "one segment only";
    return image / "disk.E01";
}

// A QCOW2 overlay, image/overlay.qcow2, over its base beside it,
// image/base.qcow2, as qemu-img makes them: the reader opens both, each
// granted alone, and the other file beside them (the probe's) not.
fs::path makeQcowChain(const fixture::TempTree& tree, const std::string& tool) {
    const fs::path base = tree.directory("image") / "base.qcow2";
    const fs::path image = tree.root / "image/overlay.qcow2";
    EXPECT_TRUE(run(tool + " create -q -f qcow2 '" + base.string() + "' 16M"));
    EXPECT_TRUE(run(tool + " create -q -f qcow2 -b base.qcow2 -F qcow2 '" + image.string() + "'"));
    return image;
}

std::string contentsOf(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The value of a "Name:\tvalue" line of /proc/<pid>/status; empty if none.
std::string statusField(pid_t pid, const std::string& name) {
    std::istringstream lines(contentsOf("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(name + ":", 0) == 0) {
            const std::size_t value = line.find_first_not_of(" \t", name.size() + 1);
            return value == std::string::npos ? "" : line.substr(value);
        }
    }
    return "";
}

// The soft and hard values of a limit in /proc/<pid>/limits, as "soft hard".
std::string limitOf(pid_t pid, const std::string& label) {
    std::istringstream lines(contentsOf("/proc/" + std::to_string(pid) + "/limits"));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(label + "  ", 0) != 0) continue;
        std::istringstream values(line.substr(label.size()));
        std::string soft, hard;
        values >> soft >> hard;
        return soft + " " + hard;
    }
    return "";
}

// The program's child once it has entered both steps of its sandbox, or 0
// when none has within five seconds. Any thread of the program may have
// started it.
pid_t confinedReaderOf(pid_t program) {
    const fs::path tasks = "/proc/" + std::to_string(program) + "/task";
    const long long until = fixture::monotonicMilliseconds() + 5000;
    while (fixture::monotonicMilliseconds() < until) {
        std::error_code ended;
        for (fs::directory_iterator task(tasks, ended), end; !ended && task != end; task.increment(ended)) {
            std::istringstream pids(contentsOf(task->path() / "children"));
            for (pid_t reader = 0; pids >> reader;)
                if (statusField(reader, "Seccomp_filters") == "2") return reader;
        }
        ::usleep(10000);
    }
    return 0;
}

bool landlockAvailable() { return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1) >= 1; }

TEST(ImageConfinement, TheRunningReaderHoldsNoPrivilegeAndTheSandboxsLimits) {
    REQUIRE_TOOL(tool, "wimlib-imagex", "wimtools");
    fixture::TempTree tree;
    const fs::path wim = makeWim(tree, tool);

    std::map<std::string, std::string> status, limits;
    pid_t seen = 0;
    fixture::ProgramLaunch launch;
    launch.arguments = {KESTRANE_READER_FAULTS_PROGRAM};
    launch.environment = {{"windir", wim.string()}, {"KESTRANE_READER_FAULT", "hang-reading"}};
    launch.timeoutMilliseconds = 20000;
    launch.whileRunning = [&](pid_t program) {
        seen = confinedReaderOf(program);
        if (seen == 0) return;
        for (const char* field : {"Seccomp", "NoNewPrivs", "CapEff", "CapPrm", "CapInh", "CapAmb", "CapBnd"})
            status[field] = statusField(seen, field);
        for (const char* label : {"Max cpu time", "Max file size", "Max core file size", "Max open files",
                                  "Max address space"})
            limits[label] = limitOf(seen, label);
        ::kill(seen, SIGKILL);  // it hangs on purpose; the program goes on without it
    };
    const fixture::ProgramRun ran = fixture::runProgram(launch);
    EXPECT_EQ(ran.status, 0);
    ASSERT_NE(seen, 0) << "no child of the program entered the second step of the sandbox";

    EXPECT_EQ(status["Seccomp"], "2");
    EXPECT_EQ(status["NoNewPrivs"], "1");
    const std::string none = "0000000000000000";
    EXPECT_EQ(status["CapEff"], none);
    EXPECT_EQ(status["CapPrm"], none);
    EXPECT_EQ(status["CapInh"], none);
    EXPECT_EQ(status["CapAmb"], none);
    // Only a process that holds CAP_SETPCAP can drop from its bounding set.
    if (::geteuid() == 0) {
        EXPECT_EQ(status["CapBnd"], none);
    }

    const auto both = [](auto value) { return std::to_string(value) + " " + std::to_string(value); };
    EXPECT_EQ(limits["Max cpu time"], both(winsvc::readerProcessorSeconds));
    EXPECT_EQ(limits["Max file size"], both(winsvc::readerFileSizeLimit));
    EXPECT_EQ(limits["Max core file size"], both(0));
    EXPECT_EQ(limits["Max open files"], both(winsvc::readerDescriptorLimit));
#ifndef KESTRANE_UNDER_SANITIZER
    EXPECT_EQ(limits["Max address space"], both(winsvc::readerAddressSpaceLimit));
#endif
}

// What a reader turned hostile tries after each step (imageprobe.cc), and
// what comes of it: each is refused but for fstat of the image, which a
// reader needs, and a memory file grown past its limit, which fails as a
// file too large.
std::map<std::string, std::string> expectedProbes(bool landlock) {
    std::map<std::string, std::string> expected;
    const std::vector<std::string> both = {
        "open-beside", "open-below", "open-elsewhere", "create", "open-image-to-write", "limit-lower",
        "limit-raise", "prlimit-program", "prlimit-other", "prctl-dumpable", "prctl-pdeathsig", "prctl-name",
        "prctl-keepcaps", "prctl-subreaper", "signal-program", "signal-group", "signal-other", "tgkill-other",
        "sigqueue-other", "fcntl-setown-socket", "fcntl-setown-ex-socket", "fcntl-setsig-socket",
        "fcntl-async-socket", "fcntl-setown-image", "fcntl-setown-ex-image", "fcntl-setsig-image",
        "fcntl-async-image", "fcntl-setlk-image", "fcntl-ofd-setlk-image", "fcntl-setlease-image"};
    for (const std::string step : {"step1 ", "step2 "})
        for (const std::string& what : both) expected[step + what] = "refused";
    for (const char* what : {"open-image", "memfd", "stat-path-as-descriptor", "stat-path"})
        expected[std::string("step2 ") + what] = "refused";
    expected["step1 fstat-image"] = expected["step2 fstat-image"] = "done";
    expected["step1 memfd-past-limit"] = "too-large";
    if (!landlock) {
        // Without Landlock the first step leaves every file the user may read readable.
        for (const char* what : {"open-beside", "open-below", "open-elsewhere"})
            expected[std::string("step1 ") + what] = "done";
    }
    return expected;
}

struct HostileCase {
    const char* what;
    const char* tool;
    const char* package;
    fs::path (*make)(const fixture::TempTree&, const std::string&);
};

void PrintTo(const HostileCase& hostile, std::ostream* out) { *out << hostile.what; }

class ImageConfinementProbe : public ::testing::TestWithParam<HostileCase> {};

// Beside the image: another file, and a directory with a file in it. The
// process to be signalled is a `sleep` of the test's; it must outlive the run.
TEST_P(ImageConfinementProbe, AReaderTurnedHostileIsRefusedAllButWhatItNeeds) {
    const HostileCase& hostile = GetParam();
    REQUIRE_TOOL(tool, hostile.tool, hostile.package);
    if (!landlockAvailable() && std::getenv("CI") != nullptr) FAIL() << "no Landlock on this kernel";
    fixture::TempTree tree;
    const fs::path image = hostile.make(tree, tool);
    ASSERT_FALSE(HasFailure());
    tree.file("image/other.txt", "beside the image");
    tree.file("image/notes/secret", "below the image's directory");

    const pid_t victim = ::fork();
    if (victim == 0) {
        ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(victim, 0);
    const fs::path errors = tree.root / "stderr";
    fixture::ProgramLaunch launch;
    launch.arguments = {KESTRANE_READER_FAULTS_PROGRAM};
    launch.environment = {{"windir", image.string()},
                          {"KESTRANE_READER_FAULT", "probe"},
                          {"KESTRANE_PROBE_BESIDE", "other.txt"},
                          {"KESTRANE_PROBE_BELOW", "notes/secret"},
                          {"KESTRANE_PROBE_VICTIM", std::to_string(victim)}};
    launch.timeoutMilliseconds = 20000;
    launch.stderrFile = errors.string();
    const fixture::ProgramRun ran = fixture::runProgram(launch);
    int victimStatus = 0;
    const bool victimLives = ::waitpid(victim, &victimStatus, WNOHANG) == 0;
    ::kill(victim, SIGKILL);
    ::waitpid(victim, &victimStatus, 0);

    EXPECT_EQ(ran.status, 0) << "the program was ended by signal " << ran.signal;
    EXPECT_TRUE(victimLives) << "the reader killed another process";
    EXPECT_FALSE(fs::exists(image.parent_path() / "kestrane-probe-made"));
    std::map<std::string, std::string> reported;
    std::istringstream lines(contentsOf(errors));
    for (std::string line; std::getline(lines, line);) {
        const std::size_t colon = line.rfind(": ");
        if (line.rfind("step", 0) == 0 && colon != std::string::npos)
            reported[line.substr(0, colon)] = line.substr(colon + 2);
    }
    const std::map<std::string, std::string> expected = expectedProbes(landlockAvailable());
    for (const auto& [what, outcome] : expected) {
        const auto found = reported.find(what);
        if (found == reported.end()) ADD_FAILURE() << what << ": not reported";
        else EXPECT_EQ(found->second, outcome) << what;
    }
    for (const auto& [what, outcome] : reported)
        EXPECT_TRUE(expected.count(what) == 1) << "a probe the test does not know: " << what << ": " << outcome;
}

INSTANTIATE_TEST_SUITE_P(Images, ImageConfinementProbe,
                         ::testing::Values(HostileCase{"a WIM", "wimlib-imagex", "wimtools", makeWim},
                                           HostileCase{"an E01 in segments", "ewfacquire", "ewf-tools", makeE01},
                                           HostileCase{"a QCOW2 chain", "qemu-img", "qemu-utils", makeQcowChain}),
                         [](const ::testing::TestParamInfo<HostileCase>& param) {
                             return std::string(param.index == 0   ? "Wim"
                                                : param.index == 1 ? "E01Segments"
                                                                   : "QcowChain");
                         });

}  // namespace

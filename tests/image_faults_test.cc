// A reader of images that crashes, hangs or breaks the protocol costs the
// report only what that reader would have answered: the program is built
// with a reader that fails on purpose (KESTRANE_READER_FAULT names how) and
// run on a WIM that wimlib-imagex makes of a small installation. The report
// keeps both frames and its exit status, and the run ends within its 10 s.
// So does a run on an image whose reads never answer, served by a FUSE file
// system of the test's own; and a listing that takes several replies gives
// the report the same tree read as a directory gives.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "expected_report.h"
#include "fixture_tree.h"
#include "ntfs_volume.h"
#include "run_program.h"
#include "test_rules.h"
#include "imagereader/imageprotocol.h"

namespace {

using fixture::limitMilliseconds;

namespace fs = std::filesystem;

// What an endless listing may cost the program at most (its peak resident
// set): the listing's bounds keep its names to a few MiB, where an
// unbounded one grows past 1 GiB within the run's time.
constexpr long endlessListingPeakKilobytes = 256 * 1024;

fixture::ProgramRun reportOn(const char* program, const std::string& windir, const char* fault = nullptr,
                             const std::string& errors = "") {
    fixture::ProgramLaunch launch;
    launch.arguments = {program};
    launch.environment = {{"windir", windir}};
    launch.stderrFile = errors;
    if (fault != nullptr) launch.environment.emplace_back("KESTRANE_READER_FAULT", fault);
    launch.timeoutMilliseconds = 2 * limitMilliseconds(10);
    return fixture::runProgram(launch);
}

// The body of the report's section that begins with `header`.
std::string sectionOf(const std::string& report, const std::string& header) {
    const std::size_t begin = report.find(header);
    if (begin == std::string::npos) return "";
    const std::size_t body = begin + header.size();
    return report.substr(body, report.find(expected::sectionEnd, body) - body);
}

std::string wimTool() {
    const std::string tool = fixture::findTool("wimlib-imagex");
    if (tool.empty() && std::getenv("CI") != nullptr) ADD_FAILURE() << "wimlib-imagex is missing (wimtools)";
    return tool;
}

bool capture(const std::string& tool, const fs::path& directory, const fs::path& wim) {
    const std::string command =
        tool + " capture '" + directory.string() + "' '" + wim.string() + "' one >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// A small installation with one UMDF library and the KMDF runtime.
fs::path smallInstallation(const fixture::TempTree& tree) {
    const fs::path system = tree.directory("install/Windows/System32");
    fs::copy_file(fs::path(PE_FIXTURES) / "typical-pe32plus.dll", system / "WUDFx02000.dll");
    fs::create_directories(system / "drivers");
    fs::copy_file(fs::path(PE_FIXTURES) / "typical-pe32plus.dll", system / "drivers/Wdf01000.sys");
    return tree.root / "install";
}

struct FaultCase {
    const char* what;
    const char* fault;   // KESTRANE_READER_FAULT
    bool umdfSurvives;   // the fault comes after the listing of the UMDF libraries
    bool kmdfSurvives;   // the KMDF runtime is still found and read
    bool boundedMemory;  // the program's peak resident set is held to endlessListingPeakKilobytes
    // The most wrong answers the reader may give before the program ends it
    // (the reader counts them on standard error); 0 where it does not count.
    int answeredAtMost = 0;
    // What the program then says of the reader on standard error, where
    // that tells a reader ended from one whose wrong answers were taken.
    const char* told = nullptr;
};

void PrintTo(const FaultCase& fault, std::ostream* out) { *out << fault.what; }

class ImageReaderFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ImageReaderFaults, CostTheReportOnlyTheReadersAnswers) {
    const FaultCase& fault = GetParam();
    const std::string tool = wimTool();
    if (tool.empty()) GTEST_SKIP() << "wimlib-imagex is missing (wimtools)";
    fixture::TempTree tree;
    const fs::path wim = tree.root / "install.wim";
    ASSERT_TRUE(capture(tool, smallInstallation(tree), wim));

    const fixture::ProgramRun whole = reportOn(KESTRANE_PROGRAM, wim.string());
    ASSERT_EQ(whole.status, 0);
    const std::string umdfLines = sectionOf(whole.output, expected::umdfHeader);
    const std::string kmdfLine = sectionOf(whole.output, expected::kmdfHeader);
    ASSERT_NE(umdfLines.find("WUDFX02000.DLL"), std::string::npos) << whole.output;
    ASSERT_NE(kmdfLine.find("Wdf01000.sys - version: "), std::string::npos) << whole.output;

    const long long started = fixture::monotonicMilliseconds();
    const fs::path errors = tree.root / "errors";
    const fixture::ProgramRun run = reportOn(KESTRANE_READER_FAULTS_PROGRAM, wim.string(), fault.fault, errors.string());
    const long long took = fixture::monotonicMilliseconds() - started;
    EXPECT_FALSE(run.timedOut);
    EXPECT_LT(took, limitMilliseconds(10)) << "every run ends within 10 s";
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output,
              expected::report(fault.umdfSurvives ? umdfLines : "", fault.kmdfSurvives ? kmdfLine : ""));
    if (fault.boundedMemory) {
        EXPECT_LT(run.peakKilobytes, endlessListingPeakKilobytes) << "the program's peak resident set, in KiB";
    }
    if (fault.answeredAtMost > 0) {
        std::ifstream in(errors);
        int answered = 0;
        for (std::string line; std::getline(in, line);) answered += line == "answered on purpose";
        EXPECT_GE(answered, 1) << "the fault was committed";
        EXPECT_LE(answered, fault.answeredAtMost) << "the program ended the reader at its first wrong answers";
    }
    if (fault.told != nullptr) {
        std::ifstream in(errors);
        const std::string said((std::istreambuf_iterator<char>(in)), {});
        EXPECT_NE(said.find(fault.told), std::string::npos) << said;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ImageReaderFaults,
    ::testing::Values(FaultCase{"CrashReading", "crash-reading", true, false, false},
                      FaultCase{"HangReading", "hang-reading", true, false, false},
                      FaultCase{"CrashStarting", "crash-starting", false, false, false},
                      FaultCase{"ShortReply", "short-reply", false, false, false},
                      FaultCase{"LongReply", "long-reply", false, false, false},
                      FaultCase{"SeveralReplies", "several-replies", false, false, false},
                      FaultCase{"ListingStalls", "listing-stalls", false, false, false, 1},
                      // Too long a listing fails, the reader goes on: the
                      // runtime is found without one.
                      FaultCase{"EndlessListing", "endless-listing", false, true, true},
                      FaultCase{"StopsReading", "stops-reading", false, false, false},
                      FaultCase{"ExitsAfterReply", "exits-after-reply", false, false, false},
                      // A close is answered by nothing: a reply to one is
                      // taken for the next request's, and ends the reader
                      // there. The first two closes come together after the
                      // listing (of Drivers, and of the runtime, whose bytes
                      // all came with its open), and each is answered.
                      FaultCase{"AnswersClose", "answers-close", true, false, false, 2,
                                "its reader answered what no reader of Kestrane's would, and was ended"},
                      FaultCase{"EmptyRead", "empty-read", true, false, false, 8},
                      // The runtime's open, the first that finds a file, ends
                      // the reader: it sent more than was asked for.
                      FaultCase{"LongHead", "long-head", true, false, false, 1,
                                "its reader answered what no reader of Kestrane's would, and was ended"}),
    [](const ::testing::TestParamInfo<FaultCase>& param) { return std::string(param.param.what); });

// A FUSE file system, served by python3-fusepy, that holds one file,
// install.wim, whose reads never answer: a process that reads it sleeps,
// uninterruptibly, until the server is gone. The server is killed and the
// mount detached whatever the test's outcome, and dies with the test.
class HangingImage {
public:
    explicit HangingImage(const fs::path& directory) : mount_(directory / "mount") {
        fs::create_directories(mount_);
        const fs::path script = directory / "hanging-image.py";
        std::ofstream(script) << R"(import errno, stat, sys, threading
from fusepy import FUSE, FuseOSError, Operations

class HangingImage(Operations):
    def getattr(self, path, fh=None):
        if path == '/':
            return dict(st_mode=stat.S_IFDIR | 0o755, st_nlink=2)
        if path == '/install.wim':
            return dict(st_mode=stat.S_IFREG | 0o444, st_nlink=1, st_size=1 << 20)
        raise FuseOSError(errno.ENOENT)

    def readdir(self, path, fh):
        return ['.', '..', 'install.wim']

    def open(self, path, flags):
        return 0

    def read(self, path, size, offset, fh):
        threading.Event().wait()

FUSE(HangingImage(), sys.argv[1], foreground=True, ro=True, direct_io=True)
)";
        const std::string python = python3();
        server_ = ::fork();
        if (server_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
            const int devNull = ::open("/dev/null", O_RDWR);
            ::dup2(devNull, STDIN_FILENO);
            ::dup2(devNull, STDOUT_FILENO);
            ::dup2(devNull, STDERR_FILENO);
            ::execl(python.c_str(), python.c_str(), script.c_str(), mount_.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const long long until = fixture::monotonicMilliseconds() + limitMilliseconds(10);
        while (server_ > 0 && fixture::monotonicMilliseconds() < until) {
            struct stat info {};
            if (::stat(image().c_str(), &info) == 0) {
                mounted_ = true;
                break;
            }
            if (::waitpid(server_, nullptr, WNOHANG) == server_) {
                server_ = -1;
                break;
            }
            ::usleep(20000);
        }
    }
    ~HangingImage() {
        // The server gone, the connection is aborted: a read waiting on it
        // fails, and its reader, killed long before, dies.
        if (server_ > 0) {
            ::kill(server_, SIGKILL);
            ::waitpid(server_, nullptr, 0);
        }
        ::umount2(mount_.c_str(), MNT_DETACH);
    }
    HangingImage(const HangingImage&) = delete;
    HangingImage& operator=(const HangingImage&) = delete;

    bool mounted() const { return mounted_; }
    fs::path image() const { return mount_ / "install.wim"; }
    pid_t server() const { return server_; }

    // The interpreter that has fusepy, or empty.
    static std::string python3() {
        for (const char* candidate : {"/usr/bin/python3", "python3"}) {
            const std::string command = std::string(candidate) + " -c 'import fusepy' >/dev/null 2>&1";
            if (std::system(command.c_str()) == 0) return candidate[0] == '/' ? candidate : fixture::findTool(candidate);
        }
        return "";
    }

private:
    fs::path mount_;
    pid_t server_ = -1;
    bool mounted_ = false;
};

// The children of this process, whatever thread they came to.
std::vector<pid_t> childrenOfThisProcess() {
    std::vector<pid_t> children;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream list(task.path() / "children");
        for (pid_t child; list >> child;) children.push_back(child);
    }
    return children;
}

char stateOf(pid_t process) {
    std::ifstream stat("/proc/" + std::to_string(process) + "/stat");
    const std::string line((std::istreambuf_iterator<char>(stat)), {});
    const std::size_t end = line.rfind(')');
    return end == std::string::npos || end + 2 >= line.size() ? '?' : line[end + 2];
}

// Orphans of the program come to the test while it lives: the reader the
// program left behind can be seen, and seen to end.
class AdoptedOrphans {
public:
    AdoptedOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }
    ~AdoptedOrphans() {
        ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
    AdoptedOrphans(const AdoptedOrphans&) = delete;
    AdoptedOrphans& operator=(const AdoptedOrphans&) = delete;
};

TEST(ImageReader, WhoseImageNeverAnswersCostsTheRunNoMoreThanItsTime) {
    const std::string python = HangingImage::python3();
    if (python.empty()) SKIP_OR_FAIL_UNDER_CI("python3 with fusepy is missing (python3-fusepy)");
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here";
    fixture::TempTree tree;
    AdoptedOrphans orphans;
    std::vector<pid_t> left;
    {
        HangingImage hanging(tree.root);
        if (!hanging.mounted()) GTEST_SKIP() << "a FUSE file system cannot be mounted here";
        const long long started = fixture::monotonicMilliseconds();
        const fixture::ProgramRun run = reportOn(KESTRANE_PROGRAM, hanging.image().string());
        const long long took = fixture::monotonicMilliseconds() - started;
        EXPECT_FALSE(run.timedOut);
        EXPECT_LT(took, limitMilliseconds(10)) << "every run ends within 10 s";
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.output, expected::report(""));
        // The reader, killed, still sleeps in its read: the program left it.
        for (const pid_t child : childrenOfThisProcess()) {
            if (child != hanging.server()) left.push_back(child);
        }
        ASSERT_EQ(left.size(), 1u) << "the reader the program left behind";
        EXPECT_EQ(stateOf(left[0]), 'D');
    }
    // With the server gone, it ends.
    const long long until = fixture::monotonicMilliseconds() + limitMilliseconds(10);
    pid_t reaped = 0;
    while (reaped == 0 && fixture::monotonicMilliseconds() < until) {
        reaped = ::waitpid(left[0], nullptr, WNOHANG);
        if (reaped == 0) ::usleep(10000);
    }
    EXPECT_EQ(reaped, left[0]) << "the reader ends once its read fails";
}

// A WIM's System32, listed whole, fills several replies: the first ends
// with an entry that fills it to the byte, the second with one that would
// pass it by a byte and so begins the third. The report is the one the
// same tree gives read as a directory, line for line.
TEST(ImageReader, ListingOfSeveralRepliesIsReadWhole) {
    const std::string tool = wimTool();
    if (tool.empty()) GTEST_SKIP() << "wimlib-imagex is missing (wimtools)";
    fixture::TempTree tree;
    const fs::path system = tree.directory("install/Windows/System32");
    // Names in the order every listing gives them: a number of fixed width
    // first, after a prefix that matches the UMDF libraries' search.
    std::size_t made = 0;
    const auto makeEntry = [&](std::size_t cost) {
        std::string name = "WUDFx" + std::string(6 - std::to_string(made).size(), '0') + std::to_string(made);
        name.append(cost - 3 - name.size() - 4, 'a');
        std::ofstream(system / (name + ".dll"));
        ++made;
    };
    constexpr std::size_t cost = 40;  // of an entry in a reply: its kind, its length and its name
    const std::size_t perReply = winsvc::imagePayloadLimit / cost;
    const std::size_t rest = winsvc::imagePayloadLimit % cost;
    for (std::size_t i = 0; i + 1 < perReply; ++i) makeEntry(cost);
    makeEntry(cost + rest);
    for (std::size_t i = 0; i + 1 < perReply; ++i) makeEntry(cost);
    makeEntry(cost + rest + 1);
    for (std::size_t i = 0; i < 10; ++i) makeEntry(cost);
    const fs::path wim = tree.root / "install.wim";
    ASSERT_TRUE(capture(tool, tree.root / "install", wim));

    const fixture::ProgramRun directory = reportOn(KESTRANE_PROGRAM, (tree.root / "install/Windows").string());
    ASSERT_EQ(directory.status, 0);
    const std::string lines = sectionOf(directory.output, expected::umdfHeader);
    ASSERT_EQ(static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n')), made) << directory.output;
    const fixture::ProgramRun image = reportOn(KESTRANE_PROGRAM, wim.string());
    EXPECT_EQ(image.status, 0);
    EXPECT_EQ(image.output, directory.output);
}

}  // namespace

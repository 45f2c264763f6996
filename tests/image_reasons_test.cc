// The program's line on standard error for an image it does not read, or
// does not read whole, and for a system directory it cannot enter: one line
// each, "kestrane: <image>: <cause>", and the report on standard output and
// the exit status as they are without it. The images are made once by the
// real tools (images/make-reason-images.sh); the faults a reader cannot be
// made to commit on a real image (a library not installed, a crash, a hang)
// come from the test build's reader (imagefaults.h). A run that reads what
// it was asked writes nothing there.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "expected_report.h"
#include "fixture_tree.h"
#include "ntfs_volume.h"
#include "run_program.h"
#include "test_rules.h"

namespace {

using fixture::limitMilliseconds;

namespace fs = std::filesystem;

struct Outcome {
    std::string output, errors;
    int status = -1;
};

// The images, made once for the program, readable by anyone.
struct ReasonImages {
    fixture::TempTree temp;
    fs::path images, start, program;
    std::string failure;

    ReasonImages() {
        const fs::perms open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec;
        fs::permissions(temp.root, open);
        images = temp.directory("images");
        start = temp.directory("start");
        program = temp.directory("bin") / "kestrane";
        fs::copy_file(KESTRANE_PROGRAM, program);
        const fixture::ProgramRun made = fixture::runProgram(fixture::ProgramLaunch{
            {"sh", "-c", "\"$0\" \"$1\" \"$2\" 2>&1", MAKE_REASON_IMAGES,
             (fs::path(PE_FIXTURES) / "typical-pe32plus.dll").string(), images.string()},
            {}, "", 300000});
        if (made.status != 0) failure = made.output;
        std::ofstream(images / "small.bin", std::ios::binary) << std::string(300, 'x');
        fs::copy_file(images / "windows.ntfs", images / "secret.ntfs");
        fs::permissions(images / "secret.ntfs", fs::perms::owner_read | fs::perms::owner_write);
        for (const fs::path& directory : {images, start, program.parent_path()}) fs::permissions(directory, open);
    }
};

// Made once for the program's suites and removed as the program ends, so
// that no run leaves its volumes behind in the temporary directory.
std::unique_ptr<ReasonImages> set;

class ImageReasons : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!set) set = std::make_unique<ReasonImages>();
    }
    void SetUp() override {
        if (set->failure.empty()) return;
        if (std::getenv("CI") != nullptr) FAIL() << set->failure;
        GTEST_SKIP() << set->failure;
    }

    static std::string image(const std::string& file) { return (set->images / file).string(); }

    // A run from the empty start directory; `windir` nullopt leaves it unset.
    static Outcome kestrane(const std::optional<std::string>& windir, const char* fault = nullptr,
                        const std::vector<std::string>& before = {}, const std::string& program = KESTRANE_PROGRAM) {
        fixture::TempTree errorsAt;
        fs::permissions(errorsAt.root, fs::perms::all);
        fixture::ProgramLaunch launch;
        launch.arguments = before;
        launch.arguments.push_back(program);
        launch.environment = {{"windir", windir}, {"WINDIR", std::nullopt}};
        if (fault != nullptr) launch.environment.emplace_back("KESTRANE_READER_FAULT", fault);
        launch.directory = set->start.string();
        launch.timeoutMilliseconds = limitMilliseconds(60);
        launch.stderrFile = (errorsAt.root / "errors").string();
        const fixture::ProgramRun ran = fixture::runProgram(launch);
        std::ifstream in(launch.stderrFile, std::ios::binary);
        return Outcome{ran.output, std::string(std::istreambuf_iterator<char>(in), {}), ran.status};
    }

    static std::string fallbackLine(const std::string& windir) {
        return "kestrane: windir=" + windir +
               ": its system32 cannot be entered; the UMDF section lists the directory the run started in, " +
               set->start.string() + ", instead\n";
    }

    static std::string treeReport() { return kestrane(image("tree/Windows")).output; }
};

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

struct NotRead {
    const char* what;
    const char* windir;  // in the images directory
    const char* says;    // what the image's line says, after "kestrane: <image>: "
    const char* image;   // the image, as the line names it; windir when null
};

// Each form the program does not read: the image's line, then the line
// that says the report lists the start directory, and the report of no
// installation.
TEST_F(ImageReasons, AnImageNotReadIsNamedWithItsCause) {
    const NotRead cases[] = {
        {"a LUKS volume (cryptsetup)", "luks.img", "a LUKS volume, which Kestrane does not read: unlock it with cryptsetup", nullptr},
        {"an ISO (genisoimage)", "setup.iso", "an ISO 9660 image, not a disk Kestrane reads", nullptr},
        {"an ext4 file system (mkfs.ext4)", "ext4.img", "an ext2/3/4 file system, not NTFS", nullptr},
        {"a BitLocker volume", "bitlocker.ntfs", "a BitLocker volume, which Kestrane does not read: unlock it with dislocker or cryptsetup (bitlk)", nullptr},
        {"a ReFS partition named by number", "refs.img/2/Windows", "partition 2 is a ReFS volume, which Kestrane does not read", "refs.img"},
        {"a partition that is not there", "refs.img/3/Windows", "it has no partition 3", "refs.img"},
        {"a dynamic disk (sfdisk type=42)", "dynamic.img", "a dynamic disk, whose volumes Kestrane does not assemble: assemble them with ldmtool", nullptr},
        {"Storage Spaces (sfdisk's GUID)", "spaces.img", "a Storage Spaces disk, whose pool Kestrane does not assemble", nullptr},
        {"an extent missing (qemu-img's flat VMDK)", "flat.vmdk", "not read: it names flat-flat.vmdk, which is not a regular file beside it", nullptr},
        {"no Windows (mkntfs)", "empty.ntfs", "no volume holds \\Windows\\System32: it holds no Windows installation", nullptr},
        {"a file too small", "small.bin", "not read: a file of 300 bytes, too small to be a disk image", nullptr},
    };
    for (const NotRead& c : cases) {
        const std::string windir = image(c.windir);
        const Outcome run = kestrane(windir);
        EXPECT_EQ(run.status, 0) << c.what;
        EXPECT_EQ(run.output, expected::report("")) << c.what;
        const std::string named = image(c.image != nullptr ? c.image : c.windir);
        const std::vector<std::string> lines = linesOf(run.errors);
        ASSERT_EQ(lines.size(), 2u) << c.what << ":\n" << run.errors;
        EXPECT_EQ(lines[0].rfind("kestrane: " + named + ": " + c.says, 0), 0u) << c.what << ":\n" << run.errors;
        EXPECT_EQ(lines[1] + "\n", fallbackLine(windir)) << c.what;
        EXPECT_EQ(run.errors.back(), '\n') << c.what;
    }
}

// Causes only the test build's reader can give on a real image: a library
// it cannot load, a crash and a hang, each on an image it reads otherwise.
TEST_F(ImageReasons, ALibraryMissingAndAReaderLostAreNamed) {
    const struct {
        const char* what;
        const char* windir;
        const char* fault;
        const char* says;
        bool listsStart;  // the image was not opened, and the start directory is listed
    } cases[] = {
        {"libntfs-3g missing", "windows.ntfs", "missing:libntfs-3g.so.89",
         "not read: libntfs-3g.so.89 is not installed (Debian package libntfs-3g89)", true},
        {"libqcow missing", "windows.qcow2", "missing:libqcow.so.1",
         "not read: libqcow.so.1 is not installed (Debian package libqcow1)", true},
        {"the reader hangs", "windows.ntfs", "hang-reading", "its reader was ended at the time limit of 8 s", false},
        {"the reader crashes", "windows.ntfs", "crash-reading", "its reader crashed (signal ", false},
    };
    for (const auto& c : cases) {
        const std::string windir = image(c.windir);
        const Outcome run = kestrane(windir, c.fault, {}, KESTRANE_READER_FAULTS_PROGRAM);
        EXPECT_EQ(run.status, 0) << c.what;
        if (c.listsStart) {
            EXPECT_EQ(run.output, expected::report("")) << c.what;
        }
        EXPECT_EQ(run.output.rfind(expected::banner + expected::umdfHeader, 0), 0u) << c.what;
        EXPECT_TRUE(run.output.ends_with(expected::sectionEnd)) << c.what;
        const std::vector<std::string> lines = linesOf(run.errors);
        ASSERT_EQ(lines.size(), c.listsStart ? 2u : 1u) << c.what << ":\n" << run.errors;
        EXPECT_EQ(lines[0].rfind("kestrane: " + windir + ": " + c.says, 0), 0u) << c.what << ":\n" << run.errors;
        if (c.listsStart) {
            EXPECT_EQ(lines[1] + "\n", fallbackLine(windir)) << c.what;
        }
    }
}

// An image only its owner may read, run as nobody: the program's own open
// of it is refused.
TEST_F(ImageReasons, PermissionDeniedIsNamed) {
    if (::geteuid() != 0) GTEST_SKIP() << "running as nobody needs root";
    const std::string setpriv = fixture::findTool("setpriv");
    ASSERT_FALSE(setpriv.empty()) << "setpriv (util-linux)";
    const std::string windir = image("secret.ntfs");
    const Outcome run = kestrane(windir, nullptr, {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"},
                             set->program.string());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, expected::report(""));
    EXPECT_EQ(run.errors, "kestrane: " + windir +
                              ": permission denied: run Kestrane as a user who may read the image, or make a copy it "
                              "may read\n" +
                              fallbackLine(windir));
}

// Where two volumes hold Windows the report is on the first, as it is on
// that tree, and the line says so and how to name the other.
TEST_F(ImageReasons, TheChoiceOfSeveralWindowsIsSaid) {
    const std::string tree = treeReport();
    ASSERT_NE(tree.find("WUDFX02000.DLL"), std::string::npos) << tree;
    const struct {
        const char* file;
        const char* volume;
    } cases[] = {{"two.img", "partition"}, {"twice.wim", "image"}};
    for (const auto& c : cases) {
        const std::string windir = image(c.file);
        const Outcome run = kestrane(windir);
        EXPECT_EQ(run.status, 0) << c.file;
        EXPECT_EQ(run.output, tree) << c.file;
        EXPECT_EQ(run.errors, "kestrane: " + windir + ": reporting " + c.volume +
                                  " 1, \"\\Windows\", of the 2 that hold Windows; name another as " + windir +
                                  "/2/Windows\n")
            << c.file;
        const Outcome other = kestrane(windir + "/2/Windows");
        EXPECT_EQ(other.output, tree) << c.file;
        EXPECT_EQ(other.errors, "") << c.file;
    }
}

// A run that reads what it was asked says nothing, an image with a volume
// it cannot read beside the Windows one among them.
TEST_F(ImageReasons, ARunThatReadsWritesNothing) {
    const std::string tree = treeReport();
    for (const char* windir : {"tree/Windows", "windows.ntfs", "windows.qcow2", "refs.img", "refs.img/1/Windows",
                               "twice.wim/1/Windows"}) {
        const Outcome run = kestrane(image(windir));
        EXPECT_EQ(run.output, tree) << windir;
        EXPECT_EQ(run.errors, "") << windir;
    }
}

// Without an image: a windir unset or naming nothing lists the start
// directory, and says so, with a control character in the path escaped.
TEST_F(ImageReasons, TheStartDirectoryListedIsSaid) {
    const struct {
        const char* what;
        std::optional<std::string> windir;
        std::string line;
    } cases[] = {
        {"unset", std::nullopt,
         "kestrane: windir is not set; the UMDF section lists the directory the run started in, " +
             set->start.string() + ", instead\n"},
        {"no such directory", image("NoSuchDir"), fallbackLine(image("NoSuchDir"))},
        {"a control character", image("No\tSuch\xff"), fallbackLine(image("No\\x09Such\\xFF"))},
    };
    for (const auto& c : cases) {
        const Outcome run = kestrane(c.windir);
        EXPECT_EQ(run.status, 0) << c.what;
        EXPECT_EQ(run.output, expected::report("")) << c.what;
        EXPECT_EQ(run.errors, c.line) << c.what;
    }
}

}  // namespace

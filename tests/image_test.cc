// The built Linux program on Windows images that real tools made
// (images/make-images.sh: mkntfs and ntfs-3g, sfdisk, qemu-img, ewfacquire,
// wimlib-imagex), run as a user runs it: an image, or a path inside one,
// named by windir gives byte for byte the report of the same files reached
// as a directory tree; the image is never changed; a spoilt image gives a
// whole report all the same. The images are made once, from one tree, for
// the whole suite.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "expected_report.h"
#include "fixture_tree.h"
#include "image_bytes.h"
#include "little_endian.h"
#include "ntfs_volume.h"
#include "run_program.h"
#include "test_rules.h"
#include "windows_installation.h"

namespace {

namespace fs = std::filesystem;
using fixture::ProgramLaunch;
using fixture::limitMilliseconds;
using fixture::ProgramRun;
using fixture::runProgram;
using fixture::TempTree;

using image_bytes::readFile;
using image_bytes::writeFile;

// A shell script run with `arguments` as $1...; its standard output and
// error together.
ProgramRun shell(const std::string& script, const std::vector<std::string>& arguments,
                 int timeoutMilliseconds = 120000) {
    std::vector<std::string> command = {"sh", "-c", "{ " + script + "; } 2>&1", "sh"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return runProgram(ProgramLaunch{command, {}, "", timeoutMilliseconds, false, false});
}

// The tree the images are made from: the small Windows 7 installation, with
// a System32 large enough that its NTFS index spans several index blocks,
// libraries named in other scripts and one named with 255 units, a second
// driver, and a directory beside Windows.
void layOutImageTree(const fs::path& root) {
    fixture::layOutInstallation(root);
    const fs::path system = root / "Windows/System32";
    for (int i = 0; i < 300; ++i) std::ofstream(system / ("file" + std::to_string(1000 + i) + ".dll")) << i;
    for (const char* name : {"WUDFx\u00e9.dll", "WUDFx\u039c.dll", "WUDFx\uff41.dll", "WUDFx\u10d0.dll", "WUDFxB.dll"}) {
        std::ofstream(system / name);
    }
    std::ofstream(system / ("WUDFx" + std::string(246, '7') + ".dll"));
    fs::copy_file(fs::path(PE_FIXTURES) / "max-pe32plus.dll", system / "drivers/WdfLdr.sys");
    fs::create_directories(root / "Users/Public");
    std::ofstream(root / "Users/Public/desktop.ini") << "[.ShellClassInfo]\r\n";
}

// The names, sizes, modification times and digests of the files of
// `directory`, to show that no run changed them.
std::string fingerprint(const fs::path& directory) {
    return shell("cd \"$1\" && stat -c '%n %s %y' -- * && sha256sum -- *", {directory.string()}).output;
}

// The images, made once for the suite, and the tree they hold.
struct ImageSet {
    TempTree temp;
    fs::path tree, images, start, program;
    fs::path decoy, partial;  // what the first volumes of decoy.img and partial.img hold
    fs::path links;           // a symbolic link to each file of images
    std::string missing;      // what this machine lacks to make them
    std::string failure;      // how making them failed otherwise
    std::string fingerprint;  // of the images as made

    ImageSet() {
        // Readable by anyone, for the runs as another user; the program is
        // copied here, as its build directory may not be.
        fs::permissions(temp.root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
        tree = temp.directory("tree");
        images = temp.directory("images");
        start = temp.directory("start");
        program = temp.directory("bin") / "kestrane";
        fs::copy_file(KESTRANE_PROGRAM, program);
        layOutImageTree(tree);
        decoy = temp.file("decoy/Windows/Fonts/arial.ttf", "font\n").parent_path().parent_path().parent_path();
        partial = temp.file("partial/Windows/System32/WUDFx01011.dll").parent_path().parent_path().parent_path();
        links = temp.directory("links");
        const ProgramRun made = shell("\"$1\" \"$2\" \"$3\"", {MAKE_IMAGES, tree.string(), images.string()}, 600000);
        std::cout << made.output;
        if (made.status == 0) {
            for (const auto& entry : fs::directory_iterator(images)) {
                fs::create_symlink(entry.path(), links / entry.path().filename());
            }
            fingerprint = ::fingerprint(images);
            return;
        }
        std::istringstream lines(made.output);
        const std::string prefix = "make-images.sh: missing ";
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind(prefix, 0) == 0) missing += (missing.empty() ? "" : ", ") + line.substr(prefix.size());
        }
        if (missing.empty()) failure = "make-images.sh failed (status " + std::to_string(made.status) + ")";
    }
};

// A run, with what it wrote on standard error.
struct ImageRun : ProgramRun {
    std::string errors;
};

// A run of the program with windir set, from `start`; `before` goes ahead of
// the program on its command line (a wrapper such as setpriv).
ImageRun kestrane(const std::string& windir, const fs::path& start, int timeoutMilliseconds = limitMilliseconds(60),
                  const std::vector<std::string>& before = {}, const std::string& program = KESTRANE_PROGRAM) {
    std::vector<std::string> command = before;
    command.push_back(program);
    const TempTree errorsAt;
    fs::permissions(errorsAt.root, fs::perms::all);
    ProgramLaunch launch{command, {{"windir", windir}, {"WINDIR", std::nullopt}}, start.string(), timeoutMilliseconds};
    launch.stderrFile = (errorsAt.root / "errors").string();
    ImageRun run{runProgram(launch), {}};
    run.errors = readFile(launch.stderrFile);
    return run;
}

// The lines the tree's report holds among others, in its frames.
const std::vector<std::string> installationLines = {
    "\tWUDFX.DLL, Version :1.9\n",
    "\tWUDFX01011.DLL, Version : 1.11\n",
    "\tWUDFX02000.DLL, Version : 2.00\n",
    "\tWdf01000.sys - version: 1.15.123.45\n",
};

// Whether `output` is a whole report: the banner, the UMDF frame holding
// library lines alone, the KMDF frame holding at most its one line, nothing
// after. What the lines say is not asked.
testing::AssertionResult framesIntact(const std::string& output) {
    const std::string opening = expected::banner + expected::umdfHeader;
    const std::string between = expected::sectionEnd + expected::kmdfHeader;
    if (output.rfind(opening, 0) != 0) return testing::AssertionFailure() << "no banner and UMDF frame: " << output;
    const std::size_t umdfEnd = output.find(between, opening.size());
    if (umdfEnd == std::string::npos) return testing::AssertionFailure() << "the UMDF frame is not closed: " << output;
    std::istringstream umdfLines(output.substr(opening.size(), umdfEnd - opening.size()));
    for (std::string line; std::getline(umdfLines, line);) {
        if (line.empty() || line[0] != '\t') return testing::AssertionFailure() << "a stray UMDF line: " << output;
    }
    const std::string kmdf = output.substr(umdfEnd + between.size());
    const std::string kmdfLine = "\tWdf01000.sys - version: ";
    const bool closed = kmdf.ends_with(expected::sectionEnd);
    const std::string body = closed ? kmdf.substr(0, kmdf.size() - expected::sectionEnd.size()) : kmdf;
    const bool oneLine = body.rfind(kmdfLine, 0) == 0 && body.find('\n') == body.size() - 1;
    if (!closed || !(body.empty() || oneLine)) {
        return testing::AssertionFailure() << "the KMDF frame is not whole: " << output;
    }
    return testing::AssertionSuccess();
}

// What a partition (or WIM image) holds, as make-images.sh makes them.
enum class Holds {
    installation,            // the tree
    windowsWithoutSystem32,  // \Windows\Fonts alone
    systemWithoutDrivers,    // \Windows\System32\WUDFx01011.dll alone
    nothing,                 // no NTFS, no such partition, or no \Windows
};

// An image as make-images.sh names it, and what its partitions (or WIM
// images) hold, as its table numbers them: partition 2 of mbr-logical.img
// is its extended partition; the last number of each list names no
// partition or image at all. Some forms name further files beside the
// image, which must be regular files there.
struct ImageCase {
    const char* file;
    std::vector<std::pair<int, Holds>> partitions;
    bool namesFilesBeside = false;
};

constexpr Holds I = Holds::installation, N = Holds::nothing;

const ImageCase imageCases[] = {
    {"volume.ntfs", {{1, I}, {2, N}}},
    {"mbr.img", {{1, N}, {2, I}, {3, N}}},
    {"decoy.img", {{1, Holds::windowsWithoutSystem32}, {2, I}, {3, N}}},
    {"partial.img", {{1, Holds::systemWithoutDrivers}, {2, I}, {3, N}}},
    {"mbr-logical.img", {{1, N}, {2, N}, {5, N}, {6, I}, {7, N}}},
    {"gpt.img", {{1, N}, {2, I}, {3, N}}},
    {"gpt-4k.img", {{1, N}, {2, I}, {3, N}}},
    {"gpt-4k.qcow2", {{1, N}, {2, I}, {3, N}}},
    {"fixed.vhd", {{1, N}, {2, I}, {3, N}}},
    {"dynamic.vhd", {{1, N}, {2, I}, {3, N}}},
    {"disk.vhdx", {{1, N}, {2, I}, {3, N}}},
    {"sparse.vmdk", {{1, N}, {2, I}, {3, N}}},
    {"stream.vmdk", {{1, N}, {2, I}, {3, N}}},
    {"flat.vmdk", {{1, N}, {2, I}, {3, N}}, true},
    {"esxi.vmdk", {{1, N}, {2, I}, {3, N}}, true},
    {"disk.qcow2", {{1, N}, {2, I}, {3, N}}},
    {"compressed.qcow2", {{1, N}, {2, I}, {3, N}}},
    {"disk.E01", {{1, N}, {2, I}, {3, N}}, true},
    {"dynamic.vdi", {{1, N}, {2, I}, {3, N}}},
    {"fixed.vdi", {{1, N}, {2, I}, {3, N}}},
    {"install.wim", {{1, N}, {2, I}, {3, N}}},
    {"install-xpress.wim", {{1, N}, {2, I}, {3, N}}},
    {"install.esd", {{1, N}, {2, I}, {3, N}}},
    {"decoy.wim", {{1, Holds::windowsWithoutSystem32}, {2, I}, {3, N}}},
    {"install.swm", {{1, N}, {2, I}, {3, N}}, true},
};

int windowsAt(const ImageCase& image) {
    for (const auto& [number, holds] : image.partitions) {
        if (holds == Holds::installation) return number;
    }
    return 0;
}

// The host directory that holds what a partition holds.
std::string hostTreeOf(Holds holds, const ImageSet& set) {
    switch (holds) {
    case Holds::installation: return set.tree.string();
    case Holds::windowsWithoutSystem32: return set.decoy.string();
    case Holds::systemWithoutDrivers: return set.partial.string();
    case Holds::nothing: break;
    }
    return (set.tree / "NoSuchDir").string();
}

// How windir names the image: by its absolute path, relative to its
// directory (the run's start), or through a symbolic link to it.
enum class Named { absolute, relative, throughLink };

// A windir inside an image and the host path that names the same files.
struct Form {
    std::string inImage;  // after the image's path
    std::string onHost;
    Named named;
};

std::vector<Form> formsOf(const ImageCase& image, const ImageSet& set) {
    // windir=IMAGE is \Windows of the first volume holding \Windows\System32,
    // of a WIM the first image holding \Windows; windir=IMAGE/Windows, the
    // first volume or image where \Windows resolves.
    const std::string file = image.file;
    const bool wim = file.ends_with(".wim") || file.ends_with(".esd");
    std::string withSystem, withWindows;
    for (const auto& [number, holds] : image.partitions) {
        const bool system = holds == I || holds == Holds::systemWithoutDrivers || (wim && holds != N);
        if (withSystem.empty() && system) withSystem = hostTreeOf(holds, set);
        if (withWindows.empty() && holds != N) withWindows = hostTreeOf(holds, set);
    }
    const std::string tree = set.tree.string(), windows = "/" + std::to_string(windowsAt(image));
    std::vector<Form> forms = {
        {"", withSystem + "/Windows", Named::absolute},
        {"/Windows", withWindows + "/Windows", Named::absolute},
        {"/windows/", withWindows + "/windows/", Named::absolute},
        {windows + "/WINDOWS", tree + "/WINDOWS", Named::absolute},
        {windows + "/Windows/System32/..", tree + "/Windows/System32/..", Named::absolute},
        {windows, tree, Named::absolute},
        {"", withSystem + "/Windows", Named::relative},
        {windows + "/Windows", tree + "/Windows", Named::relative},
        {"", withSystem + "/Windows", Named::throughLink},
        {windows + "/Windows", tree + "/Windows", Named::throughLink},
    };
    for (const auto& [number, holds] : image.partitions) {
        forms.push_back({"/" + std::to_string(number) + "/Windows", hostTreeOf(holds, set) + "/Windows", Named::absolute});
    }
    return forms;
}

// Sets the modes of the images and of their directory for one scope.
struct ScopedModes {
    fs::path directory;
    ScopedModes(const fs::path& images, fs::perms files, fs::perms self) : directory(images) {
        for (const auto& entry : fs::directory_iterator(directory)) fs::permissions(entry.path(), files);
        fs::permissions(directory, self);
    }
    ~ScopedModes() {
        fs::permissions(directory, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
        for (const auto& entry : fs::directory_iterator(directory)) {
            fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                              fs::perms::others_read);
        }
    }
    ScopedModes(const ScopedModes&) = delete;
    ScopedModes& operator=(const ScopedModes&) = delete;
};

class Images : public testing::Test {
protected:
    static inline std::unique_ptr<ImageSet> set;

    // Made by the first suite of the process that asks; the others share it.
    static void SetUpTestSuite() {
        if (set) return;
        set = std::make_unique<ImageSet>();
        if (!set->missing.empty() && std::getenv("CI") == nullptr) {
            std::cout << "Image tests skipped: they need " << set->missing << std::endl;
        }
    }

    void SetUp() override {
        if (!set->failure.empty()) FAIL() << set->failure;
        if (!set->missing.empty()) SKIP_OR_FAIL_UNDER_CI("cannot make the images without " + set->missing);
    }
    // Whatever a test ran, the images are as they were made.
    void TearDown() override {
        if (set->fingerprint.empty()) return;
        EXPECT_EQ(fingerprint(set->images), set->fingerprint) << "a run changed an image";
    }

    static std::string inTree(const std::string& path) { return set->tree.string() + path; }
    static std::string image(const char* file) { return (set->images / file).string(); }
    static ProgramRun treeReport() { return kestrane(inTree("/Windows"), set->start); }
};

TEST_F(Images, EveryFormAndPathGivesTheReportOfTheTree) {
    const ProgramRun installed = treeReport();
    ASSERT_EQ(installed.status, 0);
    ASSERT_TRUE(framesIntact(installed.output));
    for (const std::string& line : installationLines) ASSERT_NE(installed.output.find(line), std::string::npos) << line;
    ASSERT_EQ(kestrane(inTree("/NoSuchDir/Windows"), set->start).output, expected::report(""));
    ASSERT_EQ(kestrane(set->decoy / "Windows", set->start).output, expected::report(""));
    ASSERT_EQ(kestrane(set->partial / "Windows", set->start).output, expected::report("\tWUDFX01011.DLL, Version : 1.11\n"));
    for (const ImageCase& c : imageCases) {
        for (const Form& form : formsOf(c, *set)) {
            const ImageRun expected = kestrane(form.onHost, set->start);
            const std::string named = form.named == Named::relative      ? std::string(c.file)
                                      : form.named == Named::throughLink ? (set->links / c.file).string()
                                                                         : image(c.file);
            const std::string windir = named + form.inImage;
            const ImageRun run = kestrane(windir, form.named == Named::relative ? set->images : set->start);
            // The files an image names (an E01's further segments, a VMDK
            // descriptor's extents, a split WIM's parts) must be regular files
            // where it was named: beside a link to it they are links too, and
            // it is not read.
            const bool segmentsAreLinks = form.named == Named::throughLink && c.namesFilesBeside;
            EXPECT_FALSE(run.timedOut) << "windir=" << windir;
            EXPECT_EQ(run.status, expected.status) << "windir=" << windir;
            EXPECT_EQ(run.output, segmentsAreLinks ? expected::report("") : expected.output)
                << "windir=" << windir << " against windir=" << form.onHost;
            // Read as the tree is, it says nothing the tree's run does not;
            // but partial.img's first volume holds a System32 too, and which
            // of the two was read when none was named is said.
            const bool choiceTold = std::string(c.file) == "partial.img" &&
                                    (form.inImage.size() < 2 || form.inImage[1] < '0' || form.inImage[1] > '9');
            if (choiceTold) {
                EXPECT_EQ(run.errors, "kestrane: " + named + ": reporting partition 1, \"\\Windows\", of the 2 that "
                                      "hold Windows; name another as " + named + "/2/Windows\n")
                    << "windir=" << windir;
            } else if (!segmentsAreLinks && expected.errors.empty()) {
                EXPECT_EQ(run.errors, "") << "windir=" << windir;
            }
        }
    }
}

// A sparse VMDK carries its own descriptor, which names its extent by the
// name the disk was made under. Renamed, it is still read from itself, and
// not from another disk that now bears the old name beside it.
TEST_F(Images, RenamedVmdkIsReadFromItselfNotFromTheNameInItsDescriptor) {
    for (const char* file : {"sparse.vmdk", "stream.vmdk"}) {
        const TempTree beside;
        fs::copy_file(image(file), beside.root / "renamed.vmdk");
        // The other disk holds nothing: an empty one of 4 MiB.
        const ProgramRun converted = shell("truncate -s 4M \"$1.raw\" && qemu-img convert -O vmdk \"$1.raw\" \"$1\"",
                                           {(beside.root / file).string()}, 60000);
        ASSERT_EQ(converted.status, 0) << converted.output;
        const ProgramRun run = kestrane((beside.root / "renamed.vmdk").string(), set->start);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.output, treeReport().output) << file << " renamed";
    }
}

// A disk, and a bare volume, attached as read-only loop devices: their
// sizes come from the device, not from a file's.
TEST_F(Images, BlockDevicesHoldingADiskAndAVolume) {
    if (::geteuid() != 0) GTEST_SKIP() << "attaching a loop device needs root";
    const std::string losetup = fixture::findTool("losetup");
    if (losetup.empty()) SKIP_OR_FAIL_UNDER_CI("losetup (Debian package mount) attaches loop devices");
    const ProgramRun expected = treeReport();
    for (const ImageCase& c : imageCases) {
        if (std::string(c.file) != "gpt.img" && std::string(c.file) != "volume.ntfs") continue;
        const ProgramRun attached = shell("\"$1\" --find --show --read-only \"$2\"", {losetup, image(c.file)});
        if (attached.status != 0) SKIP_OR_FAIL_UNDER_CI("no loop device could be attached: " + attached.output);
        const std::string device = attached.output.substr(0, attached.output.find('\n'));
        struct Detach {
            std::string losetup, device;
            ~Detach() { shell("\"$1\" -d \"$2\"", {losetup, device}); }
        } detach{losetup, device};
        const std::string windows = "/" + std::to_string(windowsAt(c));
        for (const std::string& path : {std::string(), std::string("/Windows"), windows + "/Windows"}) {
            const ProgramRun run = kestrane(device + path, set->start);
            EXPECT_EQ(run.status, 0) << c.file << " as windir=" << device << path;
            EXPECT_EQ(run.output, expected.output) << c.file << " as windir=" << device << path;
        }
    }
}

// Started with standard input and standard error closed, as a service or a
// careless script may start it, the program opens the image as one of
// those descriptors: its reader keeps it all the same.
TEST_F(Images, ReadWithStandardStreamsClosed) {
    const ProgramRun expected = treeReport();
    const std::vector<std::string> closing = {"sh", "-c", "exec \"$0\" <&- 2>&-"};
    for (const ImageCase& c : imageCases) {
        if (c.partitions.front().second != N && c.partitions.front().second != I) continue;  // the decoys
        const ProgramRun run = kestrane(image(c.file) + "/Windows", set->start, limitMilliseconds(60), closing);
        EXPECT_EQ(run.status, 0) << c.file;
        EXPECT_EQ(run.output, expected.output) << c.file << " with standard input and error closed";
    }
}

// As another user than the images' owner (nobody, when the tests run as
// root), on images that user may read, and on images nobody may write in a
// directory nobody may write.
TEST_F(Images, ReadAsAnotherUserAndWhenReadOnly) {
    std::vector<std::string> asNobody;
    if (::geteuid() == 0) {
        const std::string setpriv = fixture::findTool("setpriv");
        if (setpriv.empty()) SKIP_OR_FAIL_UNDER_CI("setpriv (Debian package util-linux) runs the program as nobody");
        asNobody = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    using fs::perms;
    const struct {
        const char* what;
        perms files, directory;
    } states[] = {
        {"0644 in 0755", perms::owner_read | perms::owner_write | perms::group_read | perms::others_read,
         perms::owner_all | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec},
        {"0444 in 0555", perms::owner_read | perms::group_read | perms::others_read,
         perms::owner_read | perms::owner_exec | perms::group_read | perms::group_exec | perms::others_read |
             perms::others_exec},
    };
    for (const auto& state : states) {
        const ScopedModes modes(set->images, state.files, state.directory);
        for (const ImageCase& c : imageCases) {
            for (const Form& form : formsOf(c, *set)) {
                const bool imageOrItsWindows =
                    form.inImage.empty() || form.inImage == "/" + std::to_string(windowsAt(c)) + "/Windows";
                if (form.named != Named::absolute || !imageOrItsWindows) continue;
                const ProgramRun expected = kestrane(form.onHost, set->start);
                const std::string windir = image(c.file) + form.inImage;
                const ProgramRun run = kestrane(windir, set->start, limitMilliseconds(60), asNobody, set->program.string());
                EXPECT_EQ(run.status, 0) << state.what << " windir=" << windir;
                EXPECT_EQ(run.output, expected.output) << state.what << " windir=" << windir;
            }
        }
    }
}

// Root reads an image that another user owns and alone may read, as a
// forensic examiner's copies often are: the reader gives up every right
// but reading files while the libraries open it.
TEST_F(Images, RootReadsImagesOnlyTheirOwnerMayRead) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    struct Owned {
        fs::path directory;
        explicit Owned(const fs::path& images) : directory(images) {
            for (const auto& entry : fs::directory_iterator(directory)) {
                EXPECT_EQ(::chown(entry.path().c_str(), 65534, 65534), 0);
                fs::permissions(entry.path(), fs::perms::owner_read);
            }
            EXPECT_EQ(::chown(directory.c_str(), 65534, 65534), 0);
            fs::permissions(directory, fs::perms::owner_read | fs::perms::owner_exec);
        }
        ~Owned() {
            EXPECT_EQ(::chown(directory.c_str(), 0, 0), 0);
            fs::permissions(directory, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
            for (const auto& entry : fs::directory_iterator(directory)) {
                EXPECT_EQ(::chown(entry.path().c_str(), 0, 0), 0);
                fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::owner_write |
                                                  fs::perms::group_read | fs::perms::others_read);
            }
        }
        Owned(const Owned&) = delete;
        Owned& operator=(const Owned&) = delete;
    } owned(set->images);
    for (const ImageCase& c : imageCases) {
        const std::string windir = image(c.file) + "/" + std::to_string(windowsAt(c)) + "/Windows";
        const ProgramRun run = kestrane(windir, set->start);
        EXPECT_EQ(run.status, 0) << windir;
        EXPECT_EQ(run.output, treeReport().output) << "windir=" << windir << ", 0400 and owned by nobody";
    }
}

// The figure a line of /proc/<pid>/io gives, such as "rchar".
std::uint64_t ioFigure(const std::string& io, const std::string& name) {
    const std::size_t at = io.find(name + ": ");
    return at == std::string::npos ? 0 : std::strtoull(io.c_str() + at + name.size() + 2, nullptr, 10);
}

// The bytes that `command` and every process it waited for read through
// read(2) and its kind, by the counters of a shell that waits for it: Linux
// adds a reaped child's counters to its parent's, so a sandbox child of the
// program is counted too. The run's own result goes to `run`.
std::uint64_t bytesReadBy(const std::vector<std::string>& command, const std::string& windir, const fs::path& start,
                          ProgramRun& run) {
    const TempTree counters;
    const fs::path io = counters.root / "io";
    std::vector<std::string> wrapped = {"sh", "-c", "\"$@\"; status=$?; cat /proc/$$/io >\"$KESTRANE_IO\"; exit $status",
                                        "sh"};
    wrapped.insert(wrapped.end(), command.begin(), command.end());
    run = runProgram(ProgramLaunch{wrapped,
                                   {{"windir", windir}, {"WINDIR", std::nullopt}, {"KESTRANE_IO", io.string()}},
                                   start.string(),
                                   limitMilliseconds(60)});
    return ioFigure(readFile(io), "rchar");
}

// Whether what was written to `path` has reached its file system.
bool flushed(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    return synced;
}

// A disk of 2 TiB, sparse, whose last GPT partition, near its end, holds a
// 1 GiB NTFS volume with the tree: the program reads what it needs, not
// the disk nor the volume, and writes nothing.
TEST_F(Images, TwoTebibyteSparseDiskIsReadOnlyWhereNeeded) {
    fixture::NtfsVolume volume("", 1024);
    if (!volume.mounted()) SKIP_OR_FAIL_UNDER_CI("no NTFS volume: " + volume.error);
    const ProgramRun copied =
        shell("cp -R --preserve=timestamps \"$1/.\" \"$2/\"", {set->tree.string(), volume.mountPoint.string()});
    ASSERT_EQ(copied.status, 0) << copied.output;
    ASSERT_TRUE(volume.unmount());

    const TempTree big;
    const fs::path disk = big.file("disk.img");
    const std::uint64_t sectors = std::uint64_t{1} << 32;  // 2 TiB of 512-byte sectors
    std::error_code error;
    fs::resize_file(disk, sectors * 512, error);
    if (error) SKIP_OR_FAIL_UNDER_CI("this file system holds no sparse file of 2 TiB: " + error.message());
    const std::uint64_t volumeSectors = fs::file_size(volume.image) / 512;
    const std::uint64_t windowsStart = (sectors - 34 - volumeSectors) / 2048 * 2048;
    const std::string table = "label: gpt\nunit: sectors\n"
                              "start=2048, size=2048, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n"
                              "start=" + std::to_string(windowsStart) + ", size=" + std::to_string(volumeSectors) +
                              ", type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n";
    const ProgramRun partitioned =
        shell("printf %s \"$1\" | \"$2\" --no-reread --no-tell-kernel \"$3\" >/dev/null",
              {table, fixture::findTool("sfdisk"), disk.string()});
    ASSERT_EQ(partitioned.status, 0) << partitioned.output;
    const ProgramRun written =
        shell("dd if=\"$1\" of=\"$2\" bs=1M seek=\"$3\" oflag=seek_bytes conv=notrunc,sparse status=none",
              {volume.image.string(), disk.string(), std::to_string(windowsStart * 512)});
    ASSERT_EQ(written.status, 0) << written.output;

    // Nothing is written: its blocks, size and time stay as they are. The
    // blocks dd wrote are flushed first, or the file system's late
    // allocation of them could change the count while the program runs.
    ASSERT_TRUE(flushed(disk));
    struct stat before{};
    ASSERT_EQ(::stat(disk.c_str(), &before), 0);
    // The counters see a grandchild's reads: a shell that reads 8 MiB in a child.
    ProgramRun control;
    EXPECT_GE(bytesReadBy({"sh", "-c", "head -c 8388608 \"$0\" >/dev/null; :", disk.string()}, "", big.root, control),
              8u << 20);
    const ProgramRun expected = treeReport();
    for (const std::string& path : {std::string(), std::string("/Windows"), std::string("/2/Windows")}) {
        ProgramRun run;
        const std::uint64_t bytes = bytesReadBy({KESTRANE_PROGRAM}, disk.string() + path, set->start, run);
        std::cout << "windir=<2 TiB disk>" << path << ": " << bytes << " bytes read" << std::endl;
        EXPECT_FALSE(run.timedOut) << path;
        EXPECT_EQ(run.status, 0) << path;
        EXPECT_EQ(run.output, expected.output) << "windir=<2 TiB disk>" << path;
        EXPECT_LT(bytes, std::uint64_t{64} << 20) << path;  // of a 1 GiB volume on a 2 TiB disk
    }
    ASSERT_TRUE(flushed(disk));
    struct stat after{};
    ASSERT_EQ(::stat(disk.c_str(), &after), 0);
    EXPECT_EQ(after.st_blocks, before.st_blocks);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// Big-endian fields, as VHD and QCOW2 store them.
std::uint64_t bigEndian(const std::string& bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = value << 8 | static_cast<unsigned char>(bytes.at(at + i));
    return value;
}

std::uint64_t littleEndian64(const std::string& bytes, std::size_t at) {
    return little_endian::get32(bytes, at) | std::uint64_t{little_endian::get32(bytes, at + 4)} << 32;
}

void putBigEndian(std::string& bytes, std::size_t at, std::size_t width, std::uint64_t value) {
    for (std::size_t i = width; i > 0; --i, value >>= 8) bytes.at(at + i - 1) = static_cast<char>(value & 0xFF);
}

// Flips `count` bytes, each by a non-zero mask, at offsets drawn from
// [offset, offset + length) clipped to the image.
void flipBytes(std::string& bytes, std::uint64_t offset, std::uint64_t length, int count, std::mt19937& random) {
    offset = std::min<std::uint64_t>(offset, bytes.size());
    length = std::min<std::uint64_t>(length, bytes.size() - offset);
    if (length == 0) return;
    std::uniform_int_distribution<std::uint64_t> where(offset, offset + length - 1);
    std::uniform_int_distribution<int> mask(1, 255);
    for (int i = 0; i < count; ++i) {
        char& byte = bytes[static_cast<std::size_t>(where(random))];
        byte = static_cast<char>(static_cast<unsigned char>(byte) ^ mask(random));
    }
}

// Where the MFT of the NTFS volume at `volume` begins, by its boot sector.
std::uint64_t mftOffset(const std::string& bytes, std::uint64_t volume) {
    const std::size_t boot = static_cast<std::size_t>(volume);
    const std::uint64_t sectorsPerCluster = static_cast<unsigned char>(bytes.at(boot + 0x0D));
    const std::uint64_t cluster = little_endian::get16(bytes, boot + 0x0B) * sectorsPerCluster;
    return volume + littleEndian64(bytes, boot + 0x30) * cluster;
}

// Where the MBR's second partition begins.
std::uint64_t secondPartition(const std::string& bytes) {
    return std::uint64_t{little_endian::get32(bytes, 446 + 16 + 8)} * 512;
}

// The first QCOW2 L1 table and the first L2 table it names.
std::uint64_t qcowL1(const std::string& bytes) { return bigEndian(bytes, 40, 8); }
std::uint64_t qcowL2(const std::string& bytes) {
    return bigEndian(bytes, static_cast<std::size_t>(qcowL1(bytes)), 8) & 0x00fffffffffffe00;
}

// The VHDX region table entry whose GUID is the BAT's: its offset and length.
std::pair<std::uint64_t, std::uint64_t> vhdxBat(const std::string& bytes) {
    const std::string batGuid = "\x66\x77\xC2\x2D\x23\xF6\x00\x42\x9D\x64\x11\x5E\x9B\xFD\x4A\x08";
    const std::size_t entry = bytes.find(batGuid, 192 * 1024);
    if (entry == std::string::npos || entry > 256 * 1024) return {0, 0};
    return {littleEndian64(bytes, entry + 16), little_endian::get32(bytes, entry + 24)};
}

// Where the second GPT partition begins, by its entry.
std::uint64_t secondGptPartition(const std::string& bytes) { return littleEndian64(bytes, 1024 + 128 + 32) * 512; }

// The bytes of one file of an image's copy, spoilt by `spoil`.
using BytesSpoiler = std::function<void(std::string& bytes, std::mt19937& random)>;
using CopySpoiler = std::function<void(const fs::path& copy, std::mt19937& random)>;

CopySpoiler inFile(const std::string& name, BytesSpoiler spoil) {
    return [name, spoil](const fs::path& copy, std::mt19937& random) {
        std::string bytes = readFile(copy / name);
        spoil(bytes, random);
        writeFile(copy / name, bytes);
    };
}

// A way to spoil a copy of an image (the file windir names, with its
// further segments), done `rounds` times, each with a seed of its own.
struct Spoilt {
    const char* what;
    const char* image;
    int rounds;
    CopySpoiler spoil;
};

// Flips `count` bytes of [offset, offset + length) of `file`.
CopySpoiler flipIn(const char* file, std::uint64_t offset, std::uint64_t length, int count) {
    return inFile(file, [=](std::string& bytes, std::mt19937& random) { flipBytes(bytes, offset, length, count, random); });
}

std::vector<Spoilt> spoiltImages() {
    std::vector<Spoilt> spoilt = {
        {"NTFS boot sector", "volume.ntfs", 4, flipIn("volume.ntfs", 0, 512, 6)},
        {"NTFS MFT, its first 400 records", "volume.ntfs", 6, inFile("volume.ntfs", [](std::string& b, std::mt19937& r) {
             flipBytes(b, mftOffset(b, 0), 400 * 1024, 48, r);
         })},
        {"MFT of the second partition", "mbr.img", 3, inFile("mbr.img", [](std::string& b, std::mt19937& r) {
             flipBytes(b, mftOffset(b, secondPartition(b)), 400 * 1024, 48, r);
         })},
        {"NTFS boot sector of the second partition", "gpt.img", 3, inFile("gpt.img", [](std::string& b, std::mt19937& r) {
             flipBytes(b, secondGptPartition(b), 512, 6, r);
         })},
        {"MBR partition entries", "mbr.img", 4, flipIn("mbr.img", 446, 64, 4)},
        {"first EBR", "mbr-logical.img", 4, inFile("mbr-logical.img", [](std::string& b, std::mt19937& r) {
             flipBytes(b, secondPartition(b) + 446, 32, 4, r);
         })},
        {"EBR chain that links to itself", "mbr-logical.img", 1,
         inFile("mbr-logical.img", [](std::string& b, std::mt19937&) {
             // The first EBR's second entry, its link to the next, names the EBR itself.
             const std::size_t link = static_cast<std::size_t>(secondPartition(b)) + 446 + 16;
             b.at(link + 4) = 0x05;
             little_endian::put32(b, link + 8, 0);
         })},
        {"primary GPT header and entries", "gpt.img", 4, flipIn("gpt.img", 512, 512 + 128 * 128, 8)},
        {"both GPT headers", "gpt.img", 3, inFile("gpt.img", [](std::string& b, std::mt19937& r) {
             flipBytes(b, 512, 92, 3, r);
             flipBytes(b, b.size() - 512, 92, 3, r);
         })},
        {"VHD footer copy and dynamic header", "dynamic.vhd", 4, flipIn("dynamic.vhd", 0, 1536, 8)},
        {"VHD block allocation table", "dynamic.vhd", 4, inFile("dynamic.vhd", [](std::string& b, std::mt19937& r) {
             const std::size_t header = static_cast<std::size_t>(bigEndian(b, 16, 8));
             flipBytes(b, bigEndian(b, header + 16, 8), 64, 6, r);
         })},
        {"VHD fixed footer", "fixed.vhd", 3, inFile("fixed.vhd", [](std::string& b, std::mt19937& r) {
             flipBytes(b, b.size() - 512, 512, 6, r);
         })},
        {"both VHDX headers", "disk.vhdx", 4, inFile("disk.vhdx", [](std::string& b, std::mt19937& r) {
             flipBytes(b, 64 * 1024, 4096, 4, r);
             flipBytes(b, 128 * 1024, 4096, 4, r);
         })},
        {"VHDX region tables", "disk.vhdx", 3, flipIn("disk.vhdx", 192 * 1024, 128 * 1024, 8)},
        {"VHDX block allocation table", "disk.vhdx", 4, inFile("disk.vhdx", [](std::string& b, std::mt19937& r) {
             const auto [offset, length] = vhdxBat(b);
             flipBytes(b, offset, std::min<std::uint64_t>(length, 256), 6, r);
         })},
        {"QCOW2 header", "disk.qcow2", 4, flipIn("disk.qcow2", 0, 104, 4)},
        {"QCOW2 L1 table", "disk.qcow2", 4, inFile("disk.qcow2", [](std::string& b, std::mt19937& r) {
             flipBytes(b, qcowL1(b), 64, 4, r);
         })},
        {"QCOW2 L1 table of 2^31 entries", "disk.qcow2", 1, inFile("disk.qcow2", [](std::string& b, std::mt19937&) {
             putBigEndian(b, 36, 4, 0x7fffffff);
         })},
        {"QCOW2 L1 entry far past the end", "disk.qcow2", 1, inFile("disk.qcow2", [](std::string& b, std::mt19937&) {
             putBigEndian(b, static_cast<std::size_t>(qcowL1(b)), 8, 0x80ffffffffff0000);
         })},
        {"QCOW2 L2 entries of compressed clusters", "compressed.qcow2", 6,
         inFile("compressed.qcow2", [](std::string& b, std::mt19937& r) { flipBytes(b, qcowL2(b), 8 * 400, 16, r); })},
        {"QCOW2 compressed cluster data", "compressed.qcow2", 4,
         inFile("compressed.qcow2", [](std::string& b, std::mt19937& r) {
             flipBytes(b, qcowL2(b) + 65536, b.size(), 64, r);
         })},
        {"VMDK sparse header", "sparse.vmdk", 4, flipIn("sparse.vmdk", 0, 512, 6)},
        {"VMDK grain table", "sparse.vmdk", 4, inFile("sparse.vmdk", [](std::string& b, std::mt19937& r) {
             const std::size_t directory = static_cast<std::size_t>(littleEndian64(b, 56) * 512);
             flipBytes(b, std::uint64_t{little_endian::get32(b, directory)} * 512, 2048, 8, r);
         })},
        {"VMDK stream-optimised grains", "stream.vmdk", 4, inFile("stream.vmdk", [](std::string& b, std::mt19937& r) {
             flipBytes(b, b.size() / 8, b.size() * 3 / 4, 64, r);
         })},
        {"VMDK stream-optimised end markers", "stream.vmdk", 3, inFile("stream.vmdk", [](std::string& b, std::mt19937& r) {
             flipBytes(b, b.size() - 2048, 2048, 8, r);
         })},
        {"EWF first segment's sections", "disk.E01", 4, flipIn("disk.E01", 0, 64 * 1024, 16)},
        {"EWF chunks", "disk.E01", 4, inFile("disk.E02", [](std::string& b, std::mt19937& r) {
             flipBytes(b, b.size() / 4, b.size() / 2, 64, r);
         })},
        {"second EWF segment missing", "disk.E01", 1,
         [](const fs::path& copy, std::mt19937&) { fs::remove(copy / "disk.E02"); }},
        {"second EWF segment cut to half", "disk.E01", 1,
         inFile("disk.E02", [](std::string& b, std::mt19937&) { b.resize(b.size() / 2); })},
        {"WIM header", "install.wim", 6, flipIn("install.wim", 0, 208, 4)},
        {"WIM header's image count", "install.wim", 1, inFile("install.wim", [](std::string& b, std::mt19937&) {
             little_endian::put32(b, 0x2C, 0xffffffff);
         })},
        {"WIM blob table and XML data", "install.wim", 4, inFile("install.wim", [](std::string& b, std::mt19937& r) {
             flipBytes(b, b.size() - std::min<std::size_t>(b.size(), 8192), 8192, 16, r);
         })},
        {"WIM resources, LZX", "install.wim", 4, inFile("install.wim", [](std::string& b, std::mt19937& r) {
             flipBytes(b, 208, b.size() / 2, 16, r);
         })},
        {"WIM resources, XPRESS", "install-xpress.wim", 4, inFile("install-xpress.wim", [](std::string& b, std::mt19937& r) {
             flipBytes(b, 208, b.size() / 2, 16, r);
         })},
        {"ESD solid resource, LZMS", "install.esd", 6, inFile("install.esd", [](std::string& b, std::mt19937& r) {
             flipBytes(b, 208, b.size() / 2, 16, r);
         })},
    };
    for (const ImageCase& c : imageCases) {
        spoilt.push_back({"cut to half its size", c.file, 1,
                          inFile(c.file, [](std::string& b, std::mt19937&) { b.resize(b.size() / 2); })});
    }
    for (const char* file : {"volume.ntfs", "disk.vhdx", "disk.qcow2", "install.wim", "disk.E01"}) {
        spoilt.push_back({"empty", file, 1, inFile(file, [](std::string& b, std::mt19937&) { b.clear(); })});
    }
    return spoilt;
}

// The files of an image: the one windir names, and for EWF its further
// segments (disk.E02, ...).
std::vector<fs::path> filesOfImage(const fs::path& images, const std::string& image) {
    std::vector<fs::path> files;
    const std::string stem = image.ends_with(".E01") ? image.substr(0, image.size() - 2) : image;
    for (const auto& entry : fs::directory_iterator(images)) {
        const std::string name = entry.path().filename().string();
        if (name == image || (stem != image && name.size() == stem.size() + 2 && name.rfind(stem, 0) == 0)) {
            files.push_back(entry.path());
        }
    }
    return files;
}

// The spoilt images in shards, each run taking every spoiltShards-th one:
// the sweep is most of the suite's time (five minutes under the
// sanitizers), and ctest runs the shards side by side, each in a process
// with images of its own. A spoilt image's seeds are the same in any shard.
constexpr std::size_t spoiltShards = 8;

class SpoiltImages : public Images, public testing::WithParamInterface<std::size_t> {};

TEST_P(SpoiltImages, GiveWholeReportsAtOnce) {
    const std::vector<Spoilt> spoilt = spoiltImages();
    for (std::size_t i = GetParam(); i < spoilt.size(); i += spoiltShards) {
        const Spoilt& s = spoilt[i];
        const ImageCase* image = std::find_if(std::begin(imageCases), std::end(imageCases),
                                              [&](const ImageCase& c) { return std::string(c.file) == s.image; });
        ASSERT_NE(image, std::end(imageCases)) << s.image;
        for (int round = 0; round < s.rounds; ++round) {
            std::mt19937 random(static_cast<std::mt19937::result_type>(20260 + 100 * i + static_cast<std::size_t>(round)));
            const TempTree copy;
            for (const fs::path& file : filesOfImage(set->images, s.image)) fs::copy_file(file, copy.root / file.filename());
            s.spoil(copy.root, random);
            for (const std::string& path : {std::string(), "/" + std::to_string(windowsAt(*image)) + "/Windows"}) {
                const std::string windir = (copy.root / s.image).string() + path;
                const std::string what = std::string(s.image) + ", " + s.what + ", round " + std::to_string(round) +
                                         ": windir=<copy>" + path;
                const ProgramRun run = kestrane(windir, set->start, limitMilliseconds(10));
                EXPECT_FALSE(run.timedOut) << what;
                EXPECT_EQ(run.status, 0) << what << ", signal " << run.signal;
                EXPECT_TRUE(framesIntact(run.output)) << what;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shard, SpoiltImages, testing::Range<std::size_t>(0, spoiltShards));

// The names of one NTFS volume as the program finds them inside the image
// and on the same volume mounted by ntfs-3g: a long name with its 8.3 short
// name (listed once, under its long name), two names equal but for case, a
// directory named as a library, names beyond ASCII.
TEST_F(Images, NamesOnAVolumeAreThoseOfTheMountedVolume) {
    const std::string setfattr = fixture::findTool("setfattr");
    if (setfattr.empty()) SKIP_OR_FAIL_UNDER_CI("setfattr (Debian package attr) sets NTFS short names");
    fixture::NtfsVolume volume;
    if (!volume.mounted()) SKIP_OR_FAIL_UNDER_CI("no NTFS volume: " + volume.error);
    const fs::path system = volume.mountPoint / "Windows/System32";
    fs::create_directories(system / "drivers");
    fs::copy_file(fs::path(PE_FIXTURES) / "typical-pe32plus.dll", system / "drivers/Wdf01000.sys");
    for (const char* name : {"WUDFx02000.dll", "wudfx02000.DLL", "WUDFxLongerName02011.dll", "WUDFx01011.dll",
                             "WUDFx\u00e901.dll", "WUDFx\u4e2d02.dll", "kernel32.dll"})
        writeFile(system / name, name);
    fs::create_directory(system / "WUDFx03000.dll");
    const ProgramRun named = shell("\"$1\" -h -n system.ntfs_dos_name -v WUDFXL~1.DLL \"$2\" && "
                                   "\"$1\" -h -n system.ntfs_dos_name -v WUDFX0~1.DLL \"$3\"",
                                   {setfattr, (system / "WUDFxLongerName02011.dll").string(),
                                    (system / "WUDFx01011.dll").string()});
    ASSERT_EQ(named.status, 0) << named.output;
    const ProgramRun shortNames = shell("ls \"$1\"", {system.string()});
    ASSERT_EQ(shortNames.output.find("~1"), std::string::npos) << "ntfs-3g lists short names: " << shortNames.output;
    const ProgramRun mounted = kestrane((volume.mountPoint / "Windows").string(), set->start);
    ASSERT_EQ(mounted.status, 0);
    for (const char* line : {"\tWUDFX02000.DLL, Version : 2.00\n", "\tWUDFX01011.DLL, Version : 1.11\n"})
        ASSERT_NE(mounted.output.find(line), std::string::npos) << line << " in\n" << mounted.output;
    ASSERT_TRUE(volume.unmount());

    for (const std::string& path : {std::string(), std::string("/Windows"), std::string("/1/windows")}) {
        const ProgramRun run = kestrane(volume.image.string() + path, set->start);
        EXPECT_EQ(run.status, 0) << path;
        EXPECT_EQ(run.output, mounted.output) << "windir=<volume>" << path;
    }
}

// A Windows directory that holds both System32 and system32, each with a
// library of its own: the run looks up "system32", and finds the one
// spelled so, as on the mounted volume, though the reader found System32
// the other way when it looked for Windows.
TEST_F(Images, SystemDirectorySpelledAsLookedUpWinsOverOneEqualButForCase) {
    fixture::NtfsVolume volume;
    if (!volume.mounted()) SKIP_OR_FAIL_UNDER_CI("no NTFS volume: " + volume.error);
    const fs::path windows = volume.mountPoint / "Windows";
    fs::create_directories(windows / "System32/drivers");
    fs::create_directories(windows / "system32/drivers");
    writeFile(windows / "System32/WUDFx02000.dll", "upper");
    writeFile(windows / "system32/WUDFx01011.dll", "lower");
    fs::copy_file(fs::path(PE_FIXTURES) / "typical-pe32plus.dll", windows / "system32/drivers/Wdf01000.sys");
    const ProgramRun mounted = kestrane(windows.string(), set->start);
    ASSERT_EQ(mounted.status, 0);
    ASSERT_NE(mounted.output.find("\tWUDFX01011.DLL, Version : 1.11\n"), std::string::npos) << mounted.output;
    ASSERT_EQ(mounted.output.find("WUDFX02000"), std::string::npos) << mounted.output;
    ASSERT_TRUE(volume.unmount());

    for (const std::string& path : {std::string(), std::string("/Windows"), std::string("/1/WINDOWS")}) {
        const ProgramRun run = kestrane(volume.image.string() + path, set->start);
        EXPECT_EQ(run.status, 0) << path;
        EXPECT_EQ(run.output, mounted.output) << "windir=<volume>" << path;
    }
}

// Damage an image survives: what is spoilt has a copy, or is not needed to
// find the disk. The report is then the tree's, line for line.
TEST_F(Images, RecoverableDamageIsReadRight) {
    const struct {
        const char* what;
        const char* image;
        int rounds;
        CopySpoiler spoil;
    } recoverable[] = {
        {"primary GPT header and entries, the backup whole", "gpt.img", 4, flipIn("gpt.img", 512, 512 + 128 * 128, 8)},
        {"primary GPT header zeroed", "gpt.img", 1,
         inFile("gpt.img", [](std::string& b, std::mt19937&) { std::fill_n(b.begin() + 512, 512, '\0'); })},
        {"fixed VHD footer gone: the raw disk before it", "fixed.vhd", 1,
         inFile("fixed.vhd", [](std::string& b, std::mt19937&) { std::fill_n(b.end() - 512, 512, '\0'); })},
        {"fixed VHD cut before its footer", "fixed.vhd", 1,
         inFile("fixed.vhd", [](std::string& b, std::mt19937&) { b.resize(b.size() - 512); })},
        {"dynamic VHD footer zeroed: its copy at the start", "dynamic.vhd", 1,
         inFile("dynamic.vhd", [](std::string& b, std::mt19937&) { std::fill_n(b.end() - 512, 512, '\0'); })},
        {"dynamic VHD footer spoilt: its copy at the start", "dynamic.vhd", 3,
         inFile("dynamic.vhd", [](std::string& b, std::mt19937& r) { flipBytes(b, b.size() - 512, 512, 6, r); })},
        {"dynamic VHD cut before its footer", "dynamic.vhd", 1,
         inFile("dynamic.vhd", [](std::string& b, std::mt19937&) { b.resize(b.size() - 512); })},
    };
    const ProgramRun expected = treeReport();
    for (std::size_t i = 0; i < std::size(recoverable); ++i) {
        const auto& s = recoverable[i];
        for (int round = 0; round < s.rounds; ++round) {
            std::mt19937 random(static_cast<std::mt19937::result_type>(31410 + 100 * i + static_cast<std::size_t>(round)));
            const TempTree copy;
            for (const fs::path& file : filesOfImage(set->images, s.image)) fs::copy_file(file, copy.root / file.filename());
            s.spoil(copy.root, random);
            const ProgramRun run = kestrane((copy.root / s.image).string(), set->start, limitMilliseconds(10));
            EXPECT_EQ(run.status, 0) << s.image << ", " << s.what << ", round " << round;
            EXPECT_EQ(run.output, expected.output) << s.image << ", " << s.what << ", round " << round;
        }
    }
}

}  // namespace

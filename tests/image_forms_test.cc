// The built program on forms that need more than the image file alone: a
// split WIM, whose further parts lie beside its first (whole, and with a
// part missing, from another split, out of order or a link), and a disk of
// 4096-byte sectors on a block device, which says its sector size where a
// file cannot (GPT and MBR, partitioned by sfdisk on a loop device of that
// sector size and formatted by mkntfs), and in the E01 that ewfacquire
// makes of it, which records it. The judge is the report on the
// installation tree the images were made of.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "expected_report.h"
#include "fixture_tree.h"
#include "ntfs_volume.h"
#include "run_program.h"
#include "test_rules.h"
#include "windows_installation.h"

namespace {

namespace fs = std::filesystem;
using fixture::ProgramLaunch;
using fixture::ProgramRun;
using fixture::runProgram;
using fixture::TempTree;

// A shell script run with `arguments` as $1...; its standard output and error together.
ProgramRun shell(const std::string& script, const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {"sh", "-c", "{ " + script + "; } 2>&1", "sh"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return runProgram(ProgramLaunch{command, {}, "", 120000, false, false});
}

ProgramRun kestrane(const std::string& windir, const fs::path& start) {
    return runProgram(ProgramLaunch{
        {KESTRANE_PROGRAM}, {{"windir", windir}, {"WINDIR", std::nullopt}}, start.string(), 60000});
}

// --- Split WIMs --------------------------------------------------------------

// Two splits of the same two images (a tree of random files, then the
// installation), each in parts of 1 MiB: install.swm, install2.swm, ...
// and other.swm, other2.swm, ... Made once for the suite.
class SplitWim : public testing::Test {
protected:
    static inline std::unique_ptr<TempTree> temp;
    static inline fs::path parts, start;
    static inline std::string failure;
    static inline int count = 0;

    static void SetUpTestSuite() {
        temp = std::make_unique<TempTree>();
        if (fixture::findTool("wimlib-imagex").empty()) {
            failure = "wimlib-imagex (Debian package wimtools) makes the WIMs";
            return;
        }
        const fs::path tree = temp->directory("tree"), setup = temp->directory("setup");
        start = temp->directory("start");
        parts = temp->directory("parts");
        fixture::layOutInstallation(tree);
        // Files that do not compress, each of its own bytes (a WIM holds equal files once).
        std::mt19937 random(2718);
        for (int file = 0; file < 6; ++file) {
            std::string bytes(384 * 1024, '\0');
            for (char& byte : bytes) byte = static_cast<char>(random() & 0xFF);
            std::ofstream(setup / ("data" + std::to_string(file) + ".bin"), std::ios::binary) << bytes;
        }
        const ProgramRun made = shell(
            "cd \"$1\" && for name in install other; do "
            "wimlib-imagex capture \"$2\" $name.wim Setup --no-acls >/dev/null && "
            "wimlib-imagex append \"$3\" $name.wim Windows --no-acls >/dev/null && "
            "wimlib-imagex split $name.wim $name.swm 1 >/dev/null && rm $name.wim || exit 1; done",
            {parts.string(), setup.string(), tree.string()});
        if (made.status != 0) {
            failure = "wimlib-imagex failed: " + made.output;
            return;
        }
        while (fs::exists(parts / ("install" + std::to_string(count + 2) + ".swm"))) ++count;
        ++count;
    }
    static void TearDownTestSuite() { temp.reset(); }
    void SetUp() override {
        if (!failure.empty()) SKIP_OR_FAIL_UNDER_CI(failure);
        ASSERT_GE(count, 3) << "the split is of fewer than three parts";
    }

    static std::string part(const std::string& stem, int number) {
        return stem + (number == 1 ? "" : std::to_string(number)) + ".swm";
    }
};

TEST_F(SplitWim, ReadWithItsPartsOrNotAtAll) {
    const std::string whole = fixture::installationReport, none = expected::report("");
    const struct {
        const char* what;
        std::function<void(const fs::path& copy)> change;
        std::string named;
        const std::string& report;
    } cases[] = {
        {"all parts", [](const fs::path&) {}, "install.swm", whole},
        {"all parts, the first renamed", [](const fs::path& c) { fs::rename(c / "install.swm", c / "setup.swm");
                                                                 for (int n = 2; n <= count; ++n)
                                                                     fs::rename(c / part("install", n), c / part("setup", n)); },
         "setup.swm", whole},
        {"the second part missing", [](const fs::path& c) { fs::remove(c / part("install", 2)); }, "install.swm", none},
        {"the last part missing", [](const fs::path& c) { fs::remove(c / part("install", count)); }, "install.swm", none},
        {"the last part from another split of the same images",
         [](const fs::path& c) { fs::copy_file(c / part("other", count), c / part("install", count),
                                               fs::copy_options::overwrite_existing); },
         "install.swm", none},
        {"the second and third parts swapped",
         [](const fs::path& c) {
             fs::rename(c / part("install", 2), c / "swap");
             fs::rename(c / part("install", 3), c / part("install", 2));
             fs::rename(c / "swap", c / part("install", 3));
         },
         "install.swm", none},
        {"the second part a link to it",
         [](const fs::path& c) {
             fs::create_directory(c / "elsewhere");
             fs::rename(c / part("install", 2), c / "elsewhere/part");
             fs::create_symlink(c / "elsewhere/part", c / part("install", 2));
         },
         "install.swm", none},
        {"the second part named", [](const fs::path&) {}, part("install", 2), none},
        {"the first part alone, in one WIM's name", [](const fs::path& c) {
             fs::rename(c / "install.swm", c / "install.wim"); }, "install.wim", none},
    };
    for (const auto& c : cases) {
        const TempTree copy;
        for (const auto& entry : fs::directory_iterator(parts)) fs::copy_file(entry.path(), copy.root / entry.path().filename());
        c.change(copy.root);
        const ProgramRun run = kestrane((copy.root / c.named).string() + "/2/Windows", start);
        EXPECT_EQ(run.status, 0) << c.what;
        EXPECT_EQ(run.output, c.report) << c.what;
    }
}

// --- Disks of 4096-byte sectors on a block device -----------------------------

// Loop devices attached for one scope, always detached again.
struct LoopDevices {
    std::string losetup = fixture::findTool("losetup");
    std::vector<std::string> devices;
    // A device of `sector`-byte sectors over `file` (from `offset`, `length`
    // bytes when given); empty, with `error` set, when none can be had.
    std::string attach(const fs::path& file, unsigned sector, bool readOnly, std::string& error,
                       std::uint64_t offset = 0, std::uint64_t length = 0) {
        std::string options = "--sector-size " + std::to_string(sector) + (readOnly ? " --read-only" : "");
        if (length != 0) options += " --offset " + std::to_string(offset) + " --sizelimit " + std::to_string(length);
        const ProgramRun run = shell("\"$1\" $2 --find --show \"$3\"", {losetup, options, file.string()});
        if (run.status != 0) {
            error = run.output;
            return "";
        }
        devices.push_back(run.output.substr(0, run.output.find('\n')));
        return devices.back();
    }
    ~LoopDevices() {
        for (auto device = devices.rbegin(); device != devices.rend(); ++device) shell("\"$1\" -d \"$2\"", {losetup, *device});
    }
};

// A disk of `mib` MiB with 4096-byte sectors, partitioned by sfdisk with
// `table` on a loop device of that sector size, its partition starting at
// sector `start` (of `sectors` sectors) formatted by mkntfs with 4096-byte
// sectors and filled with the installation through ntfs-3g. Empty, or what
// went wrong.
std::string makeFourKnDisk(const fs::path& disk, const std::string& table, std::uint64_t start, std::uint64_t sectors,
                           const fs::path& tree, const fs::path& mountPoint) {
    LoopDevices loops;
    std::string error;
    std::ofstream(disk, std::ios::binary | std::ios::trunc);
    fs::resize_file(disk, std::uint64_t{40} << 20);
    const std::string whole = loops.attach(disk, 4096, false, error);
    if (whole.empty()) return "no loop device: " + error;
    const ProgramRun partitioned = shell("printf %s \"$1\" | \"$2\" -q \"$3\"", {table, fixture::findTool("sfdisk"), whole});
    if (partitioned.status != 0) return "sfdisk failed: " + partitioned.output;
    const std::string volume = loops.attach(disk, 4096, false, error, start * 4096, sectors * 4096);
    if (volume.empty()) return "no loop device for the partition: " + error;
    const ProgramRun filled = shell(
        "\"$1\" -F -Q -q -s 4096 -p \"$2\" -H 0 -S 0 \"$3\" && "
        "{ \"$4\" -o no_detach \"$3\" \"$5\" & pid=$!; } && "
        "for i in $(seq 100); do mountpoint -q \"$5\" && break; sleep 0.05; done && "
        "cp -R \"$6/.\" \"$5/\"; status=$?; umount \"$5\"; wait $pid; exit $status",
        {fixture::findTool("mkntfs"), std::to_string(start), volume, fixture::findTool("ntfs-3g"), mountPoint.string(),
         tree.string()});
    if (filled.status != 0) return "mkntfs or ntfs-3g failed: " + filled.output;
    return "";
}

TEST(FourKnDisk, ReadFromTheFileAndFromItsBlockDevice) {
    if (::geteuid() != 0) GTEST_SKIP() << "attaching a loop device needs root";
    for (const char* tool : {"losetup", "sfdisk", "mkntfs", "ntfs-3g", "mountpoint"})
        if (fixture::findTool(tool).empty()) SKIP_OR_FAIL_UNDER_CI(std::string(tool) + " is needed");
    const TempTree temp;
    const fs::path tree = temp.directory("tree"), start = temp.directory("start"), mountPoint = temp.directory("mnt");
    fixture::layOutInstallation(tree);
    ASSERT_EQ(kestrane((tree / "Windows").string(), start).output, fixture::installationReport);
    // Sector numbers of 4096 bytes: the volume at 3 MiB; under GPT behind an
    // EFI system partition, under an MBR alone.
    const struct {
        const char* what;
        std::string table;
        bool fileTells;  // whether the file alone shows its sector size
    } disks[] = {
        {"GPT",
         "label: gpt\nunit: sectors\nstart=256, size=512, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n"
         "start=768, size=7680, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n",
         true},
        {"MBR", "label: dos\nunit: sectors\nstart=768, size=7680, type=7\n", false},
    };
    for (const auto& d : disks) {
        const fs::path disk = temp.root / (std::string(d.what) + ".img");
        const std::string error = makeFourKnDisk(disk, d.table, 768, 7680, tree, mountPoint);
        if (!error.empty()) SKIP_OR_FAIL_UNDER_CI(error);
        std::vector<std::string> windirs;
        if (d.fileTells) windirs.push_back(disk.string());
        LoopDevices loops;
        std::string attachError;
        const std::string device = loops.attach(disk, 4096, true, attachError);
        ASSERT_FALSE(device.empty()) << attachError;
        windirs.push_back(device);
        // Acquired from the device as EWF, which records its sector size.
        if (!fixture::findTool("ewfacquire").empty()) {
            const ProgramRun acquired = shell("\"$1\" -u -q -t \"$2\" -f encase6 -P 4096 \"$3\"",
                                              {fixture::findTool("ewfacquire"), (temp.root / d.what).string(), device});
            ASSERT_EQ(acquired.status, 0) << acquired.output;
            windirs.push_back((temp.root / d.what).string() + ".E01");
        }
        for (const std::string& windir : windirs) {
            for (const std::string& path : {std::string(), std::string("/Windows"), std::string("/")+ (d.fileTells ? "2" : "1") + "/Windows"}) {
                const ProgramRun run = kestrane(windir + path, start);
                EXPECT_EQ(run.status, 0) << d.what << " windir=" << windir << path;
                EXPECT_EQ(run.output, fixture::installationReport) << d.what << " windir=" << windir << path;
            }
        }
    }
}

}  // namespace

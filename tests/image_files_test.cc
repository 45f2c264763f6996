// The files the image reader opens for an image, and the forms it refuses,
// by the built program on images that real tools made (mkntfs and ntfs-3g,
// qemu-img, ewfacquire, wimlib-imagex, losetup): an image named through a
// descriptor of the program's reads when it is kept in one file; the files
// an E01 or a VMDK descriptor names must be regular files beside it, and a
// block device is read as itself alone; a disk that needs a parent is
// read when it names one; a WIM's file larger than the reader unpacks is
// not read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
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
using fixture::limitMilliseconds;
using fixture::ProgramRun;
using fixture::runProgram;

// A shell script run with `arguments` as $1...; its output and error together.
ProgramRun shell(const std::string& script, const std::vector<std::string>& arguments,
                 const std::vector<std::pair<std::string, std::optional<std::string>>>& environment = {}) {
    std::vector<std::string> command = {"sh", "-c", "{ " + script + "; } 2>&1", "sh"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return runProgram(ProgramLaunch{command, environment, "", limitMilliseconds(120), false, false});
}

ProgramRun kestrane(const std::string& windir) {
    return runProgram(ProgramLaunch{{KESTRANE_PROGRAM}, {{"windir", windir}, {"WINDIR", std::nullopt}}, "",
                                    limitMilliseconds(60)});
}

// The report of no installation: whole frames, no lines.
const std::string notRead = expected::report("");

// The installation as a bare NTFS volume, and in the forms made of it.
struct Images {
    fixture::TempTree temp;
    fs::path tree, dir;
    std::string failure;

    Images() {
        tree = temp.directory("tree");
        dir = temp.directory("images");
        fixture::layOutInstallation(tree);
        fixture::NtfsVolume volume;
        if (!volume.mounted()) {
            failure = "no NTFS volume: " + volume.error;
            return;
        }
        fs::copy(tree, volume.mountPoint, fs::copy_options::recursive);
        // Its free space filled, so that no block of a container made of it
        // is left out as zeros: a disk made a child of another then holds
        // all of the volume itself.
        shell("head -c 64M /dev/urandom >\"$1/filler.bin\"; true", {volume.mountPoint.string()});
        if (!volume.unmount()) {
            failure = "cannot unmount the volume";
            return;
        }
        fs::copy_file(volume.image, dir / "volume.ntfs");
        const ProgramRun made = shell(
            "cd \"$1\" && set -e; "
            "qemu-img convert -f raw -O vpc -o subformat=dynamic,force_size=on volume.ntfs dynamic.vhd; "
            "qemu-img convert -f raw -O vhdx volume.ntfs disk.vhdx; "
            "qemu-img convert -f raw -O vmdk -o subformat=monolithicSparse volume.ntfs sparse.vmdk; "
            "qemu-img convert -f raw -O vmdk -o subformat=monolithicFlat volume.ntfs flat.vmdk; "
            "qemu-img convert -f raw -O qcow2 volume.ntfs disk.qcow2; "
            "ewfacquire -u -q -t disk -f encase6 -c none -S 1MiB volume.ntfs >/dev/null; "
            "test -f disk.E02; "
            "wimlib-imagex capture \"$2\" install.wim >/dev/null; "
            "wimlib-imagex capture \"$2\" install.esd --solid >/dev/null",
            {dir.string(), tree.string()}, {{"PATH", std::string(std::getenv("PATH")) + ":/usr/sbin:/sbin"}});
        if (made.status != 0) failure = "making the images failed: " + made.output;
    }
};

class ImageFiles : public testing::Test {
protected:
    static inline std::unique_ptr<Images> images;
    static void SetUpTestSuite() { images = std::make_unique<Images>(); }
    static void TearDownTestSuite() { images.reset(); }
    void SetUp() override {
        if (!images->failure.empty()) SKIP_OR_FAIL_UNDER_CI(images->failure);
    }
    static std::string image(const char* file) { return (images->dir / file).string(); }
};

// windir=/dev/fd/7 or /proc/self/fd/7, the image open at 7: a form kept in
// one file reads as by its path; the forms that name further files are not
// read, for a descriptor has no directory to find them in.
TEST_F(ImageFiles, AnImageNamedByADescriptorOfTheProgramReadsWhenKeptInOneFile) {
    const struct {
        const char* file;
        bool read;
    } cases[] = {
        {"volume.ntfs", true}, {"dynamic.vhd", true},  {"disk.vhdx", true}, {"sparse.vmdk", true},
        {"disk.qcow2", true},  {"install.wim", true},  {"install.esd", true},
        {"flat.vmdk", false},  {"disk.E01", false},
    };
    for (const auto& c : cases) {
        const ProgramRun byPath = kestrane(image(c.file));
        EXPECT_EQ(byPath.output, fixture::installationReport) << c.file << " by its path";
        for (const char* name : {"/dev/fd/7", "/proc/self/fd/7", "/dev/fd/7/Windows"}) {
            // Standard output alone: a form not read is said on standard error.
            const ProgramRun run = shell("exec 7<\"$1\" && exec \"$2\" 2>/dev/null", {image(c.file), KESTRANE_PROGRAM},
                                         {{"windir", name}, {"WINDIR", std::nullopt}});
            EXPECT_EQ(run.status, 0) << c.file << " as windir=" << name;
            EXPECT_EQ(run.output, c.read ? byPath.output : notRead) << c.file << " as windir=" << name;
        }
    }
}

// A copy of an image's files in a directory of its own, changed by `change`.
struct Changed {
    const char* what;
    const char* image;  // the file windir names, in the copy
    bool read;
    std::function<void(const fs::path& copy)> change;
};

// The names in flat.vmdk's descriptor, changed from the one qemu-img gave.
void renameExtent(const fs::path& copy, const std::string& name) {
    std::ifstream in(copy / "flat.vmdk", std::ios::binary);
    std::string text(std::istreambuf_iterator<char>(in), {});
    in.close();
    const std::string quoted = "\"flat-flat.vmdk\"";
    text.replace(text.find(quoted), quoted.size(), "\"" + name + "\"");
    std::ofstream(copy / "flat.vmdk", std::ios::binary | std::ios::trunc) << text;
}

// An E01's further segments and a VMDK descriptor's extents are read only
// as regular files of the directory the image was named in: never through
// a link, from a directory below or above, or by an absolute name.
TEST_F(ImageFiles, TheFilesAnImageNamesAreRegularFilesBesideIt) {
    const std::vector<Changed> cases = {
        {"E01 as made", "disk.E01", true, [](const fs::path&) {}},
        {"E02 a link to a segment elsewhere", "disk.E01", false,
         [](const fs::path& copy) {
             fs::create_directory(copy / "elsewhere");
             fs::rename(copy / "disk.E02", copy / "elsewhere/disk.E02");
             fs::create_symlink(copy / "elsewhere/disk.E02", copy / "disk.E02");
         }},
        {"E01 named through a link beside a link to E02", "links/disk.E01", false,
         [](const fs::path& copy) {
             fs::create_directory(copy / "links");
             for (const char* segment : {"disk.E01", "disk.E02", "disk.E03"})
                 if (fs::exists(copy / segment)) fs::create_symlink(copy / segment, copy / "links" / segment);
         }},
        {"VMDK descriptor as made", "flat.vmdk", true, [](const fs::path&) {}},
        {"its extent a link", "flat.vmdk", false,
         [](const fs::path& copy) {
             fs::rename(copy / "flat-flat.vmdk", copy / "extent");
             fs::create_symlink(copy / "extent", copy / "flat-flat.vmdk");
         }},
        {"its extent in a directory below", "flat.vmdk", false,
         [](const fs::path& copy) {
             fs::create_directory(copy / "notes");
             fs::rename(copy / "flat-flat.vmdk", copy / "notes/flat-flat.vmdk");
             renameExtent(copy, "notes/flat-flat.vmdk");
         }},
        {"its extent in the directory above", "below/flat.vmdk", false,
         [](const fs::path& copy) {
             fs::create_directory(copy / "below");
             renameExtent(copy, "../flat-flat.vmdk");
             fs::rename(copy / "flat.vmdk", copy / "below/flat.vmdk");
         }},
        {"its extent by an absolute name", "flat.vmdk", false,
         [](const fs::path& copy) { renameExtent(copy, (copy / "flat-flat.vmdk").string()); }},
        {"its extent a directory", "flat.vmdk", false,
         [](const fs::path& copy) { renameExtent(copy, "."); }},
    };
    for (const Changed& c : cases) {
        const fixture::TempTree copy;
        for (const auto& entry : fs::directory_iterator(images->dir)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("disk.E") || name.starts_with("flat")) fs::copy_file(entry.path(), copy.root / name);
        }
        c.change(copy.root);
        const ProgramRun run = kestrane((copy.root / c.image).string());
        EXPECT_EQ(run.status, 0) << c.what;
        EXPECT_EQ(run.output, c.read ? fixture::installationReport : notRead) << c.what;
    }
}

// A loop device attached read-only to `file`, detached at the end of its scope.
struct LoopDevice {
    std::string losetup, device, error;
    LoopDevice(const std::string& tool, const std::string& file) : losetup(tool) {
        const ProgramRun attached = shell("\"$1\" --find --show --read-only \"$2\"", {losetup, file});
        if (attached.status == 0) device = attached.output.substr(0, attached.output.find('\n'));
        else error = attached.output;
    }
    ~LoopDevice() {
        if (!device.empty()) shell("\"$1\" -d \"$2\"", {losetup, device});
    }
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
};

// A block device is read as itself alone: one that holds a VMDK descriptor
// naming another device is not read, and the device it names is not; one
// that holds a form kept in one file reads.
TEST_F(ImageFiles, ABlockDeviceIsReadAsItselfAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "attaching a loop device needs root";
    const std::string losetup = fixture::findTool("losetup");
    if (losetup.empty()) SKIP_OR_FAIL_UNDER_CI("losetup (Debian package mount) attaches loop devices");
    const LoopDevice disk(losetup, image("volume.ntfs"));
    if (disk.device.empty()) SKIP_OR_FAIL_UNDER_CI("no loop device could be attached: " + disk.error);
    EXPECT_EQ(kestrane(disk.device).output, fixture::installationReport) << "the device that is named";

    const fixture::TempTree temp;
    std::ifstream in(image("flat.vmdk"), std::ios::binary);
    std::string descriptor(std::istreambuf_iterator<char>(in), {});
    const std::string quoted = "\"flat-flat.vmdk\"";
    descriptor.replace(descriptor.find(quoted), quoted.size(), "\"" + fs::path(disk.device).filename().string() + "\"");
    descriptor.resize((descriptor.size() + 511) / 512 * 512, '\n');
    const fs::path naming = temp.file("naming.vmdk", descriptor);
    const LoopDevice holder(losetup, naming.string());
    if (holder.device.empty()) SKIP_OR_FAIL_UNDER_CI("no loop device could be attached: " + holder.error);
    const ProgramRun run = kestrane(holder.device);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, notRead) << "a device holding a descriptor that names " << disk.device;

    const LoopDevice qcow(losetup, image("disk.qcow2"));
    if (qcow.device.empty()) SKIP_OR_FAIL_UNDER_CI("no loop device could be attached: " + qcow.error);
    EXPECT_EQ(kestrane(qcow.device).output, fixture::installationReport) << "a QCOW2 held whole in a device";
}

// Big-endian fields, as VHD stores them.
std::uint64_t bigEndian(const std::string& bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = value << 8 | static_cast<unsigned char>(bytes.at(at + i));
    return value;
}

void putBigEndian(std::string& bytes, std::size_t at, std::size_t width, std::uint64_t value) {
    for (std::size_t i = width; i > 0; --i, value >>= 8) bytes.at(at + i - 1) = static_cast<char>(value & 0xFF);
}

// The VHD footer at `at` made that of a differencing disk, its checksum
// (the complement of the sum of its other bytes) mended.
void makeDifferencing(std::string& bytes, std::size_t at) {
    putBigEndian(bytes, at + 60, 4, 4);
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < 512; ++i) {
        if (i < 64 || i >= 68) sum += static_cast<unsigned char>(bytes.at(at + i));
    }
    putBigEndian(bytes, at + 64, 4, ~sum);
}

// A disk read through its parent is read when it names one that is there:
// the QCOW2 overlay that qemu-img makes over an empty base; but not the
// differencing VHD made of the dynamic VHD by its type alone, which names
// no parent, though it holds every block of the installation itself (no
// tool makes a differencing VHD; image_chains_test makes whole chains).
TEST_F(ImageFiles, ADiskReadThroughItsParentIsReadWhenItNamesOne) {
    const fixture::TempTree temp;
    std::ifstream in(image("dynamic.vhd"), std::ios::binary);
    std::string vhd(std::istreambuf_iterator<char>(in), {});
    ASSERT_EQ(vhd.compare(0, 8, "conectix"), 0);
    ASSERT_EQ(bigEndian(vhd, 60, 4), 3u) << "dynamic";
    makeDifferencing(vhd, 0);
    makeDifferencing(vhd, vhd.size() - 512);
    const fs::path differencing = temp.file("differencing.vhd", vhd);

    const ProgramRun made = shell(
        "cd \"$1\" && qemu-img create -q -f qcow2 base.qcow2 16M && "
        "qemu-img convert -q -f raw -O qcow2 -B base.qcow2 -F qcow2 \"$2\" overlay.qcow2 && "
        "qemu-img info overlay.qcow2 | grep -q 'backing file: base.qcow2'",
        {temp.root.string(), image("volume.ntfs")});
    ASSERT_EQ(made.status, 0) << made.output;
    const struct {
        fs::path disk;
        std::string report;
    } cases[] = {{differencing, notRead}, {temp.root / "overlay.qcow2", fixture::installationReport}};
    for (const auto& c : cases) {
        const ProgramRun run = kestrane(c.disk.string());
        EXPECT_EQ(run.status, 0) << c.disk.filename();
        EXPECT_EQ(run.output, c.report) << c.disk.filename();
    }
}

// A WIM whose driver is the KMDF runtime with zeros after it: read up to
// the most the reader unpacks, and not past it.
TEST_F(ImageFiles, AWimFileLargerThanTheReaderUnpacksIsNotRead) {
    const fixture::TempTree temp;
    const std::uintmax_t mebibyte = 1 << 20;
    for (const std::uintmax_t size : {60 * mebibyte, 100 * mebibyte}) {
        const fs::path tree = temp.root / std::to_string(size);
        fs::copy(images->tree, tree, fs::copy_options::recursive);
        fs::resize_file(tree / "Windows/System32/drivers/Wdf01000.sys", size);
        const fs::path wim = temp.root / (std::to_string(size) + ".esd");
        const ProgramRun captured = shell("wimlib-imagex capture \"$1\" \"$2\" --solid >/dev/null",
                                          {tree.string(), wim.string()});
        ASSERT_EQ(captured.status, 0) << captured.output;
        const ProgramRun onHost = kestrane((tree / "Windows").string());
        ASSERT_EQ(onHost.output, fixture::installationReport) << "the padded driver keeps its version";
        const ProgramRun run = kestrane(wim.string());
        EXPECT_FALSE(run.timedOut) << size;
        EXPECT_EQ(run.status, 0) << size;
        const std::string withoutDriver = expected::report("\tWUDFX.DLL, Version :1.9\n"
                                                           "\tWUDFX01011.DLL, Version : 1.11\n"
                                                           "\tWUDFX02000.DLL, Version : 2.00\n");
        EXPECT_EQ(run.output, size <= 64 * mebibyte ? fixture::installationReport : withoutDriver) << size;
    }
}

}  // namespace

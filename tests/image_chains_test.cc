// Snapshot chains, by the built program and by the reader's search for the
// files a chain names: a QCOW2 overlay with its backing files, a VMDK delta
// with its parent, a differencing VHD with its parent, each read to its
// base. The base holds an older tree (the installation less one library),
// the child only what the installation changed of it, so that no link is
// the installation alone: the judge is the report on the raw volume that
// holds the installation, which the chain must give; a chain that is
// broken (a parent missing, another disk in its place, a loop, a link or a
// FIFO for a parent, more links than the reader follows) gives whole
// frames with no lines. qemu-img makes the QCOW2 and VMDK chains; no tool
// makes a differencing VHD, so one is made of the installation's dynamic
// VHD, which qemu-img makes, against its base's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "expected_report.h"
#include "fixture_tree.h"
#include "image_bytes.h"
#include "imagereader/imagecontainer.h"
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
ProgramRun shell(const std::string& script, const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {"sh", "-c", "{ " + script + "; } 2>&1", "sh"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return runProgram(ProgramLaunch{command, {}, "", limitMilliseconds(120), false, false});
}

ProgramRun kestrane(const std::string& windir, const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> command = prefix;
    command.emplace_back(KESTRANE_PROGRAM);
    return runProgram(
        ProgramLaunch{command, {{"windir", windir}, {"WINDIR", std::nullopt}}, "", limitMilliseconds(60)});
}

const std::string notRead = expected::report("");

using image_bytes::readFile;
using image_bytes::bigEndian;
using image_bytes::putBigEndian;
using image_bytes::mendChecksum;

// The dynamic VHD `child` made a differencing disk of `parent` (another
// dynamic VHD of a disk of the same size), naming it `parentName` by its
// relative locator (W2ru, UTF-16LE, as Windows writes ".\base.vhd") and
// its unicode name: each block equal to the parent's is left out of the
// block table, so that the child holds only what differs; the locator's
// sector goes before the footer; the footers say disk type 4 and the
// header the parent's unique ID.
std::string differencingVhd(std::string child, const std::string& parent, const std::string& parentName) {
    const std::size_t header = static_cast<std::size_t>(bigEndian(child, 16, 8));
    const std::size_t table = static_cast<std::size_t>(bigEndian(child, header + 16, 8));
    const std::size_t entries = static_cast<std::size_t>(bigEndian(child, header + 28, 4));
    const std::size_t blockSize = static_cast<std::size_t>(bigEndian(child, header + 32, 4));
    const std::size_t bitmap = (blockSize / 512 / 8 + 511) / 512 * 512;
    const std::string zeros(blockSize, '\0');
    std::size_t left = 0;
    for (std::size_t block = 0; block < entries; ++block) {
        const std::uint64_t own = bigEndian(child, table + 4 * block, 4);
        const std::uint64_t theirs = bigEndian(parent, table + 4 * block, 4);
        if (own == 0xFFFFFFFF) continue;
        const std::string_view mine = std::string_view(child).substr(own * 512 + bitmap, blockSize);
        const std::string_view base =
            theirs == 0xFFFFFFFF ? std::string_view(zeros) : std::string_view(parent).substr(theirs * 512 + bitmap, blockSize);
        if (mine != base) continue;
        putBigEndian(child, table + 4 * block, 4, 0xFFFFFFFF);
        ++left;
    }
    EXPECT_GT(left, 0u) << "the child leaves blocks to its parent";
    std::string footer = child.substr(child.size() - 512);
    const std::string relative = ".\\" + parentName;
    std::string locator(512, '\0');
    for (std::size_t i = 0; i < relative.size(); ++i) locator[2 * i] = relative[i];
    const std::size_t locatorAt = child.size() - 512;
    child.resize(locatorAt);
    child += locator;
    child += footer;
    for (std::size_t i = 0; i < parentName.size(); ++i) child[header + 64 + 2 * i + 1] = parentName[i];
    child.replace(header + 40, 16, parent.substr(parent.size() - 512 + 68, 16));
    putBigEndian(child, header + 576, 4, 0x57327275);  // "W2ru"
    putBigEndian(child, header + 576 + 4, 4, 1);       // one sector
    putBigEndian(child, header + 576 + 8, 4, 2 * relative.size());
    putBigEndian(child, header + 576 + 16, 8, locatorAt);
    mendChecksum(child, header, 1024, 36);
    for (const std::size_t at : {std::size_t{0}, child.size() - 512}) {
        putBigEndian(child, at + 60, 4, 4);
        mendChecksum(child, at, 512, 64);
    }
    return child;
}

std::uint64_t littleEndian(const std::string& bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = width; i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes.at(at + i));
    return value;
}

void putLittleEndian(std::string& bytes, std::size_t at, std::size_t width, std::uint64_t value) {
    for (std::size_t i = 0; i < width; ++i, value >>= 8) bytes.at(at + i) = static_cast<char>(value & 0xFF);
}

std::string utf16le(const std::string& ascii) {
    std::string units;
    for (const char c : ascii) units += {c, '\0'};
    return units;
}

// GUIDs as VHDX keeps them (the first three fields little-endian).
const std::string vhdxMetadataRegion("\x06\xA2\x7C\x8B\x90\x47\x9A\x4B\xB8\xFE\x57\x5F\x05\x0F\x88\x6E", 16);
const std::string vhdxBatRegion("\x66\x77\xC2\x2D\x23\xF6\x00\x42\x9D\x64\x11\x5E\x9B\xFD\x4A\x08", 16);
const std::string vhdxFileParameters("\x37\x67\xA1\xCA\x36\xFA\x43\x4D\xB3\xB6\x33\xF0\xAA\x44\xE7\x6B", 16);
const std::string vhdxParentLocator("\x2D\x5F\xD3\xA8\x0B\xB3\x4D\x45\xAB\xF7\xD3\xD8\x48\x34\xAB\x0C", 16);
const std::string vhdxLocatorType("\xB7\xEF\x4A\xB0\x9E\xD1\x81\x4A\xB7\x89\x25\xB8\xE9\x44\x59\x13", 16);

// Where a VHDX's region `guid` lies, by its region table at 192 KiB.
std::size_t vhdxRegion(const std::string& vhdx, const std::string& guid) {
    const std::size_t table = 192 * 1024;
    for (std::size_t i = 0; i < littleEndian(vhdx, table + 8, 4); ++i) {
        if (vhdx.compare(table + 16 + 32 * i, 16, guid) == 0)
            return static_cast<std::size_t>(littleEndian(vhdx, table + 16 + 32 * i + 16, 8));
    }
    ADD_FAILURE() << "a VHDX without the region it must have";
    return 0;
}

// The dynamic VHDX `child` (of 1 MiB blocks, so that each block's entry
// follows the one before) made a differencing disk of `parent`, a VHDX of
// a disk of the same size, as Hyper-V makes them: the file parameters'
// HasParent flag set, and a parent locator that names the parent's data
// write GUID (parent_linkage) and the parent relative to the child
// (relative_path, ".\base.vhdx"); each block equal to the parent's made
// not present, so that the parent's is read.
std::string differencingVhdx(std::string child, const std::string& parent, const std::string& parentName) {
    const std::size_t metadata = vhdxRegion(child, vhdxMetadataRegion);
    const std::size_t bat = vhdxRegion(child, vhdxBatRegion), parentBat = vhdxRegion(parent, vhdxBatRegion);
    const std::size_t items = static_cast<std::size_t>(littleEndian(child, metadata + 10, 2));
    std::size_t blockSize = 0;
    for (std::size_t i = 0; i < items; ++i) {
        const std::size_t entry = metadata + 32 + 32 * i;
        if (child.compare(entry, 16, vhdxFileParameters) != 0) continue;
        const std::size_t parameters = metadata + static_cast<std::size_t>(littleEndian(child, entry + 16, 4));
        blockSize = static_cast<std::size_t>(littleEndian(child, parameters, 4));
        putLittleEndian(child, parameters + 4, 4, littleEndian(child, parameters + 4, 4) | 2);
    }
    EXPECT_EQ(blockSize, std::size_t{1} << 20);
    const std::string zeros(blockSize, '\0');
    std::size_t left = 0;
    for (std::size_t block = 0; blockSize != 0 && block < (std::size_t{16} << 20) / blockSize; ++block) {
        const std::uint64_t own = littleEndian(child, bat + 8 * block, 8), theirs = littleEndian(parent, parentBat + 8 * block, 8);
        if ((own & 7) != 6) continue;  // only a block fully present is compared
        const std::string_view mine = std::string_view(child).substr(own >> 20 << 20, blockSize);
        const std::string_view base =
            (theirs & 7) == 6 ? std::string_view(parent).substr(theirs >> 20 << 20, blockSize) : std::string_view(zeros);
        if (mine != base) continue;
        putLittleEndian(child, bat + 8 * block, 8, 0);
        ++left;
    }
    EXPECT_GT(left, 0u) << "the child leaves blocks to its parent";
    // The parent's data write GUID, in its current header (of the two, the
    // one of the greater sequence number), as {xxxxxxxx-xxxx-...}.
    const std::size_t header =
        littleEndian(parent, 64 * 1024 + 8, 8) > littleEndian(parent, 128 * 1024 + 8, 8) ? 64 * 1024 : 128 * 1024;
    const std::size_t guid = header + 32;
    char linkage[40];
    std::snprintf(linkage, sizeof linkage, "{%08llx-%04llx-%04llx-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  static_cast<unsigned long long>(littleEndian(parent, guid, 4)),
                  static_cast<unsigned long long>(littleEndian(parent, guid + 4, 2)),
                  static_cast<unsigned long long>(littleEndian(parent, guid + 6, 2)),
                  static_cast<unsigned char>(parent[guid + 8]), static_cast<unsigned char>(parent[guid + 9]),
                  static_cast<unsigned char>(parent[guid + 10]), static_cast<unsigned char>(parent[guid + 11]),
                  static_cast<unsigned char>(parent[guid + 12]), static_cast<unsigned char>(parent[guid + 13]),
                  static_cast<unsigned char>(parent[guid + 14]), static_cast<unsigned char>(parent[guid + 15]));
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {utf16le("parent_linkage"), utf16le(linkage)}, {utf16le("relative_path"), utf16le(".\\" + parentName)}};
    std::string locator = vhdxLocatorType + std::string(4, '\0');
    putLittleEndian(locator, 18, 2, pairs.size());
    std::string strings;
    const std::size_t stringsAt = locator.size() + 12 * pairs.size();
    for (const auto& [key, value] : pairs) {
        std::string entry(12, '\0');
        putLittleEndian(entry, 0, 4, stringsAt + strings.size());
        strings += key;
        putLittleEndian(entry, 4, 4, stringsAt + strings.size());
        strings += value;
        putLittleEndian(entry, 8, 2, key.size());
        putLittleEndian(entry, 10, 2, value.size());
        locator += entry;
    }
    locator += strings;
    const std::size_t locatorAt = 64 * 1024 + 4096;  // past the items qemu-img writes
    child.replace(metadata + locatorAt, locator.size(), locator);
    std::string entry = vhdxParentLocator + std::string(16, '\0');
    putLittleEndian(entry, 16, 4, locatorAt);
    putLittleEndian(entry, 20, 4, locator.size());
    putLittleEndian(entry, 24, 4, 4);  // IsRequired
    child.replace(metadata + 32 + 32 * items, entry.size(), entry);
    putLittleEndian(child, metadata + 10, 2, items + 1);
    return child;
}

// A sparse VMDK's embedded descriptor with `from` replaced by `to`, its
// text kept NUL-terminated within the space it has.
std::string replacedInDescriptor(std::string vmdk, const std::string& from, const std::string& to) {
    const std::size_t at = vmdk.find(from);
    const std::size_t end = vmdk.find('\0', at);
    EXPECT_NE(at, std::string::npos) << from;
    if (at == std::string::npos || end == std::string::npos) return vmdk;
    std::string text = vmdk.substr(at, end - at);
    text.replace(0, from.size(), to);
    const std::string padded = text + std::string(end - at + 64 - text.size(), '\0');
    EXPECT_EQ(vmdk.substr(end, padded.size() - (end - at)), std::string(padded.size() - (end - at), '\0'))
        << "the descriptor has room";
    vmdk.replace(at, padded.size(), padded);
    return vmdk;
}

// The installation (tree B) and the older tree it grew from (A, without
// WUDFx02000.dll) on one NTFS volume, as raw volumes, and the bases made
// of A and the installation's own images that chains are made of.
struct Chains {
    fixture::TempTree temp;
    fs::path dir;
    std::string failure;
    std::string installation, older;  // the reports on the raw volumes

    Chains() {
        dir = temp.directory("chains");
        fs::permissions(temp.root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
        fixture::NtfsVolume volume;
        if (!volume.mounted()) {
            failure = "no NTFS volume: " + volume.error;
            return;
        }
        fixture::layOutInstallation(volume.mountPoint);
        if (!volume.unmount()) {
            failure = "cannot unmount the volume";
            return;
        }
        fs::copy_file(volume.image, dir / "b.ntfs");
        volume.remount("");
        fs::remove(volume.mountPoint / "Windows/System32/WUDFx02000.dll");
        if (!volume.mounted() || !volume.unmount()) {
            failure = "cannot change the volume: " + volume.error;
            return;
        }
        fs::copy_file(volume.image, dir / "a.ntfs");
        const ProgramRun made = shell(
            "cd \"$1\" && set -e; "
            "qemu-img convert -f raw -O qcow2 a.ntfs base.qcow2; "
            "qemu-img convert -f raw -O vmdk -o subformat=monolithicSparse a.ntfs base.vmdk; "
            "qemu-img convert -f raw -O vmdk -o subformat=monolithicSparse a.ntfs other.vmdk; "
            "qemu-img convert -f raw -O vmdk -o subformat=monolithicFlat a.ntfs flat.vmdk; "
            "qemu-img convert -f raw -O vpc -o subformat=dynamic,force_size=on a.ntfs base.vhd; "
            "qemu-img convert -f raw -O vpc -o subformat=dynamic,force_size=on a.ntfs other.vhd; "
            "qemu-img convert -f raw -O vpc -o subformat=dynamic,force_size=on b.ntfs b.vhd; "
            "qemu-img convert -f raw -O vhdx -o block_size=1M a.ntfs base.vhdx; "
            "qemu-img convert -f raw -O vhdx -o block_size=1M a.ntfs other.vhdx; "
            "qemu-img convert -f raw -O vhdx -o block_size=1M b.ntfs b.vhdx",
            {dir.string()});
        if (made.status != 0) failure = "making the bases failed: " + made.output;
        installation = kestrane((dir / "b.ntfs").string()).output;
        older = kestrane((dir / "a.ntfs").string()).output;
        if (failure.empty()) makeChains();
        if (failure.empty()) makeBrokenChains();
    }

    // The script run in `directory` with the chains' one as $2; false, with
    // `failure` set, when it fails.
    bool run(const fs::path& directory, const std::string& script) {
        const ProgramRun made = shell("cd \"$1\" && set -e; " + script, {directory.string(), dir.string()});
        if (made.status != 0 && failure.empty()) failure = "making " + directory.string() + " failed: " + made.output;
        return made.status == 0;
    }

    // The chains that are read: qcow/, vmdk/, vhd/.
    void makeChains() {
        const fs::path qcow = caseDirectory("qcow");
        run(qcow,
             "cp \"$2/base.qcow2\" base.qcow2; "
             "qemu-img convert -q -f raw -O qcow2 -B base.qcow2 -F qcow2 \"$2/b.ntfs\" beside.qcow2; "
             "mkdir -p up; qemu-img convert -q -f raw -O qcow2 -B ../base.qcow2 -F qcow2 \"$2/b.ntfs\" up/up.qcow2; "
             "qemu-img convert -q -f raw -O qcow2 -B \"$1/base.qcow2\" -F qcow2 \"$2/b.ntfs\" absolute.qcow2; "
             "qemu-img info absolute.qcow2 | grep -q \"backing file: $1/base.qcow2\"; "
             "cp base.qcow2 root.qcow2; mkdir -p sub; "
             "qemu-img create -q -f qcow2 -b ../root.qcow2 -F qcow2 sub/mid.qcow2; "
             "qemu-img convert -q -f raw -O qcow2 -B sub/mid.qcow2 -F qcow2 \"$2/b.ntfs\" nested.qcow2; "
             "qemu-img create -q -f qcow2 -b base.qcow2 -F qcow2 middle.qcow2; "
             "qemu-img convert -q -f raw -O qcow2 -B middle.qcow2 -F qcow2 \"$2/b.ntfs\" three.qcow2; "
             "previous=base.qcow2; for i in $(seq 2 15); do "
             "  qemu-img create -q -f qcow2 -b $previous -F qcow2 link$i.qcow2; previous=link$i.qcow2; done; "
             "qemu-img convert -q -f raw -O qcow2 -B link15.qcow2 -F qcow2 \"$2/b.ntfs\" sixteen.qcow2; "
             "chmod -R a+rX .");
        const fs::path vmdk = caseDirectory("vmdk");
        run(vmdk,
             "cp \"$2/base.vmdk\" \"$2/flat.vmdk\" \"$2/flat-flat.vmdk\" .; "
             "qemu-img convert -q -f raw -O vmdk -B base.vmdk -F vmdk \"$2/b.ntfs\" win-000001.vmdk; "
             "grep -aq 'parentFileNameHint=\"base.vmdk\"' win-000001.vmdk; "
             "qemu-img convert -q -f raw -O vmdk -B flat.vmdk -F vmdk \"$2/b.ntfs\" overflat.vmdk; "
             "qemu-img convert -q -f raw -O vmdk -o subformat=twoGbMaxExtentSparse -B flat.vmdk -F vmdk "
             "  \"$2/b.ntfs\" split.vmdk; "
             "test -f split-s001.vmdk; ! grep -aq 'parentFileNameHint' split-s001.vmdk; "
             "chmod -R a+rX .");
        const fs::path vhd = caseDirectory("vhd");
        fs::copy_file(dir / "base.vhd", vhd / "base.vhd");
        std::ofstream(vhd / "child.vhd", std::ios::binary)
            << differencingVhd(readFile(dir / "b.vhd"), readFile(dir / "base.vhd"), "base.vhd");
        fs::permissions(vhd / "child.vhd", fs::perms::others_read, fs::perm_options::add);
        fs::copy_file(dir / "base.vhdx", vhd / "base.vhdx");
        std::ofstream(vhd / "child.avhdx", std::ios::binary)
            << differencingVhdx(readFile(dir / "b.vhdx"), readFile(dir / "base.vhdx"), "base.vhdx");
        fs::permissions(vhd / "child.avhdx", fs::perms::others_read, fs::perm_options::add);
    }

    // The chains that are broken: broken-qcow/, broken-vmdk/, broken-vhd/.
    void makeBrokenChains() {
        const fs::path qcow = caseDirectory("broken-qcow");
        run(qcow,
             "cp \"$2/base.qcow2\" base.qcow2; mkfifo fifo.qcow2; ln -s base.qcow2 link.qcow2; "
             "for parent in missing link fifo; do "
             "  qemu-img convert -q -f raw -O qcow2 -B base.qcow2 -F qcow2 \"$2/b.ntfs\" $parent.qcow2.top; "
             "  qemu-img rebase -q -u -f qcow2 -b $parent.qcow2 -F qcow2 $parent.qcow2.top; done; "
             "qemu-img convert -q -f raw -O qcow2 -B base.qcow2 -F qcow2 \"$2/b.ntfs\" self.qcow2; "
             "qemu-img rebase -q -u -f qcow2 -b self.qcow2 -F qcow2 self.qcow2; "
             "qemu-img create -q -f qcow2 -b base.qcow2 -F qcow2 y.qcow2; "
             "qemu-img convert -q -f raw -O qcow2 -B y.qcow2 -F qcow2 \"$2/b.ntfs\" x.qcow2; "
             "qemu-img rebase -q -u -f qcow2 -b x.qcow2 -F qcow2 y.qcow2; "
             "previous=base.qcow2; for i in $(seq 2 16); do "
             "  qemu-img create -q -f qcow2 -b $previous -F qcow2 link$i.qcow2; previous=link$i.qcow2; done; "
             "qemu-img convert -q -f raw -O qcow2 -B link16.qcow2 -F qcow2 \"$2/b.ntfs\" seventeen.qcow2");
        const fs::path vmdk = caseDirectory("broken-vmdk");
        run(vmdk,
             "cp \"$2/base.vmdk\" base.vmdk; cp \"$2/other.vmdk\" swapped.vmdk; mkfifo fifo.vmdk; "
             "ln -s base.vmdk link.vmdk; "
             "qemu-img convert -q -f raw -O vmdk -B base.vmdk -F vmdk \"$2/b.ntfs\" delta.vmdk; "
             "test \"$(grep -a '^CID=' base.vmdk)\" != \"$(grep -a '^CID=' swapped.vmdk)\"");
        const std::string delta = readFile(vmdk / "delta.vmdk");
        const std::string hint = "parentFileNameHint=\"base.vmdk\"";
        for (const char* parent : {"missing.vmdk", "swapped.vmdk", "fifo.vmdk", "link.vmdk", "self.vmdk"}) {
            std::ofstream(vmdk / (std::string(parent) + ".top"), std::ios::binary)
                << replacedInDescriptor(delta, hint, "parentFileNameHint=\"" + std::string(parent) + "\"");
        }
        fs::rename(vmdk / "self.vmdk.top", vmdk / "self.vmdk");
        const fs::path vhd = caseDirectory("broken-vhd");
        run(vhd, "mkfifo fifo.vhd; ln -s \"$2/base.vhd\" link.vhd; cp \"$2/other.vhd\" swapped.vhd");
        const std::string child = readFile(dir / "b.vhd"), base = readFile(dir / "base.vhd");
        for (const char* parent : {"missing.vhd", "swapped.vhd", "fifo.vhd", "link.vhd", "self.vhd"})
            std::ofstream(vhd / (std::string(parent) + ".top"), std::ios::binary) << differencingVhd(child, base, parent);
        fs::rename(vhd / "self.vhd.top", vhd / "self.vhd");
        run(vhd, "cp \"$2/other.vhdx\" swapped.vhdx; ln -s \"$2/base.vhdx\" link.vhdx");
        const std::string childx = readFile(dir / "b.vhdx"), basex = readFile(dir / "base.vhdx");
        for (const char* parent : {"missing.vhdx", "swapped.vhdx", "link.vhdx", "self.vhdx"})
            std::ofstream(vhd / (std::string(parent) + ".top"), std::ios::binary) << differencingVhdx(childx, basex, parent);
        fs::rename(vhd / "self.vhdx.top", vhd / "self.vhdx");
    }

    // A directory of its own for a case, readable by any user.
    fs::path caseDirectory(const std::string& name) const {
        const fs::path path = dir / name;
        fs::create_directories(path);
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        return path;
    }
};

class ImageChains : public testing::Test {
protected:
    static inline std::unique_ptr<Chains> chains;
    static void SetUpTestSuite() { chains = std::make_unique<Chains>(); }
    static void TearDownTestSuite() { chains.reset(); }
    void SetUp() override {
        if (!chains->failure.empty()) SKIP_OR_FAIL_UNDER_CI(chains->failure);
    }
};

// The fixture itself: the installation's report is the one its tree gives,
// and the older tree's another, so a chain read without its parent, or as
// its base alone, cannot pass for the installation.
TEST_F(ImageChains, TheTwoTreesReportApart) {
    EXPECT_EQ(chains->installation, fixture::installationReport);
    EXPECT_NE(chains->older, chains->installation);
    EXPECT_NE(chains->older, notRead);
}

// The chains read, each to its base, as their children name their parents:
// beside them, up a directory, by an absolute path, through three and
// through the most links the reader follows, a parent's own parent named
// relative to the parent's directory; a VMDK delta over a sparse base, and
// a sparse one and one of split extents over a descriptor with its flat
// extent; a differencing VHD and VHDX.
// Each as root and as another user.
TEST_F(ImageChains, AChainIsReadToItsBase) {
    const fs::path qcow = chains->dir / "qcow", vmdk = chains->dir / "vmdk", vhd = chains->dir / "vhd";
    std::vector<std::string> asNobody;
    if (::geteuid() == 0) {
        const std::string setpriv = fixture::findTool("setpriv");
        if (setpriv.empty()) SKIP_OR_FAIL_UNDER_CI("setpriv (Debian package util-linux) runs the program as nobody");
        asNobody = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    for (const fs::path& disk : {qcow / "beside.qcow2", qcow / "up/up.qcow2", qcow / "absolute.qcow2",
                                 qcow / "three.qcow2", qcow / "nested.qcow2", qcow / "sixteen.qcow2", vmdk / "win-000001.vmdk",
                                 vmdk / "overflat.vmdk", vmdk / "split.vmdk", vhd / "child.vhd", vhd / "child.avhdx"}) {
        for (const auto& prefix : {std::vector<std::string>{}, asNobody}) {
            const ProgramRun run = kestrane(disk.string(), prefix);
            EXPECT_EQ(run.status, 0) << disk;
            EXPECT_EQ(run.output, chains->installation) << disk << (prefix.empty() ? "" : " as nobody");
        }
    }
}

// The broken chains: the parent missing, a link to it or a FIFO in its
// place, another disk of the same tree in its place (a VMDK's CID and a
// VHD's unique ID not those its child names), a disk its own parent, two
// each other's, and one link more than the reader follows.
TEST_F(ImageChains, ABrokenChainIsNotRead) {
    const fs::path qcow = chains->dir / "broken-qcow", vmdk = chains->dir / "broken-vmdk",
                   vhd = chains->dir / "broken-vhd";
    const fs::path disks[] = {
        qcow / "missing.qcow2.top", qcow / "link.qcow2.top", qcow / "fifo.qcow2.top", qcow / "self.qcow2",
        qcow / "x.qcow2",           qcow / "seventeen.qcow2", vmdk / "missing.vmdk.top", vmdk / "swapped.vmdk.top",
        vmdk / "fifo.vmdk.top",     vmdk / "link.vmdk.top",  vmdk / "self.vmdk",        vhd / "missing.vhd.top",
        vhd / "swapped.vhd.top",    vhd / "fifo.vhd.top",    vhd / "link.vhd.top",      vhd / "self.vhd",
        vhd / "missing.vhdx.top",   vhd / "swapped.vhdx.top", vhd / "link.vhdx.top",    vhd / "self.vhdx",
    };
    for (const fs::path& disk : disks) {
        const ProgramRun run = kestrane(disk.string());
        EXPECT_FALSE(run.timedOut) << disk;
        EXPECT_EQ(run.status, 0) << disk;
        EXPECT_EQ(run.output, notRead) << disk;
    }
}

// What the reader finds for a chain before its sandbox, which the sandbox
// then grants one file at a time, and why a broken one is not read: the
// parents, each by the name its child gives it, and for a VMDK the extents
// of each link; none for a disk that names no parent.
struct Found {
    bool checked = false, opened = false;
    std::vector<std::string> names;
    std::string why;
};

Found findAndOpen(const fs::path& disk) {
    Found found;
    const int cwd = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int fd = ::open(disk.c_str(), O_RDONLY | O_CLOEXEC);
    if (cwd < 0 || fd < 0 || ::chdir(disk.parent_path().c_str()) != 0) {
        found.why = "cannot open " + disk.string();
        return found;
    }
    const winsvc::ContainerKind kind = winsvc::detectContainer(fd, fs::file_size(disk));
    std::vector<winsvc::NamedFile> named;
    found.checked = winsvc::findNamedFiles(kind, fd, disk.filename().string(), named, found.why);
    for (const winsvc::NamedFile& file : named) found.names.push_back(file.name);
    if (found.checked) {
        winsvc::Container container;
        found.opened = winsvc::openContainer(kind, fd, named, container, found.why);
        if (found.opened) winsvc::closeContainer(container);
    }
    for (const winsvc::NamedFile& file : named) ::close(file.fd);
    ::close(fd);
    if (::fchdir(cwd) != 0) found.why += " (and the test's directory is lost)";
    ::close(cwd);
    return found;
}

// Our own checks of
// a parent's ID and CID are met first: the libraries refuse such a parent
// too, but only the reason told here says which link is wrong.
TEST_F(ImageChains, TheReaderFindsEachLinksFilesAndSaysWhyABrokenChainIsNotRead) {
    const fs::path& d = chains->dir;
    const std::string absoluteBase = (d / "qcow/base.qcow2").string();
    std::vector<std::string> sixteen;
    for (int i = 15; i >= 2; --i) sixteen.push_back("link" + std::to_string(i) + ".qcow2");
    sixteen.push_back("base.qcow2");
    const struct {
        fs::path disk;
        std::vector<std::string> names;  // found, in the chain's order
        std::string why;                 // empty for a chain that is read
    } cases[] = {
        {d / "qcow/beside.qcow2", {"base.qcow2"}, ""},
        {d / "qcow/up/up.qcow2", {"../base.qcow2"}, ""},
        {d / "qcow/absolute.qcow2", {absoluteBase}, ""},
        {d / "qcow/three.qcow2", {"middle.qcow2", "base.qcow2"}, ""},
        {d / "qcow/nested.qcow2", {"sub/mid.qcow2", "../root.qcow2"}, ""},
        {d / "qcow/sixteen.qcow2", sixteen, ""},
        {d / "qcow/base.qcow2", {}, ""},
        {d / "vmdk/win-000001.vmdk", {"base.vmdk"}, ""},
        {d / "vmdk/overflat.vmdk", {"flat.vmdk", "flat-flat.vmdk"}, ""},
        {d / "vmdk/flat.vmdk", {"flat-flat.vmdk"}, ""},
        {d / "vmdk/split.vmdk", {"split-s001.vmdk", "flat.vmdk", "flat-flat.vmdk"}, ""},
        {d / "vhd/child.vhd", {"./base.vhd"}, ""},
        {d / "vhd/child.avhdx", {"./base.vhdx"}, ""},
        {d / "broken-qcow/missing.qcow2.top", {}, "its parent missing.qcow2 is not a regular file"},
        {d / "broken-qcow/link.qcow2.top", {}, "its parent link.qcow2 is not a regular file"},
        {d / "broken-qcow/fifo.qcow2.top", {}, "its parent fifo.qcow2 is not a regular file"},
        {d / "broken-qcow/self.qcow2", {}, "a chain that holds self.qcow2 twice"},
        {d / "broken-qcow/x.qcow2", {}, "a chain that holds x.qcow2 twice"},
        {d / "broken-qcow/seventeen.qcow2", {}, "a chain of more than 16 disks"},
        {d / "broken-vmdk/swapped.vmdk.top", {"swapped.vmdk"}, "its parent swapped.vmdk is not the disk its parentCID names"},
        {d / "broken-vmdk/link.vmdk.top", {}, "its parent link.vmdk is not a regular file"},
        {d / "broken-vmdk/self.vmdk", {}, "a chain that holds self.vmdk twice"},
        {d / "broken-vhd/swapped.vhd.top", {"./swapped.vhd"}, "its parent ./swapped.vhd is not the disk its identifier names"},
        {d / "broken-vhd/fifo.vhd.top", {}, "its parent ./fifo.vhd is not a regular file"},
        {d / "broken-vhd/self.vhd", {}, "a chain that holds ./self.vhd twice"},
        {d / "broken-vhd/swapped.vhdx.top", {"./swapped.vhdx"}, "its parent ./swapped.vhdx is not the disk its identifier names"},
        {d / "broken-vhd/link.vhdx.top", {}, "its parent ./link.vhdx is not a regular file"},
        {d / "broken-vhd/self.vhdx", {}, "a chain that holds ./self.vhdx twice"},
    };
    for (const auto& c : cases) {
        const Found found = findAndOpen(c.disk);
        EXPECT_EQ(found.names, c.names) << c.disk;
        EXPECT_EQ(found.checked && found.opened, c.why.empty()) << c.disk << ": " << found.why;
        if (!c.why.empty()) {
            EXPECT_EQ(found.why, c.why) << c.disk;
        }
    }
}

}  // namespace

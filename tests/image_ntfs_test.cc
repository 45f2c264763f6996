// NTFS volumes as Windows formats and fills them, made by mkntfs and
// ntfs-3g (images/make-ntfs-volumes.sh): every cluster size from 512 bytes
// to 2 MiB, so that index blocks are smaller and larger than a cluster;
// 4 KiB sectors; a System32 of 2,000 entries, whose index spans many index
// blocks; short names, hard links, alternate streams, an attribute list;
// and Wdf01000.sys stored compressed by LZNT1, sparse, or packed by
// Windows' overlay filter with each of its algorithms. The judge is ntfs-3g:
// the program's report on each volume is byte for byte its report on the
// tree ntfs-3g reads from it mounted, run as root and as nobody; in-process,
// the reader's listing is ntfs-3g's, and the driver reads as its original
// at every offset. The volumes are made once, for the whole program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fixture_tree.h"
#include "ntfs_volume.h"
#include "pe_layout.h"
#include "run_program.h"
#include "test_rules.h"
#include "windows_installation.h"
#include "imagereader/imagetree.h"
#include "winsvc/textcodec.h"

namespace {

namespace fs = std::filesystem;
using fixture::ProgramLaunch;
using fixture::ProgramRun;
using fixture::runProgram;

struct Volume {
    const char* name;
    unsigned cluster, sector;
    const char* form;  // how Wdf01000.sys is stored (make-ntfs-volumes.sh)
};

// Each cluster size once, each way of storing the driver at least once.
const Volume volumes[] = {
    {"c512", 512, 512, "lznt1"},          {"c1k", 1024, 512, "sparse"},
    {"c2k", 2048, 512, "lznt1"},          {"c4k", 4096, 512, "xpress4k"},
    {"c8k", 8192, 512, "xpress8k"},       {"c16k", 16384, 512, "xpress16k"},
    {"c32k", 32768, 512, "lzx"},          {"c64k", 65536, 512, "sparse"},
    {"c2m", 2097152, 512, "lzx"},         {"s4k", 4096, 4096, "lznt1"},
    {"c4k-plain", 4096, 512, "plain"},
};

constexpr std::uint32_t largestChunk = 32768;  // LZX's

// Wdf01000.sys with its version resource 400 KiB into the file, in a chunk
// well past the first of any algorithm: before it, text that packs, random
// bytes that do not (chunks stored as they are), and zeros, which a sparse
// file leaves unallocated even with 64 KiB clusters.
std::vector<unsigned char> spreadDriver() {
    pe_layout::Bytes driver = pe_layout::load("typical-pe32plus.dll");
    const pe_layout::Layout layout = pe_layout::layoutOf(driver);
    const std::uint32_t raw = pe_layout::get32(driver, layout.resourceSection + 20);
    constexpr std::uint32_t text = 15 * 4096, noise = 10 * 4096, zeros = 73 * 4096;
    pe_layout::shiftResourceRawData(driver, layout, text + noise + zeros);
    const std::string line = "the text of a driver, which packs well; ";
    for (std::uint32_t i = 0; i < text; ++i) driver[raw + i] = static_cast<unsigned char>(line[i % line.size()]);
    std::mt19937 random(7);
    for (std::uint32_t i = 0; i < noise; ++i) driver[raw + text + i] = static_cast<unsigned char>(random());
    return driver;
}

struct VolumeSet {
    fixture::TempTree temp;
    fs::path tree, out, program;
    std::vector<unsigned char> driver;
    std::string failure;

    VolumeSet() {
        // Readable by anyone, for the runs as nobody.
        fs::permissions(temp.root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
        tree = temp.directory("tree");
        out = temp.directory("volumes");
        program = temp.directory("bin") / "kestrane";
        fs::copy_file(KESTRANE_PROGRAM, program);
        fixture::layOutInstallation(tree);
        const fs::path system = tree / "Windows/System32";
        for (int i = 0; i < 2000; ++i) std::ofstream(system / ("file" + std::to_string(10000 + i) + ".dll"));
        driver = spreadDriver();
        std::ofstream(system / "drivers/Wdf01000.sys", std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(driver.data()), static_cast<std::streamsize>(driver.size()));
        const std::string missing = fixture::ntfsVolumeMissing();
        if (!missing.empty()) {
            failure = "missing: " + missing;
            return;
        }
        std::vector<std::string> command = {"bash", MAKE_NTFS_VOLUMES, tree.string(), out.string()};
        for (const Volume& v : volumes)
            command.push_back(std::string(v.name) + ":" + std::to_string(v.cluster) + ":" + std::to_string(v.sector) +
                              ":" + v.form);
        const ProgramRun run = runProgram(ProgramLaunch{command, {}, "", 600000, false, false});
        if (run.status != 0) failure = "make-ntfs-volumes.sh failed: " + run.output;
    }
    fs::path image(const Volume& v) const { return out / (std::string(v.name) + ".ntfs"); }
    fs::path judge(const Volume& v) const { return out / (std::string(v.name) + ".tree") / "Windows"; }
};

// Made once for the program's suites and removed as the program ends, so
// that no run leaves its volumes behind in the temporary directory.
std::unique_ptr<VolumeSet> set;

class NtfsVolumes : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!set) set = std::make_unique<VolumeSet>();
    }
    void SetUp() override {
        if (!set->failure.empty()) SKIP_OR_FAIL_UNDER_CI(set->failure);
    }
};

ProgramRun kestrane(const std::string& windir, const std::vector<std::string>& before = {}) {
    std::vector<std::string> command = before;
    command.push_back(set->program.string());
    return runProgram(ProgramLaunch{command, {{"windir", windir}, {"WINDIR", std::nullopt}}, set->temp.root.string(),
                                    60000 * std::max(1, std::atoi(std::getenv("KESTRANE_TIME_SCALE") != nullptr
                                                                      ? std::getenv("KESTRANE_TIME_SCALE")
                                                                      : "1"))});
}

TEST_F(NtfsVolumes, ReportOnEachVolumeIsTheReportOnWhatNtfs3gReadsFromIt) {
    std::vector<std::string> asNobody;
    if (::geteuid() == 0) {
        const std::string setpriv = fixture::findTool("setpriv");
        if (setpriv.empty()) SKIP_OR_FAIL_UNDER_CI("setpriv (Debian package util-linux) runs the program as nobody");
        asNobody = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    for (const Volume& v : volumes) {
        SCOPED_TRACE(v.name);
        const ProgramRun expected = kestrane(set->judge(v).string());
        ASSERT_EQ(expected.status, 0);
        // The judge's report holds every line, the driver's among them.
        EXPECT_NE(expected.output.find("\tWdf01000.sys - version: 1.15.123.45\n"), std::string::npos);
        EXPECT_NE(expected.output.find("\tWUDFX02001.DLL, Version : 2.01\n"), std::string::npos);
        for (const auto& before : {std::vector<std::string>{}, asNobody}) {
            const ProgramRun run = kestrane(set->image(v).string(), before);
            EXPECT_EQ(run.status, 0) << (before.empty() ? "as root" : "as nobody");
            EXPECT_EQ(run.output, expected.output) << (before.empty() ? "as root" : "as nobody");
        }
    }
}

// --- In-process, as the reader reads ------------------------------------------

struct OpenVolume {
    int fd = -1;
    winsvc::ImageTree tree;
    bool opened = false;
    std::string why;
    explicit OpenVolume(const fs::path& image) {
        fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
        const winsvc::ContainerKind kind = winsvc::imageKind(fd);
        winsvc::loadImageLibraries(kind);
        opened = fd >= 0 && winsvc::openImageTree(fd, {}, kind, tree, why);
    }
    ~OpenVolume() {
        winsvc::closeImageTree(tree);
        if (fd >= 0) ::close(fd);
    }
    // The node at `path` (components from the volume's root), or false.
    bool walk(const std::vector<std::u16string>& path, winsvc::ImageNode& node) {
        if (!winsvc::volumeRoot(tree, 1, node)) return false;
        for (const std::u16string& name : path) {
            winsvc::ImageNode child;
            const winsvc::OpenResult result = winsvc::childNode(tree, node, name, child);
            winsvc::releaseNode(tree, node);
            if (result != winsvc::OpenResult::opened) return false;
            node = std::move(child);
        }
        return true;
    }
    std::vector<std::string> list(const winsvc::ImageNode& directory, std::u16string_view prefix = {}) {
        std::vector<std::string> names;
        const bool read = winsvc::listNode(tree, directory, 0, prefix, [&](std::size_t, std::u16string_view name, bool) {
            names.push_back(winsvc::toBytes(name));
            return true;
        });
        EXPECT_TRUE(read);
        std::sort(names.begin(), names.end());
        return names;
    }
};

std::vector<std::string> namesIn(const fs::path& directory, const std::string& prefix = "") {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        const std::string name = entry.path().filename().string();
        std::string upper = name.substr(0, prefix.size());
        std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
        if (upper == prefix) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(NtfsVolumes, ListingHoldsEachNameOfTheIndexOnceAndNoShortName) {
    for (const Volume& v : volumes) {
        SCOPED_TRACE(v.name);
        OpenVolume open(set->image(v));
        ASSERT_TRUE(open.opened) << open.why;
        winsvc::ImageNode system, drivers;
        ASSERT_TRUE(open.walk({u"Windows", u"System32"}, system));
        EXPECT_EQ(open.list(system), namesIn(set->judge(v) / "System32"));
        // A prefix keeps those that begin with it without regard to case.
        EXPECT_EQ(open.list(system, u"wudfx"), namesIn(set->judge(v) / "System32", "WUDFX"));
        // The driver's 41 names, one file.
        ASSERT_TRUE(open.walk({u"Windows", u"System32", u"drivers"}, drivers));
        const std::vector<std::string> names = open.list(drivers);
        EXPECT_EQ(names, namesIn(set->judge(v) / "System32/drivers"));
        EXPECT_EQ(names.size(), 41u);
        // Short names are no entries, neither listed nor found.
        winsvc::ImageNode found;
        EXPECT_FALSE(open.walk({u"Windows", u"SYSTEM~1"}, found));
        EXPECT_FALSE(open.walk({u"Windows", u"System32", u"WUDFX0~1.DLL"}, found));
        // Names found without regard to case, and the one spelled so first.
        EXPECT_TRUE(open.walk({u"WINDOWS", u"system32", u"DRIVERS", u"wdf01000.SYS"}, found));
        winsvc::releaseNode(open.tree, found);
        winsvc::releaseNode(open.tree, system);
        winsvc::releaseNode(open.tree, drivers);
    }
}

TEST_F(NtfsVolumes, DriverReadsAsItsOriginalAtEveryOffset) {
    const std::vector<unsigned char>& original = set->driver;
    // Reads that start and end on each side of every chunk and compression
    // unit boundary, one that spans several, and the file whole.
    std::vector<std::pair<std::uint64_t, std::size_t>> reads = {{0, original.size()}, {1, 3 * largestChunk}};
    for (std::uint64_t boundary = 4096; boundary < original.size(); boundary += 4096) {
        reads.emplace_back(boundary - 1, 2);
        reads.emplace_back(boundary - 100, 7000);
        reads.emplace_back(boundary + 17, 300);
    }
    reads.emplace_back(original.size() - 5, 100);  // past the end: cut short
    for (const Volume& v : volumes) {
        SCOPED_TRACE(v.name);
        OpenVolume open(set->image(v));
        ASSERT_TRUE(open.opened) << open.why;
        winsvc::ImageNode driver;
        ASSERT_TRUE(open.walk({u"Windows", u"System32", u"drivers", u"Wdf01000.sys"}, driver));
        ASSERT_EQ(driver.size, original.size());
        std::vector<unsigned char> buffer;
        unsigned wrong = 0;
        for (const auto& [offset, length] : reads) {
            buffer.assign(length, 0xEE);
            const std::size_t expected = static_cast<std::size_t>(std::min<std::uint64_t>(length, original.size() - offset));
            std::size_t done = 0;
            while (done < expected) {
                const long long n = winsvc::readNode(open.tree, driver, offset + done, buffer.data() + done, length - done);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            if (done != expected ||
                !std::equal(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(expected),
                            original.begin() + static_cast<std::ptrdiff_t>(offset)))
                ++wrong;
        }
        EXPECT_EQ(wrong, 0u) << "of " << reads.size() << " reads";
        winsvc::releaseNode(open.tree, driver);
    }
}

}  // namespace

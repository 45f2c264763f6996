// The image reader's disk and tree, in-process: readContainer's block cache
// over a raw disk of known bytes, and the tree over an NTFS volume that
// mkntfs and ntfs-3g made and a WIM that wimlib-imagex made, read by the
// libraries loaded here as the reader loads them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixture_tree.h"
#include "ntfs_volume.h"
#include "run_program.h"
#include "test_rules.h"
#include "imagereader/imagecontainer.h"
#include "imagereader/imagetree.h"

namespace {

namespace fs = std::filesystem;

// The byte at `offset` of the test disk: one that differs between blocks
// and within them, so that a byte copied from the wrong place shows.
unsigned char diskByte(std::uint64_t offset) {
    const std::uint64_t mixed = (offset ^ (offset >> 16) * 0x9E3779B1u) * 0x85EBCA77u;
    return static_cast<unsigned char>(mixed >> 24);
}

// The reads the container passed on to the disk below the cache.
int diskReads = 0;
long long (*rawRead)(const winsvc::Container&, std::uint64_t, void*, std::size_t) = nullptr;

long long countedRead(const winsvc::Container& container, std::uint64_t offset, void* buffer, std::size_t length) {
    ++diskReads;
    return rawRead(container, offset, buffer, length);
}

// A raw disk of 5 MiB and 123 bytes in a memory file, opened as a
// container whose reads below the cache are counted.
struct RawDisk {
    int fd = -1;
    winsvc::Container container;
    std::uint64_t size = (std::uint64_t{5} << 20) + 123;

    RawDisk() {
        fd = ::memfd_create("disk", MFD_CLOEXEC);
        std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = diskByte(i);
        if (fd < 0 || ::pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) return;
        std::string why;
        if (!winsvc::openContainer(winsvc::ContainerKind::raw, fd, {}, container, why)) return;
        rawRead = container.read;
        container.read = countedRead;
    }
    ~RawDisk() {
        winsvc::closeContainer(container);
        if (fd >= 0) ::close(fd);
    }
    RawDisk(const RawDisk&) = delete;
    RawDisk& operator=(const RawDisk&) = delete;

    // Whether a read of `length` at `offset` gives `expected` bytes, each the disk's.
    testing::AssertionResult reads(std::uint64_t offset, std::size_t length, long long expected) {
        std::vector<unsigned char> buffer(length + 16, 0xA5);
        const long long n = winsvc::readContainer(container, offset, buffer.data(), length);
        if (n != expected) return testing::AssertionFailure() << "read " << n << " bytes, not " << expected;
        for (long long i = 0; i < n; ++i) {
            const std::uint64_t at = offset + static_cast<std::uint64_t>(i);
            if (buffer[static_cast<std::size_t>(i)] != diskByte(at))
                return testing::AssertionFailure() << "the byte at " << at << " is wrong";
        }
        for (std::size_t i = n > 0 ? static_cast<std::size_t>(n) : 0; i < buffer.size(); ++i) {
            if (buffer[i] != 0xA5) return testing::AssertionFailure() << "written past the count, at " << i;
        }
        return testing::AssertionSuccess();
    }
};

constexpr std::uint64_t block = 64 * 1024;

TEST(ImageContainer, ReadsGiveTheDisksBytesAcrossBlocksAndSetsAndStopAtItsEnd) {
    RawDisk disk;
    ASSERT_EQ(disk.container.size, disk.size);
    const struct {
        const char* what;
        std::uint64_t offset;
        std::size_t length;
        long long count;
    } cases[] = {
        {"within a block", 100, 200, 200},
        {"to a block's last byte", block - 50, 50, 50},
        {"across a block's end", block - 10, 20, 20},
        {"across a set's end, the last of 16 sets", 16 * block - 7, 300, 300},
        {"over several blocks", 3 * block - 1, 2 * block + 2, static_cast<long long>(2 * block + 2)},
        {"more than the cache holds", 0, static_cast<std::size_t>(5 * block * 16), static_cast<long long>(5 * block * 16)},
        {"the last block, short", disk.size - 123, 123, 123},
        {"across the disk's end", disk.size - 5, 100, 5},
        {"at the disk's end", disk.size, 10, 0},
        {"past the disk's end", disk.size + 4096, 10, 0},
        {"near the largest offset", ~std::uint64_t{0} - 4, 10, 0},
    };
    // Each twice: read from the disk, then from the cache.
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) EXPECT_TRUE(disk.reads(c.offset, c.length, c.count)) << c.what << ", round " << round;
    }
}

TEST(ImageContainer, ASetKeepsItsFourMostRecentBlocks) {
    RawDisk disk;
    ASSERT_EQ(disk.container.size, disk.size);
    // Blocks 1, 17, 33, 49 and 65 share a set of four.
    const auto inSet = [](int i) { return (1 + 16 * static_cast<std::uint64_t>(i)) * block + 5; };
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(disk.reads(inSet(i), 10, 10));
    diskReads = 0;
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(disk.reads(inSet(i), 10, 10));
    EXPECT_EQ(diskReads, 0) << "the four are held";
    ASSERT_TRUE(disk.reads(inSet(0), 10, 10));  // now the most recent of them
    ASSERT_TRUE(disk.reads(inSet(4), 10, 10));  // takes the place of the least recent, block 17
    EXPECT_EQ(diskReads, 1);
    diskReads = 0;
    for (const int i : {0, 2, 3, 4}) EXPECT_TRUE(disk.reads(inSet(i), 10, 10)) << i;
    EXPECT_EQ(diskReads, 0) << "block 17 alone was put out";
    EXPECT_TRUE(disk.reads(inSet(1), 10, 10));
    EXPECT_EQ(diskReads, 1);
}

// --- The tree ----------------------------------------------------------------

// The files laid out in the images below.
const std::string driver(5000, 'D');
const std::string library = "a user-mode library\n";

void layOut(const fs::path& root) {
    fs::create_directories(root / "Windows/System32/drivers");
    std::ofstream(root / "Windows/System32/drivers/Wdf01000.sys", std::ios::binary) << driver;
    std::ofstream(root / "Windows/System32/WUDFx02000.dll", std::ios::binary) << library;
    for (int i = 0; i < 60; ++i) std::ofstream(root / "Windows/System32" / ("file" + std::to_string(100 + i) + ".dll"));
}

struct OpenTree {
    winsvc::ImageTree tree;
    int fd = -1;
    bool opened = false;
    std::string why;
    OpenTree(const fs::path& image, winsvc::ContainerKind kind) {
        fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
        winsvc::loadImageLibraries(kind);
        opened = fd >= 0 && winsvc::openImageTree(fd, {}, kind, tree, why);
    }
    ~OpenTree() {
        winsvc::closeImageTree(tree);
        if (fd >= 0) ::close(fd);
    }
    OpenTree(const OpenTree&) = delete;
    OpenTree& operator=(const OpenTree&) = delete;
};

// The node at `path` (units between slashes) of volume 1, or an empty one.
winsvc::ImageNode nodeAt(winsvc::ImageTree& tree, const std::vector<std::u16string>& path) {
    winsvc::ImageNode node;
    if (!winsvc::volumeRoot(tree, 1, node)) return {};
    for (const std::u16string& name : path) {
        winsvc::ImageNode child;
        const winsvc::OpenResult found = winsvc::childNode(tree, node, name, child);
        winsvc::releaseNode(tree, node);
        if (found != winsvc::OpenResult::opened) return {};
        node = std::move(child);
    }
    return node;
}

std::string contentsOf(winsvc::ImageTree& tree, winsvc::ImageNode& file) {
    std::string bytes(static_cast<std::size_t>(file.size), '\0');
    const long long n = winsvc::readNode(tree, file, 0, bytes.data(), bytes.size());
    return n < 0 ? "<unreadable>" : bytes.substr(0, static_cast<std::size_t>(n));
}

// What both forms of tree answer alike: the volumes, names found without
// regard to case, a listing taken up where it stopped, files read whole.
void expectTreeAnswers(winsvc::ImageTree& tree) {
    const std::vector<unsigned> numbers = winsvc::volumeNumbers(tree);
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers[0], 1u);
    winsvc::ImageNode none;
    EXPECT_FALSE(winsvc::volumeRoot(tree, numbers.back() + 1, none));

    winsvc::ImageNode system = nodeAt(tree, {u"WINDOWS", u"system32"});
    ASSERT_TRUE(system.directory);
    winsvc::ImageNode missing;
    EXPECT_EQ(winsvc::childNode(tree, system, u"NoSuchFile.dll", missing), winsvc::OpenResult::missing);

    std::vector<std::u16string> names;
    std::size_t next = 0;
    ASSERT_TRUE(winsvc::listNode(tree, system, 0, u"", [&](std::size_t index, std::u16string_view name, bool) {
        names.emplace_back(name);
        next = index + 1;
        return names.size() < 10;
    }));
    ASSERT_EQ(names.size(), 10u);
    ASSERT_TRUE(winsvc::listNode(tree, system, next, u"", [&](std::size_t, std::u16string_view name, bool) {
        names.emplace_back(name);
        return true;
    }));
    EXPECT_EQ(names.size(), 62u) << "60 libraries, one more and drivers, each once";
    EXPECT_EQ(std::count(names.begin(), names.end(), u"drivers"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), u"WUDFx02000.dll"), 1);

    winsvc::ImageNode wudf;
    ASSERT_EQ(winsvc::childNode(tree, system, u"wudfx02000.DLL", wudf), winsvc::OpenResult::opened);
    EXPECT_FALSE(wudf.directory);
    EXPECT_EQ(contentsOf(tree, wudf), library);
    winsvc::ImageNode sys = nodeAt(tree, {u"Windows", u"System32", u"drivers", u"wdf01000.sys"});
    EXPECT_EQ(sys.size, driver.size());
    EXPECT_EQ(contentsOf(tree, sys), driver);
    char tail[8] = {};
    EXPECT_EQ(winsvc::readNode(tree, sys, driver.size() - 3, tail, sizeof tail), 3);
    EXPECT_EQ(winsvc::readNode(tree, sys, driver.size(), tail, sizeof tail), 0);
    for (winsvc::ImageNode* node : {&system, &wudf, &sys}) winsvc::releaseNode(tree, *node);
}

TEST(ImageTree, AnNtfsVolumeAnswersAsItsFilesAre) {
    fixture::NtfsVolume volume;
    if (!volume.mounted()) SKIP_OR_FAIL_UNDER_CI("no NTFS volume: " + volume.error);
    layOut(volume.mountPoint);
    ASSERT_TRUE(volume.unmount());
    OpenTree open(volume.image, winsvc::ContainerKind::raw);
    ASSERT_TRUE(open.opened) << open.why;
    EXPECT_EQ(winsvc::volumeNumbers(open.tree), std::vector<unsigned>{1});
    expectTreeAnswers(open.tree);
    // The root lists no NTFS metadata files.
    winsvc::ImageNode root;
    ASSERT_TRUE(winsvc::volumeRoot(open.tree, 1, root));
    bool metadata = false;
    ASSERT_TRUE(winsvc::listNode(open.tree, root, 0, u"", [&](std::size_t, std::u16string_view name, bool) {
        metadata = metadata || name.starts_with(u"$");
        return true;
    }));
    EXPECT_FALSE(metadata);
    winsvc::releaseNode(open.tree, root);
}

// A WIM's files are unpacked into the one memory file, each when read: a
// second file read takes the first one's place, and the first, read again,
// is unpacked again. A file larger than the limit is not read.
TEST(ImageTree, AWimUnpacksOneFileAtATimeIntoOneMemoryFile) {
    const std::string wimlib = fixture::findTool("wimlib-imagex");
    if (wimlib.empty()) SKIP_OR_FAIL_UNDER_CI("wimlib-imagex (Debian package wimtools) makes the WIM");
    const fixture::TempTree temp;
    layOut(temp.root / "tree");
    fs::resize_file(temp.file("tree/Windows/Big/large.bin"), winsvc::wimFileLimit);
    fs::resize_file(temp.file("tree/Windows/Big/toolarge.bin"), winsvc::wimFileLimit + 1);
    const fixture::ProgramRun captured = fixture::runProgram(fixture::ProgramLaunch{
        {wimlib, "capture", (temp.root / "tree").string(), (temp.root / "image.wim").string()}, {}, "", 120000});
    ASSERT_EQ(captured.status, 0) << captured.output;

    OpenTree open(temp.root / "image.wim", winsvc::ContainerKind::wim);
    ASSERT_TRUE(open.opened) << open.why;
    expectTreeAnswers(open.tree);
    const auto scratchSize = [&] {
        struct stat info {};
        return ::fstat(open.tree.scratch, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : ~std::uint64_t{0};
    };
    winsvc::ImageNode sys = nodeAt(open.tree, {u"Windows", u"System32", u"drivers", u"Wdf01000.sys"});
    winsvc::ImageNode wudf = nodeAt(open.tree, {u"Windows", u"System32", u"WUDFx02000.dll"});
    winsvc::ImageNode big = nodeAt(open.tree, {u"Windows", u"Big", u"large.bin"});
    winsvc::ImageNode tooBig = nodeAt(open.tree, {u"Windows", u"Big", u"toolarge.bin"});
    const int scratch = open.tree.scratch;
    ASSERT_GE(scratch, 0);
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(contentsOf(open.tree, sys), driver) << round;
        EXPECT_EQ(scratchSize(), driver.size());
        EXPECT_EQ(contentsOf(open.tree, wudf), library) << round;
        EXPECT_EQ(scratchSize(), library.size()) << "the library took the driver's place";
    }
    char last = 'x';
    EXPECT_EQ(winsvc::readNode(open.tree, big, winsvc::wimFileLimit - 1, &last, 1), 1);
    EXPECT_EQ(last, '\0');
    EXPECT_EQ(scratchSize(), winsvc::wimFileLimit);
    EXPECT_EQ(winsvc::readNode(open.tree, tooBig, 0, &last, 1), -1);
    EXPECT_EQ(contentsOf(open.tree, sys), driver) << "read again after the largest";
    EXPECT_EQ(scratchSize(), driver.size());
    EXPECT_EQ(open.tree.scratch, scratch) << "no other memory file";
    for (winsvc::ImageNode* node : {&sys, &wudf, &big, &tooBig}) winsvc::releaseNode(open.tree, *node);
}

}  // namespace

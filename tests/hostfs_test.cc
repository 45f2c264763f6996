// The host file system as a source: what each method answers for each kind
// of entry a directory may hold, as the source contract (dirsource.h) says
// every source must.
#include "winsvc/hostfs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "fixture_tree.h"

namespace {

namespace fs = std::filesystem;
using fixture::TempTree;
using winsvc::DirectoryHandle;
using winsvc::EntryKind;
using winsvc::FileHandle;
using winsvc::OpenResult;

// A directory holding one entry of each kind.
struct KindsTree {
    // The destructor's body runs before members are destroyed, so the handle below is closed while
    // this object still exists.
    TempTree tree;
    DirectoryHandle directory;
    KindsTree() {
        // The read test counts on these exact ten digits: a stamp size of 10, and "456789" from
        // offset 4.
        tree.file("file", "0123456789");
        tree.directory("dir");
        // A relative target resolves from the link's own directory, so this link leads to the
        // entry inside the tree, wherever the tree lies.
        fs::create_symlink("file", tree.root / "link-to-file");
        fs::create_directory_symlink("dir", tree.root / "link-to-dir");
        fs::create_symlink("nowhere", tree.root / "dangling");
        // A link reaches a character device without the privilege that creating a device node
        // takes.
        fs::create_symlink("/dev/null", tree.root / "device");
        ::mkfifo((tree.root / "fifo").c_str(), 0600);
        winsvc::openHostDirectory(tree.root.c_str(), directory);
    }
    ~KindsTree() { winsvc::closeDirectory(directory); }
    // Each object closes its handle when it is destroyed, so two objects must not share one.
    KindsTree(const KindsTree&) = delete;
    KindsTree& operator=(const KindsTree&) = delete;
};

// Gives only the result: the handle is closed again whatever the outcome, also when nothing was
// opened. With a stamp in `known`, a file that still matches it gives `unchanged` instead of
// `opened`.
OpenResult openFile(const DirectoryHandle& directory, std::string_view name, const winsvc::FileStamp* known = nullptr) {
    FileHandle file;
    const OpenResult result = directory.methods->openFile(directory, name, known, file);
    winsvc::closeFile(file);
    return result;
}

OpenResult openDirectory(const DirectoryHandle& directory, std::string_view name) {
    DirectoryHandle child;
    const OpenResult result = directory.methods->openDirectory(directory, name, child);
    winsvc::closeDirectory(child);
    return result;
}

TEST(HostSource, EachKindOfEntryOpensAsTheContractSays) {
    const KindsTree kinds;
    ASSERT_NE(kinds.directory.methods, nullptr);
    const DirectoryHandle& here = kinds.directory;
    const struct {
        const char* name;
        // The two opens fail differently: a directory opened as a file gives `failed`, a file
        // opened as a directory gives `notDirectory`. A dangling link answers like a name that is
        // not there. No entry here is an image, so `entered` is `failed` in every row.
        OpenResult asFile, asDirectory, entered;
        // Links are followed for this answer: link-to-dir counts as a directory, a dangling link
        // does not.
        bool isDirectory;
    } cases[] = {
        {"file", OpenResult::opened, OpenResult::notDirectory, OpenResult::failed, false},  // ten bytes: no image
        {"dir", OpenResult::failed, OpenResult::opened, OpenResult::failed, true},
        {"link-to-file", OpenResult::opened, OpenResult::notDirectory, OpenResult::failed, false},
        {"link-to-dir", OpenResult::failed, OpenResult::opened, OpenResult::failed, true},
        {"dangling", OpenResult::missing, OpenResult::missing, OpenResult::failed, false},
        {"missing", OpenResult::missing, OpenResult::missing, OpenResult::failed, false},
        // Never opened: a FIFO would block, a device could act on it.
        {"fifo", OpenResult::failed, OpenResult::notDirectory, OpenResult::failed, false},
        {"device", OpenResult::failed, OpenResult::notDirectory, OpenResult::failed, false},
        // One component only, never empty.
        {"dir/../file", OpenResult::failed, OpenResult::failed, OpenResult::failed, false},
        {"", OpenResult::failed, OpenResult::failed, OpenResult::failed, false},
    };
    // The loop calls this method without a further check, so a null pointer has to end the test
    // here.
    ASSERT_NE(here.methods->enterFile, nullptr) << "the host enters its image files";
    for (const auto& c : cases) {
        EXPECT_EQ(openFile(here, c.name), c.asFile) << c.name << " as a file";
        EXPECT_EQ(openDirectory(here, c.name), c.asDirectory) << c.name << " as a directory";
        DirectoryHandle entered;
        EXPECT_EQ(here.methods->enterFile(here, c.name, entered), c.entered) << c.name << " entered as an image";
        winsvc::closeDirectory(entered);
        EXPECT_EQ(here.methods->isDirectory(here, c.name), c.isDirectory) << c.name;
    }
    // The length is given because a view made from the bare literal would end at the zero byte and
    // name "file", which opens.
    EXPECT_EQ(openFile(here, std::string_view("file\0x", 6)), OpenResult::failed) << "a name with a zero byte";
    // An image is entered by its own name only, never through a path.
    const std::string image = std::string(1024, '\0');
    // The file does exist, so the failure below cannot come from a missing entry.
    kinds.tree.file("dir/disk.img", image);
    DirectoryHandle entered;
    EXPECT_EQ(here.methods->enterFile(here, "dir/disk.img", entered), OpenResult::failed);
}

TEST(HostSource, ListsEveryEntryButTheLinksToItselfWithWhatItKnowsOfItsKind) {
    const KindsTree kinds;
    std::vector<std::pair<std::string, EntryKind>> listed;
    ASSERT_TRUE(kinds.directory.methods->list(
        kinds.directory,
        [](void* context, std::string_view name, EntryKind kind) {
            // Builds a std::string from the view, so the list does not depend on the name's bytes
            // after the callback returns.
            static_cast<std::vector<std::pair<std::string, EntryKind>>*>(context)->emplace_back(name, kind);
            return true;
        },
        &listed));
    // A directory gives its entries in no fixed order; pairs sort by name first.
    std::sort(listed.begin(), listed.end());
    // Links are listed as unknown whatever they lead to, and only `isDirectory` tells link-to-dir
    // from the others. The FIFO is listed as a file although `openFile` refuses it.
    const std::vector<std::pair<std::string, EntryKind>> expected = {
        {"dangling", EntryKind::unknown}, {"device", EntryKind::unknown},     {"dir", EntryKind::directory},
        {"fifo", EntryKind::file},        {"file", EntryKind::file},          {"link-to-dir", EntryKind::unknown},
        {"link-to-file", EntryKind::unknown},
    };
    EXPECT_EQ(listed, expected);
}

TEST(HostSource, ReadsAtAnOffsetAndKnowsAFileItHoldsAlready) {
    const KindsTree kinds;
    const DirectoryHandle& here = kinds.directory;
    FileHandle file;
    ASSERT_EQ(here.methods->openFile(here, "file", nullptr, file), OpenResult::opened);
    EXPECT_EQ(file.stamp.size, 10u);
    char buffer[16] = {};
    // Sixteen bytes are asked for at offset 4 of ten, so 10 - 4 = 6 come back: a short count, not
    // a failure.
    EXPECT_EQ(file.methods->readAt(file, 4, buffer, sizeof buffer), 6);
    EXPECT_EQ(std::string(buffer, 6), "456789");
    // Exactly at the end the answer is 0, which is distinct from the -1 of a failed read.
    EXPECT_EQ(file.methods->readAt(file, 10, buffer, sizeof buffer), 0);
    // 2^63 is one more than a signed 64-bit file offset can hold, so it must fail and not turn
    // into a negative offset.
    EXPECT_EQ(file.methods->readAt(file, std::uint64_t{1} << 63, buffer, sizeof buffer), -1);
    const winsvc::FileStamp held = file.stamp;
    winsvc::closeFile(file);
    EXPECT_EQ(openFile(here, "file", &held), OpenResult::unchanged);
    EXPECT_EQ(openFile(here, "link-to-file", &held), OpenResult::unchanged) << "the same file by another name";
    // Nineteen bytes replace ten, so the size alone tells the files apart, even if both writes got
    // the same timestamp.
    kinds.tree.file("file", "changed, and longer");
    EXPECT_EQ(openFile(here, "file", &held), OpenResult::opened);
}

TEST(HostSource, DotDotOpensTheParent) {
    const KindsTree kinds;
    DirectoryHandle dir, parent;
    ASSERT_EQ(kinds.directory.methods->openDirectory(kinds.directory, "dir", dir), OpenResult::opened);
    // As a single component ".." is accepted, unlike the path "dir/../file" in the table above.
    ASSERT_EQ(dir.methods->openDirectory(dir, "..", parent), OpenResult::opened);
    winsvc::DirectoryStamp own{}, up{};
    ASSERT_TRUE(kinds.directory.methods->stamp(kinds.directory, own));
    ASSERT_TRUE(parent.methods->stamp(parent, up));
    // The two handles were opened separately, so what they share is the directory's identity,
    // which the stamps carry.
    EXPECT_TRUE(winsvc::isSameDirectory(own, up));
    winsvc::closeDirectory(parent);
    winsvc::closeDirectory(dir);
}

}  // namespace

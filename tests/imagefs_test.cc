// The image source (imagefs.h) in-process, with its reader a child of the
// test, on a WIM that wimlib-imagex makes: what its methods give through
// the reader, a read that takes several replies, and handles that fail,
// rather than hang or crash, once the images are closed; and the
// processors the process may run on, kept to one for the run and given
// back at its end.
#include "imagereader/imagefs.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>

#include "fixture_tree.h"
#include "test_rules.h"
#include "ntfs_volume.h"
#include "winsvc/hostfs.h"
#include "imagereader/imageprotocol.h"

namespace {

namespace fs = std::filesystem;
using winsvc::DirectoryHandle;
using winsvc::EntryKind;
using winsvc::FileHandle;
using winsvc::OpenResult;

using Listing = std::set<std::pair<std::string, EntryKind>>;

// The list method calls this for each entry, with `context` the caller's Listing. It returns true
// each time, so no listing is cut short. A Listing is a set: the order of the entries does not
// matter to the tests, and one given twice would not show.
bool collect(void* context, std::string_view name, EntryKind kind) {
    static_cast<Listing*>(context)->emplace(std::string(name), kind);
    return true;
}

// Each test gets its own temporary tree, with the captured install.wim, the directory it was
// captured from and a file too short to be an image, all reached by name through `host`.
class ImageSource : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string tool = fixture::findTool("wimlib-imagex");
        if (tool.empty()) SKIP_OR_FAIL_UNDER_CI("wimlib-imagex is missing (wimtools)");
        const fs::path system = temp.directory("install/Windows/System32");
        // Decimal numbers with a space after each, "0 1 2 3 ...", so that a piece put at the wrong
        // offset shows. At least three payloads long, so that no single reply can carry the whole.
        for (std::size_t i = 0; contents.size() < 3 * winsvc::imagePayloadLimit; ++i) contents += std::to_string(i) + ' ';
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before the capture reads it.
        std::ofstream(system / "large.bin", std::ios::binary) << contents;
        fs::create_directories(system / "drivers");
        const std::string command = tool + " capture '" + (temp.root / "install").string() + "' '" +
                                    (temp.root / "install.wim").string() + "' one >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        std::ofstream(temp.root / "short.bin") << std::string(511, 'x');  // shorter than a sector
        ASSERT_TRUE(winsvc::openHostDirectory(temp.root.c_str(), host));
        // Starts the test with no image open, whatever ran before it in this process.
        winsvc::closeImages();
    }
    // GoogleTest runs this even when SetUp skipped or failed, so `host` may not have been opened.
    void TearDown() override {
        winsvc::closeImages();
        winsvc::closeDirectory(host);
    }

    fixture::TempTree temp;
    std::string contents;
    DirectoryHandle host;
};

TEST_F(ImageSource, ReadsTheImageThroughItsReader) {
    DirectoryHandle top;
    ASSERT_EQ(winsvc::enterImage(host, "install.wim", top), OpenResult::opened);
    Listing volumes;
    EXPECT_TRUE(top.methods->list(top, collect, &volumes));
    // The entry is the image's number as a directory, not the name "one" it was captured under.
    EXPECT_EQ(volumes, (Listing{{"1", EntryKind::directory}}));

    DirectoryHandle system;
    // System32 opens straight from the top, though the listing there gives only "1" and the
    // directory lies under Windows in the image.
    ASSERT_EQ(top.methods->openDirectory(top, "System32", system), OpenResult::opened);
    Listing entries;
    EXPECT_TRUE(system.methods->list(system, collect, &entries));
    EXPECT_EQ(entries, (Listing{{"drivers", EntryKind::directory}, {"large.bin", EntryKind::file}}));
    EXPECT_TRUE(system.methods->isDirectory(system, "drivers"));
    EXPECT_FALSE(system.methods->isDirectory(system, "large.bin"));

    FileHandle file;
    ASSERT_EQ(system.methods->openFile(system, "large.bin", nullptr, file), OpenResult::opened);
    EXPECT_EQ(file.stamp.size, contents.size());
    // Within the bytes that came with the open, and then more than a reply
    // holds, from an offset inside them.
    std::string head(50, '\0');
    EXPECT_EQ(file.methods->readAt(file, 10, head.data(), head.size()), 50);
    EXPECT_EQ(head, contents.substr(10, 50));
    std::string read(contents.size(), '\0');
    // Asks for 100 bytes more than are left from offset 100, so the count must stop at the file's
    // end, after several replies joined in order.
    EXPECT_EQ(file.methods->readAt(file, 100, read.data(), read.size()),
              static_cast<long long>(contents.size() - 100));
    // Drops the 100 bytes at the end that the read did not fill, before the comparison.
    read.resize(contents.size() - 100);
    EXPECT_TRUE(read == contents.substr(100));
    EXPECT_EQ(file.methods->readAt(file, contents.size(), read.data(), 10), 0);
    // The same file again, known: left unopened.
    FileHandle again;
    // Neither this call nor the next opens `again`, so it is not closed below.
    EXPECT_EQ(system.methods->openFile(system, "large.bin", &file.stamp, again), OpenResult::unchanged);
    EXPECT_EQ(system.methods->openFile(system, "missing.bin", nullptr, again), OpenResult::missing);
    winsvc::closeFile(file);
    winsvc::closeDirectory(system);
    winsvc::closeDirectory(top);
}

TEST_F(ImageSource, FailsItsHandlesOnceTheImagesAreClosed) {
    cpu_set_t before, during, after;
    // Taken before enterImage, which narrows the set; taken later, it could not show that the
    // processors were given back.
    ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
    DirectoryHandle top, system;
    ASSERT_EQ(winsvc::enterImage(host, "install.wim", top), OpenResult::opened);
    ASSERT_EQ(::sched_getaffinity(0, sizeof during, &during), 0);
    EXPECT_EQ(CPU_COUNT(&during), 1) << "the program, with its reader, on one processor";
    ASSERT_EQ(top.methods->openDirectory(top, "System32", system), OpenResult::opened);
    FileHandle file;
    ASSERT_EQ(system.methods->openFile(system, "large.bin", nullptr, file), OpenResult::opened);
    // `file`, `system` and `top` are still open here on purpose: the calls below go through
    // handles that have outlived their reader.
    winsvc::closeImages();
    ASSERT_EQ(::sched_getaffinity(0, sizeof after, &after), 0);
    EXPECT_TRUE(CPU_EQUAL(&after, &before)) << "the run's end gives back the processors it had";
    char byte;
    // Offset 0 is among the bytes that came with the open, yet even these are refused now.
    EXPECT_EQ(file.methods->readAt(file, 0, &byte, 1), -1);
    Listing entries;
    EXPECT_FALSE(system.methods->list(system, collect, &entries));
    EXPECT_TRUE(entries.empty());
    DirectoryHandle drivers;
    // The directory is in the image, so the answer is failed and not missing: a lost reader is not
    // taken for an absent name.
    EXPECT_EQ(system.methods->openDirectory(system, "drivers", drivers), OpenResult::failed);
    winsvc::DirectoryStamp stamp;
    EXPECT_FALSE(system.methods->stamp(system, stamp));
    // Handles that fail must still be closed, and `top` and `system` are used again below.
    winsvc::closeFile(file);
    winsvc::closeDirectory(system);
    winsvc::closeDirectory(top);
    // Entered again, it is read again.
    ASSERT_EQ(winsvc::enterImage(host, "install.wim", top), OpenResult::opened);
    EXPECT_EQ(top.methods->openDirectory(top, "System32", system), OpenResult::opened);
    winsvc::closeDirectory(system);
    winsvc::closeDirectory(top);
}

TEST_F(ImageSource, EntersNeitherADirectoryNorLessThanASector) {
    DirectoryHandle top;
    EXPECT_EQ(winsvc::enterImage(host, "short.bin", top), OpenResult::failed);
    EXPECT_EQ(winsvc::enterImage(host, "install", top), OpenResult::failed);
    // A name that is not there gives failed here, where openFile inside an image gives missing.
    EXPECT_EQ(winsvc::enterImage(host, "missing.wim", top), OpenResult::failed);
    // After three refusals the handle is still empty, so there is nothing to close.
    EXPECT_EQ(top.methods, nullptr);
}

}  // namespace

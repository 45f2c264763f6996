// The image reader's answers to the program's requests, in-process, on a
// WIM that wimlib-imagex makes: each reply carries its request's sequence
// number back, and a request the reader cannot read, or for an id it does
// not hold, fails without harm to what it holds.
#include "imagereader/imageserver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "fixture_tree.h"
#include "test_rules.h"
#include "ntfs_volume.h"
#include "imagereader/imageprotocol.h"

namespace {

namespace fs = std::filesystem;
using winsvc::ImageOperation;
using winsvc::ImageReply;
using winsvc::ImageRequest;
using winsvc::ImageStatus;

// A file larger than one reply may carry, its bytes telling their offset.
std::string largeContents() {
    std::string contents;
    // Each number is written with a space after it, so the text runs "0 1 2 ..." and the number 10
    // starts at byte 20. The loop ends with the first number that brings the size to the limit
    // plus 5000 or past it, so at least 5000 bytes are left over when one reply is full.
    for (std::size_t i = 0; contents.size() < winsvc::imagePayloadLimit + 5000; ++i)
        contents += std::to_string(i) + ' ';
    return contents;
}

// Lays the request out as the header's raw bytes with the name straight after, without a
// terminator. The header's last field is taken from the name's own size, so the result always
// agrees with itself; a test that wants a mismatch edits the returned bytes.
std::string requestBytes(ImageOperation operation, std::uint64_t sequence, std::uint32_t id, std::uint64_t offset,
                         std::uint32_t length, const std::string& name) {
    // The braces follow the struct's member order, where the id comes before the sequence, the
    // reverse of this function's parameters.
    const ImageRequest request{operation, id, sequence, offset, length, static_cast<std::uint32_t>(name.size())};
    std::string bytes(sizeof request, '\0');
    std::memcpy(bytes.data(), &request, sizeof request);
    return bytes + name;
}

// Gives each test a WIM of its own, captured from a small directory tree and opened in this
// process. Tests send requests through ask(), which numbers them, or through answer(), which takes
// raw bytes; both work on the one tree and the one table of opens held here, so an id given by one
// request stays good for the next until it is closed.
class ImageServer : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string tool = fixture::findTool("wimlib-imagex");
        if (tool.empty()) SKIP_OR_FAIL_UNDER_CI("wimlib-imagex is missing (wimtools)");
        const fs::path system = temp.directory("install/Windows/System32");
        std::ofstream(system / "large.bin", std::ios::binary) << largeContents();
        fs::copy_file(fs::path(PE_FIXTURES) / "typical-pe32plus.dll", system / "WUDFx02000.dll");
        // Left empty on purpose: the test with two images adds a Notes that holds an entry, and
        // tells the two apart by that.
        temp.directory("install/Notes");
        const std::string command = tool + " capture '" + (temp.root / "install").string() + "' '" + wim().string() +
                                    "' one >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        openTree();
    }
    // Used by SetUp and again by a test that has changed the WIM. An ASSERT in here returns from
    // this function only, so a caller that goes on must look at `opened` itself.
    void openTree() {
        image = ::open(wim().c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(image, 0);
        const winsvc::ContainerKind kind = winsvc::imageKind(image);
        // The libraries are chosen by the kind just read from the descriptor, and are loaded
        // before the tree is opened with them.
        winsvc::loadImageLibraries(kind);
        std::string why;
        ASSERT_TRUE(winsvc::openImageTree(image, {}, kind, tree, why)) << why;
        // Set only once the tree has opened, so that closeTree() does not close one that never
        // did.
        opened = true;
        opens = winsvc::newImageOpens();
    }
    void TearDown() override { closeTree(); }
    // Takes things down in the reverse of openTree()'s order: the opens, the tree, then the
    // descriptor. It may run twice, or after a SetUp that stopped early, because `opened` and
    // `image` are put back to their empty values; a test that closes the tree itself is still
    // followed by TearDown.
    void closeTree() {
        opens.reset();  // its nodes before the tree
        if (opened) winsvc::closeImageTree(tree);
        opened = false;
        if (image >= 0) ::close(image);
        image = -1;
    }
    fs::path wim() const { return temp.root / "install.wim"; }

    // The answer to `bytes`, as a reply and its payload.
    ImageReply answer(const std::string& bytes, std::string* payload = nullptr) {
        std::string message;
        winsvc::answerImageRequest(tree, *opens, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                   message);
        ImageReply reply{};
        // EXPECT and not ASSERT, which cannot be used in a function that returns a value. The code
        // therefore goes on after a short message, and the copy below takes the smaller of the two
        // sizes; what is lacking stays zero.
        EXPECT_GE(message.size(), sizeof reply);
        EXPECT_LE(message.size(), winsvc::imageMessageLimit);
        std::memcpy(&reply, message.data(), std::min(sizeof reply, message.size()));
        if (payload != nullptr) *payload = message.size() > sizeof reply ? message.substr(sizeof reply) : "";
        return reply;
    }

    ImageReply ask(ImageOperation operation, std::uint32_t id, const std::string& name = "", std::uint64_t offset = 0,
                   std::uint32_t length = 0, std::string* payload = nullptr) {
        // The first request is number 101, so a reply left at zero cannot pass the comparison
        // below.
        const std::uint64_t sequence = ++sequence_;
        const ImageReply reply = answer(requestBytes(operation, sequence, id, offset, length, name), payload);
        EXPECT_EQ(reply.sequence, sequence) << "the reply carries its request's number";
        return reply;
    }

    fixture::TempTree temp;
    int image = -1;
    winsvc::ImageTree tree;
    bool opened = false;
    std::shared_ptr<winsvc::ImageOpens> opens;

private:
    std::uint64_t sequence_ = 100;
};

TEST_F(ImageServer, FailsARequestItCannotReadOrForAnIdItDoesNotHold) {
    const std::string list = requestBytes(ImageOperation::list, 5, winsvc::imageTopId, 0, 0, "");
    const std::string named = requestBytes(ImageOperation::openFile, 6, winsvc::imageTopId, 0, 0, "abc");
    // The header of `named` says 3 bytes of name; this one carries 5, and the case cut by a byte
    // carries 2.
    std::string nameLonger = named;
    nameLonger.append("de");  // two bytes more than the name's length says
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"no bytes", ""},
        {"a byte short of a request", list.substr(0, sizeof(ImageRequest) - 1)},
        {"a name shorter than its length", named.substr(0, named.size() - 1)},
        {"a name longer than its length", nameLonger},
        {"an id past the table", requestBytes(ImageOperation::list, 7, 4096, 0, 0, "")},
        {"an id never given", requestBytes(ImageOperation::read, 8, 1, 0, 16, "")},
        {"no such operation", requestBytes(static_cast<ImageOperation>(99), 9, winsvc::imageTopId, 0, 0, "")},
        {"a name past the limit",
         requestBytes(ImageOperation::openFile, 10, winsvc::imageTopId, 0, 0,
                      std::string(winsvc::imageNameLimit + 1, 'a'))},
    };
    // Goes through answer() and not ask(), since a request too short to hold a whole header need
    // not have a number to give back.
    for (const auto& request : cases) {
        std::string payload;
        const ImageReply reply = answer(request.bytes, &payload);
        EXPECT_EQ(reply.status, ImageStatus::failed) << request.what;
        EXPECT_TRUE(payload.empty()) << request.what;
    }
    // What it holds is untouched: the top still lists its volume.
    std::string payload;
    EXPECT_EQ(ask(ImageOperation::list, winsvc::imageTopId, "", 0, 0, &payload).status, ImageStatus::done);
    // Four bytes: 'd', 1, 0 and '1'. The length is given because a zero byte lies inside, and the
    // literal is split because "\x001" would be read as one escape.
    EXPECT_EQ(payload, std::string("d\x01\x00" "1", 4));
}

// A name of exactly the limit is a good request for something absent, so it is answered missing;
// one byte more is answered failed, as the test above shows.
TEST_F(ImageServer, LooksUpANameAtTheLimit) {
    EXPECT_EQ(ask(ImageOperation::openFile, winsvc::imageTopId, std::string(winsvc::imageNameLimit, 'a')).status,
              ImageStatus::missing);
    EXPECT_EQ(ask(ImageOperation::isDirectory, winsvc::imageTopId, std::string(winsvc::imageNameLimit, 'a')).status,
              ImageStatus::missing);
}

TEST_F(ImageServer, KeepsTheTopOpenAndForgetsWhatIsClosed) {
    // Closing the top is answered done yet changes nothing: the next request still opens a
    // directory under it.
    EXPECT_EQ(ask(ImageOperation::close, winsvc::imageTopId).status, ImageStatus::done);
    const ImageReply system = ask(ImageOperation::openDirectory, winsvc::imageTopId, "System32");
    ASSERT_EQ(system.status, ImageStatus::done);
    ASSERT_NE(system.id, winsvc::imageTopId);
    const ImageReply file = ask(ImageOperation::openFile, system.id, "WUDFx02000.dll");
    ASSERT_EQ(file.status, ImageStatus::done);
    EXPECT_EQ(file.size, fs::file_size(fs::path(PE_FIXTURES) / "typical-pe32plus.dll"));
    // Neither a file listed nor a directory read.
    EXPECT_EQ(ask(ImageOperation::list, file.id).status, ImageStatus::failed);
    EXPECT_EQ(ask(ImageOperation::read, system.id, "", 0, 16).status, ImageStatus::failed);
    EXPECT_EQ(ask(ImageOperation::close, file.id).status, ImageStatus::done);
    EXPECT_EQ(ask(ImageOperation::read, file.id, "", 0, 16).status, ImageStatus::failed);
    // An id once closed is unknown to a second close as well, which fails and is not passed over
    // as done.
    EXPECT_EQ(ask(ImageOperation::close, file.id).status, ImageStatus::failed);
    // The directory, and the top, still answer.
    EXPECT_EQ(ask(ImageOperation::isDirectory, winsvc::imageTopId, "System32").status, ImageStatus::done);
    EXPECT_EQ(ask(ImageOperation::openFile, system.id, "WUDFx02000.dll").status, ImageStatus::done);
}

TEST_F(ImageServer, ReadsNoMoreThanAReplyHolds) {
    const ImageReply system = ask(ImageOperation::openDirectory, winsvc::imageTopId, "System32");
    ASSERT_EQ(system.status, ImageStatus::done);
    const ImageReply file = ask(ImageOperation::openFile, system.id, "large.bin");
    ASSERT_EQ(file.status, ImageStatus::done);
    const std::string contents = largeContents();
    std::string payload;
    // The length asked is the largest 32 bits hold; the reply is cut to the payload limit and
    // still counts as done, so a caller must go by the bytes it got.
    EXPECT_EQ(ask(ImageOperation::read, file.id, "", 0, 0xFFFFFFFF, &payload).status, ImageStatus::done);
    EXPECT_EQ(payload, contents.substr(0, winsvc::imagePayloadLimit));
    // Ten bytes remain from this offset, so 100 asked gives 10.
    EXPECT_EQ(ask(ImageOperation::read, file.id, "", contents.size() - 10, 100, &payload).status, ImageStatus::done);
    EXPECT_EQ(payload, contents.substr(contents.size() - 10));
    // An offset past the end is no failure: the answer is done with nothing in it.
    EXPECT_EQ(ask(ImageOperation::read, file.id, "", contents.size() + 10, 100, &payload).status, ImageStatus::done);
    EXPECT_TRUE(payload.empty());
}

// A name at the top is the first image's whose root holds it, in any case,
// else the Windows directory's; one that no root holds, in any case, is
// told missing from them (wimlib is not asked) and looked up there.
TEST_F(ImageServer, ResolvesANameAtTheTopInTheFirstRootThatHoldsIt) {
    temp.file("second/Extra/inside.txt", "inside");
    temp.file("second/Readme.TXT", "readme");
    // The first image has a Notes too, so this one must stay hidden behind it.
    temp.directory("second/Notes/elsewhere");
    // The tree opened by SetUp knows one image only; it is closed before the WIM is changed and
    // opened anew to take in both.
    closeTree();
    const std::string command = fixture::findTool("wimlib-imagex") + " append '" + (temp.root / "second").string() +
                                "' '" + wim().string() + "' two >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    openTree();
    ASSERT_TRUE(opened);
    // "system32" lies in no image's root and is found through the Windows directory. "large.BIN"
    // is missing because the file is one level deeper, in System32, and the lookup does not go
    // below.
    const struct {
        ImageOperation operation;
        const char* name;
        ImageStatus status;
        const char* holding;  // an entry the directory found holds
    } cases[] = {
        {ImageOperation::openDirectory, "notes", ImageStatus::done, nullptr},  // the first image's, empty
        {ImageOperation::openDirectory, "EXTRA", ImageStatus::done, "inside.txt"},
        {ImageOperation::isDirectory, "extra", ImageStatus::done, nullptr},
        {ImageOperation::openFile, "readme.txt", ImageStatus::done, nullptr},
        {ImageOperation::openDirectory, "system32", ImageStatus::done, "WUDFx02000.dll"},
        {ImageOperation::openFile, "large.BIN", ImageStatus::missing, nullptr},
        {ImageOperation::openDirectory, "Absent", ImageStatus::missing, nullptr},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        const ImageReply reply = ask(each.operation, winsvc::imageTopId, each.name);
        EXPECT_EQ(reply.status, each.status);
        if (each.operation != ImageOperation::openDirectory || reply.status != ImageStatus::done) continue;
        std::string listed;
        EXPECT_EQ(ask(ImageOperation::list, reply.id, "", 0, 0, &listed).status, ImageStatus::done);
        // With no entry to look for, the listing must lack "elsewhere". For "notes" that shows the
        // first image's empty directory was opened and not the second's.
        if (each.holding != nullptr) EXPECT_NE(listed.find(each.holding), std::string::npos) << listed;
        else EXPECT_EQ(listed.find("elsewhere"), std::string::npos) << listed;
    }
}

}  // namespace

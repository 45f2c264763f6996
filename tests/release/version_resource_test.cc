// The Windows program's version numbers are those of project(VERSION): its
// version resource (fixed record and string table) and its manifest, read
// from the built kestrane.exe with the Linux program's own resource reader.
#include "winsvc/peversion.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "winsvc/winsvc.h"

namespace {

const std::string version = std::to_string(PROJECT_VERSION_MAJOR) + "." + std::to_string(PROJECT_VERSION_MINOR) +
                            "." + std::to_string(PROJECT_VERSION_PATCH) + ".0";

std::vector<unsigned char> versionBlock() {
    std::vector<unsigned char> block;
    const int fd = ::open(KESTRANE_WINDOWS_EXE, O_RDONLY);
    EXPECT_GE(fd, 0);
    if (fd < 0) return block;
    EXPECT_TRUE(winsvc::readVersionBlockFromFile(fd, block));
    ::close(fd);
    return block;
}

// Without the Windows program these tests skip and say how to build it; under
// CI they fail instead.
class WindowsProgramVersion : public testing::Test {
protected:
    void SetUp() override {
        if (std::filesystem::exists(KESTRANE_WINDOWS_EXE)) return;
        const char* missing = KESTRANE_WINDOWS_EXE " (cmake --workflow --preset windows-x86)";
        if (std::getenv("CI") != nullptr) FAIL() << "missing: " << missing;
        GTEST_SKIP() << "these tests need " << missing;
    }
};

std::u16string wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// The value of a string-table entry: the key, its terminator, padding to 4
// bytes from the block's start, then the value.
std::string stringValue(const std::vector<unsigned char>& block, const std::string& key) {
    const std::u16string needle = wide(key) + u'\0';
    const std::size_t bytes = needle.size() * 2;
    for (std::size_t at = 0; at + bytes <= block.size(); at += 2) {
        if (std::memcmp(block.data() + at, needle.data(), bytes) != 0) continue;
        std::size_t value = (at + bytes + 3) & ~std::size_t{3};
        std::string text;
        for (; value + 1 < block.size() && (block[value] != 0 || block[value + 1] != 0); value += 2)
            text.push_back(static_cast<char>(block[value]));
        return text;
    }
    return "(no " + key + ")";
}

TEST_F(WindowsProgramVersion, FixedRecordIsTheProjectVersion) {
    const std::vector<unsigned char> block = versionBlock();
    ASSERT_FALSE(block.empty());
    void* value = nullptr;
    unsigned length = 0;
    ASSERT_TRUE(winsvc::findRootValue(block.data(), block.size(), &value, &length));
    winsvc::VS_FIXEDFILEINFO fixed;
    ASSERT_GE(length, sizeof fixed);
    std::memcpy(&fixed, value, sizeof fixed);
    EXPECT_EQ(fixed.dwSignature, winsvc::fixedFileInfoSignature);
    const winsvc::DWORD ms = PROJECT_VERSION_MAJOR << 16 | PROJECT_VERSION_MINOR;
    const winsvc::DWORD ls = PROJECT_VERSION_PATCH << 16;
    EXPECT_EQ(fixed.dwFileVersionMS, ms);
    EXPECT_EQ(fixed.dwFileVersionLS, ls);
    EXPECT_EQ(fixed.dwProductVersionMS, ms);
    EXPECT_EQ(fixed.dwProductVersionLS, ls);
}

TEST_F(WindowsProgramVersion, StringTableIsTheProjectVersion) {
    const std::vector<unsigned char> block = versionBlock();
    EXPECT_EQ(stringValue(block, "FileVersion"), version);
    EXPECT_EQ(stringValue(block, "ProductVersion"), version);
}

TEST_F(WindowsProgramVersion, ManifestIsTheProjectVersion) {
    std::ifstream in(KESTRANE_WINDOWS_EXE, std::ios::binary);
    const std::string image(std::istreambuf_iterator<char>(in), {});
    const std::size_t identity = image.find("<assemblyIdentity ");
    ASSERT_NE(identity, std::string::npos);
    const std::string element = image.substr(identity, image.find("/>", identity) - identity);
    EXPECT_NE(element.find(" version=\"" + version + "\""), std::string::npos) << element;
}

}  // namespace

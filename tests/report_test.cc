#include "report/report.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "expected_report.h"
#include "fixture_tree.h"

namespace {

namespace fs = std::filesystem;
using fixture::ScopedCurrentDirectory;
using fixture::ScopedEnv;
using fixture::TempTree;
using expected::kmdfHeader;
using expected::report;
using expected::sectionEnd;
using expected::umdfHeader;

// Runs the report in-process and returns what it printed.
std::string runCaptured(int argumentCount, int* status = nullptr) {
    testing::internal::CaptureStdout();
    const int result = kestrane::runReport(argumentCount);
    if (status != nullptr) *status = result;
    return testing::internal::GetCapturedStdout();
}

TEST(RunReport, BannerAndEmptyFramesWhateverTheArguments) {
    TempTree tree;
    tree.directory("Windows/system32");
    ScopedEnv windir("windir", (tree.root / "Windows").string());
    for (int argumentCount : {1, 2, 5}) {
        int status = -1;
        EXPECT_EQ(runCaptured(argumentCount, &status), report("", "", argumentCount > 1));
        EXPECT_EQ(status, 0);
    }
    // The frame geometry the report's readers rely on.
    EXPECT_EQ(umdfHeader.size() - 3, 58u);
    EXPECT_EQ(kmdfHeader.size() - 4, 57u);
    EXPECT_EQ(sectionEnd.size() - 2, 58u);
}

TEST(RunReport, ListsVersionedLibrariesOfAMountedVolumeInNtfsOrder) {
    TempTree tree;
    // A mounted volume's case differs from the one the report asks for.
    for (const char* name : {"WUDFx02000.dll", "wudfxab.dll", "WUDFx1.dll", "WUDFx.dll", "WUDFx-x.dll",
                             "WUDFx123.dll", "WUDFx12345678901.dll", "WUDFx01.DLL", "WUDFx02000.dll.bak",
                             "kernel32.dll", "WUDFPlatform.dll"}) {
        tree.file(fs::path("Windows/System32") / name);
    }
    tree.directory("Windows/System32/WUDFx_dir.dll");  // a directory that matches is listed like a file
    ScopedEnv windir("WINDIR", (tree.root / "Windows").string());

    // "-" (0x2D) sorts before "." and digits; the plain library and the one
    // like it print nothing on an unknown OS version.
    EXPECT_EQ(runCaptured(1), report("\tWUDFX01.DLL, Version : 1\n"
                                     "\tWUDFX02000.DLL, Version : 2.00\n"
                                     "\tWUDFX1.DLL, Version :1\n"
                                     "\tWUDFX123.DLL, Version :12.\n"
                                     "\tWUDFX12345678901.DLL, Version :12.456789\n"
                                     "\tWUDFXAB.DLL, Version :AB\n"
                                     "\tWUDFX_DIR.DLL, Version :_D.R\n"));
}

TEST(RunReport, FileNamesCannotForgeLinesOrCarryRawControls) {
    TempTree tree;
    const fs::path system = tree.directory("Windows/system32");
    std::ofstream(system / "WUDFx9\n\tWUDFX99.DLL, Version :9\x1b[2J.dll");
    std::ofstream(system / "WUDFx7\xff\xfe.dll");  // not UTF-8: printed with its bytes as they are
    std::ofstream(system / "WUDFx8\xc3\xa9.dll");  // é stays é
    // The third character's "." cuts the pair of U+1F600: its low half alone is "?".
    std::ofstream(system / "WUDFx12\xf0\x9f\x98\x80.dll");
    std::ofstream(system / "WUDFx5\x1f.dll");  // the top of the C0 controls
    ScopedEnv windir("windir", (tree.root / "Windows").string());
    EXPECT_EQ(runCaptured(1), report("\tWUDFX12\xf0\x9f\x98\x80.DLL, Version :12.?\n"
                                     "\tWUDFX5?.DLL, Version :5?\n"
                                     "\tWUDFX7\xff\xfe.DLL, Version :7\xff.\n"
                                     "\tWUDFX8\xc3\xa9.DLL, Version :8\xc3\xa9\n"
                                     "\tWUDFX9??WUDFX99.DLL, VERSION :9?[2J.DLL, Version :9?.WUDFX9\n"));
}

TEST(RunReport, RestoresTheStartDirectoryEvenWhenLongerThanAPathBuffer) {
    TempTree tree;
    tree.file("Windows/system32/WUDFx02000.dll");
    ScopedEnv windir("windir", (tree.root / "Windows").string());
    fs::path deep = tree.root;
    while (deep.string().size() <= 300) deep /= std::string(40, 'd');
    fs::create_directories(deep);
    for (const fs::path& start : {tree.root, deep}) {
        ScopedCurrentDirectory inside(start);
        EXPECT_EQ(runCaptured(1), report("\tWUDFX02000.DLL, Version : 2.00\n"));
        EXPECT_EQ(fs::current_path(), start);
    }
}

TEST(RunReport, UndefinedWindirResolvesAgainstTheStartDirectory) {
    TempTree tree;
    tree.file("WUDFx05.dll");
    ScopedEnv windir("windir", std::nullopt);
    ScopedEnv upper("WINDIR", std::nullopt);
    ScopedCurrentDirectory inside(tree.root);
    int status = -1;
    EXPECT_EQ(runCaptured(2, &status), report("\tWUDFX05.DLL, Version : 5\n", "", true));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(fs::current_path(), tree.root);
}

TEST(RunReport, SystemDirectoryTooLongForThePathBufferIsNeverUsedCut) {
    // Any cut of the long value, or a run in the start directory, would list
    // a library: the report must list none.
    TempTree tree;
    tree.file("Windows/system32/WUDFx02000.dll");
    tree.file("Windows/WUDFx03000.dll");
    tree.file("start/WUDFx04000.dll");
    ScopedCurrentDirectory inside(tree.root / "start");
    ScopedEnv windir("windir", (tree.root / "Windows").string() + std::string(260, '/'));
    EXPECT_EQ(runCaptured(1), report(""));
    EXPECT_EQ(fs::current_path(), tree.root / "start");
}

TEST(RunReport, SystemDirectoryAtThePathBufferLimit) {
    // "%windir%\system32" expands to exactly 259 characters: the listing
    // runs; one more and the section stays empty.
    TempTree tree;
    const std::size_t suffix = std::string("\\system32").size();
    for (std::size_t length : {259u, 260u}) {
        fs::path windows = tree.root / std::to_string(length);
        std::string padding(length - suffix - windows.string().size() - 1, 'p');
        windows /= padding;
        ASSERT_EQ(windows.string().size() + suffix, length);
        fs::create_directories(windows / "system32");
        std::ofstream(windows / "system32" / "WUDFx1.dll");
        ScopedEnv windir("windir", windows.string());
        EXPECT_EQ(runCaptured(1), report(length < 260 ? "\tWUDFX1.DLL, Version :1\n" : "")) << length;
    }
}

const fs::path fixtures = PE_FIXTURES;

TEST(RunReport, KmdfLineFromTheRuntimesVersionResource) {
    const struct {
        const char* fixture;  // placed as system32/drivers/wdf01000.sys; null for none
        std::string line;
    } cases[] = {
        {"typical-pe32plus.dll", "\tWdf01000.sys - version: 1.15.123.45\n"},
        {"typical-pe32.dll", "\tWdf01000.sys - version: 1.15.123.45\n"},
        {"zero-pe32plus.dll", "\tWdf01000.sys - version: 0.0.0.0\n"},
        {"max-pe32plus.dll", "\tWdf01000.sys - version: 65535.65535.65535.65535\n"},
        {"noversion-pe32plus.dll", ""},
        {"typical-pe32plus.o", ""},  // a COFF object is no image
        {nullptr, ""},
    };
    for (const auto& c : cases) {
        TempTree tree;
        tree.directory("Windows/System32/drivers");
        if (c.fixture != nullptr) fs::copy_file(fixtures / c.fixture, tree.root / "Windows/System32/drivers/wdf01000.sys");
        ScopedEnv windir("windir", (tree.root / "Windows").string());
        EXPECT_EQ(runCaptured(1), report("", c.line)) << (c.fixture ? c.fixture : "absent");
    }
}

// The fixture's bytes with its fixed record's signature (the one place the
// bytes BD 04 EF FE occur) cleared.
std::string withoutSignature(const fs::path& fixture) {
    std::ifstream in(fixture, std::ios::binary);
    std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t at = image.find("\xbd\x04\xef\xfe");
    EXPECT_NE(at, std::string::npos);
    EXPECT_EQ(image.find("\xbd\x04\xef\xfe", at + 1), std::string::npos);
    if (at != std::string::npos) image.replace(at, 4, 4, '\0');
    return image;
}

TEST(RunReport, PlainLibraryFollowsTheInstallationsKernel32) {
    const struct {
        const char* kernel32;
        bool signature;
        std::string lines;
    } cases[] = {
        {"kernel32-win7-pe32plus.dll", true, "\tWUDFX.DLL, Version :1.9\n\tWUDFX01011.DLL, Version : 1.11\n"},
        {"kernel32-win7-pe32.dll", true, "\tWUDFX.DLL, Version :1.9\n\tWUDFX01011.DLL, Version : 1.11\n"},
        // A fixed record without its signature gives no version.
        {"kernel32-win7-pe32plus.dll", false, "\tWUDFX01011.DLL, Version : 1.11\n"},
        {"kernel32-win10-pe32plus.dll", true, "\tWUDFX01011.DLL, Version : 1.11\n"},
        {"noversion-pe32plus.dll", true, "\tWUDFX01011.DLL, Version : 1.11\n"},
    };
    for (const auto& c : cases) {
        TempTree tree;
        tree.file("Windows/SYSTEM32/WUDFx.dll");
        tree.file("Windows/SYSTEM32/WUDFx01011.dll");
        if (c.signature) fs::copy_file(fixtures / c.kernel32, tree.root / "Windows/SYSTEM32/KERNEL32.DLL");
        else tree.file("Windows/SYSTEM32/KERNEL32.DLL", withoutSignature(fixtures / c.kernel32));
        ScopedEnv windir("windir", (tree.root / "Windows").string());
        EXPECT_EQ(runCaptured(1), report(c.lines)) << c.kernel32;
    }
}

}  // namespace

// The report against the in-memory layer: answers no real tree gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "report/kmdf.h"
#include "report/report.h"
#include "report/umdf.h"
#include "winsvc_fake.h"

namespace {

using winsvc::VS_FIXEDFILEINFO;

// Runs the report's KMDF line, its UMDF listing and a whole run against an in-memory layer, then
// compares what that layer recorded. A test fills fields of `fake::layer()` (version block,
// directory entries, directories, failure flags), calls one report function and reads back the
// output, calls, paths and current directory. That state is shared by the whole program, so the
// fixture resets it before each test, and tests that loop over a table reset it again for each
// row. The suites are aliases of this one fixture, which gives them separate names with the same
// setup.
struct FakeLayer : testing::Test {
    void SetUp() override { fake::reset(); }
};

// Builds a version block holding nothing but the fixed record, 52 bytes long. Fields other than
// the three arguments stay zero, and the bytes are in the host's own order.
std::vector<unsigned char> fixedRecord(winsvc::DWORD signature, winsvc::DWORD ms, winsvc::DWORD ls) {
    VS_FIXEDFILEINFO fixed{};
    fixed.dwSignature = signature;
    fixed.dwFileVersionMS = ms;
    fixed.dwFileVersionLS = ls;
    std::vector<unsigned char> block(sizeof fixed);
    std::memcpy(block.data(), &fixed, sizeof fixed);
    return block;
}

// The added bytes are zeros. The block is taken by value, so the caller's copy keeps its size.
std::vector<unsigned char> padded(std::vector<unsigned char> block, std::size_t extra) {
    block.resize(block.size() + extra);
    return block;
}

// `size` must not exceed the block's own size: `resize` would then lengthen the block with zeros
// instead of cutting it.
std::vector<unsigned char> cut(std::vector<unsigned char> block, std::size_t size) {
    block.resize(size);
    return block;
}

using KmdfLine = FakeLayer;

TEST_F(KmdfLine, PrintsOnlyAWholeSignedRecord) {
    const winsvc::DWORD good = winsvc::fixedFileInfoSignature;
    // Each half of a version word prints as a decimal number, high half first: 0x0001000F gives
    // 1.15 and 0x007B002D gives 123.45, so the line reads 1.15.123.45.
    const struct {
        const char* what;
        std::vector<unsigned char> block;
        // The length the layer reports for the root value. It is set apart from the block's real
        // size so that the two can disagree.
        unsigned rootLength;
        bool readFails, queryFails;
        // The complete expected output; an empty string means that nothing at all is printed, not
        // even the label.
        std::string line;
    } cases[] = {
        {"version", fixedRecord(good, 0x0001000F, 0x007B002D), 52, false, false, "\tWdf01000.sys - version: 1.15.123.45\n"},
        {"zeros", fixedRecord(good, 0, 0), 52, false, false, "\tWdf01000.sys - version: 0.0.0.0\n"},
        {"maximum", fixedRecord(good, 0xFFFFFFFF, 0xFFFFFFFF), 52, false, false,
         "\tWdf01000.sys - version: 65535.65535.65535.65535\n"},
        {"longer record", padded(fixedRecord(good, 0x00010002, 0x00030004), 8), 60, false, false,
         "\tWdf01000.sys - version: 1.2.3.4\n"},
        {"bad signature", fixedRecord(0xFEEF04BC, 0x0001000F, 0x007B002D), 52, false, false, ""},
        {"zero length", fixedRecord(good, 0x0001000F, 0x007B002D), 0, false, false, ""},
        // The length the root declares is the block's own wValueLength: any
        // but 0 will do while the whole record lies inside the block read.
        {"declared 51", fixedRecord(good, 0x0001000F, 0x007B002D), 51, false, false,
         "\tWdf01000.sys - version: 1.15.123.45\n"},
        {"declared 4", fixedRecord(good, 0x0001000F, 0x007B002D), 4, false, false,
         "\tWdf01000.sys - version: 1.15.123.45\n"},
        {"declared 1", fixedRecord(good, 0x00010002, 0x00030004), 1, false, false, "\tWdf01000.sys - version: 1.2.3.4\n"},
        // The record would cross the block's end: by one byte, or by most of it.
        {"block one byte short", cut(fixedRecord(good, 0x0001000F, 0x007B002D), 51), 52, false, false, ""},
        {"short block", {0xBD, 0x04, 0xEF, 0xFE, 1, 0, 0, 0}, 4, false, false, ""},
        {"read fails", fixedRecord(good, 0x0001000F, 0x007B002D), 52, true, false, ""},
        {"query fails", fixedRecord(good, 0x0001000F, 0x007B002D), 52, false, true, ""},
        {"no version information", {}, 52, false, false, ""},
    };
    for (const auto& c : cases) {
        // SetUp runs once for the whole table, so without this the output of one row would still
        // be there for the next.
        fake::reset();
        fake::layer().versionBlock = c.block;
        fake::layer().rootLength = c.rootLength;
        fake::layer().readFails = c.readFails;
        fake::layer().queryFails = c.queryFails;
        kestrane::printKmdfVersion(u"D:\\elsewhere\\other.sys");  // the label never comes from the path
        EXPECT_EQ(fake::layer().output, c.line) << c.what;
    }
}

using UmdfListing = FakeLayer;

TEST_F(UmdfListing, PlainLibraryOnlyOnVersionSixOne) {
    // 6.0 and 6.2 share the major number with 6.1, 5.1 and 7.1 the minor, so a check of only one
    // of the two numbers would fail here.
    const struct {
        winsvc::DWORD major, minor;
        bool plain;
    } versions[] = {{6, 1, true}, {6, 0, false}, {6, 2, false}, {5, 1, false}, {7, 1, false}, {10, 0, false}};
    for (const auto& v : versions) {
        fake::reset();
        // "WUDFX.OLD.DLL" sorts before the literal "WUDFX.dll" only because
        // the literal's extension is lower case.
        fake::layer().entries = {u"WUDFx.dll", u"WUDFx-x.dll", u"WUDFx.old.dll", u"wudfx02000.dll"};
        winsvc::WIN32_FIND_DATAW wfd{};
        winsvc::OSVERSIONINFOW osverinfo{};
        osverinfo.dwMajorVersion = v.major;
        osverinfo.dwMinorVersion = v.minor;
        winsvc::WCHAR uversion[kestrane::uversionCapacity];
        kestrane::listUmdfLibraries(wfd, uversion, osverinfo);
        // The numbered library is expected on all six versions; the three names with no digits
        // after the prefix appear only for 6.1. Names come out in upper case.
        EXPECT_EQ(fake::layer().output, std::string(v.plain ? "\tWUDFX.DLL, Version :1.9\n\tWUDFX-X.DLL, Version :1.9\n"
                                                              "\tWUDFX.OLD.DLL, Version :1.9\n"
                                                            : "") +
                                            "\tWUDFX02000.DLL, Version : 2.00\n")
            << v.major << "." << v.minor;
        // A search left open after the listing would keep this count above zero.
        EXPECT_EQ(fake::layer().openSearches, 0);
    }
}

TEST_F(UmdfListing, AFailedFetchEndsTheListingAndReleasesTheSearch) {
    fake::layer().entries = {u"WUDFx1.dll", u"WUDFx2.dll"};
    // The first entry comes from opening the search, so it is still printed; the fetch of the
    // second one fails, and WUDFx2.dll never appears.
    fake::layer().nextFails = true;
    winsvc::WIN32_FIND_DATAW wfd{};
    winsvc::OSVERSIONINFOW osverinfo{};
    winsvc::WCHAR uversion[kestrane::uversionCapacity];
    kestrane::listUmdfLibraries(wfd, uversion, osverinfo);
    EXPECT_EQ(fake::layer().output, "\tWUDFX1.DLL, Version :1\n");
    EXPECT_EQ(fake::layer().openSearches, 0);

    // The reset also empties the entries, so the search finds nothing and its opening is the only
    // call recorded.
    fake::reset();  // no match: nothing to release
    kestrane::listUmdfLibraries(wfd, uversion, osverinfo);
    EXPECT_EQ(fake::layer().calls, std::vector<std::string>{"FindFirstFileW WUDFx*.dll"});
}

using ReportRun = FakeLayer;

TEST_F(ReportRun, BorrowsProcessStateInOrderAndPutsItBack) {
    kestrane::runReport(1);
    // The order matters: redirection is off before any directory is touched and comes back last,
    // and the start directory is read before the first set replaces it. The second set restores
    // it.
    const std::vector<std::string> expected = {
        "Wow64DisableWow64FsRedirection", "ExpandEnvironmentStringsW", "GetCurrentDirectoryW",
        "SetCurrentDirectoryW",           "GetVersionExW",             "FindFirstFileW WUDFx*.dll",
        "SetCurrentDirectoryW",           "Wow64RevertWow64FsRedirection"};
    EXPECT_EQ(fake::layer().calls, expected);
    EXPECT_EQ(fake::layer().currentDirectory, u"C:\\start");
    EXPECT_EQ(fake::layer().versionPaths, std::vector<std::u16string>{u"C:\\Windows\\system32\\Drivers\\Wdf01000.sys"});
}

TEST_F(ReportRun, PathBuffersExactlyAtTheirLimit) {
    // The system directory fits up to 259 characters; with the 21 of
    // "\Drivers\Wdf01000.sys" up to 238.
    const struct {
        std::size_t length;
        // 238 + 21 = 259 characters still fit; at 239 the driver path reaches 260, so the listing
        // runs but no version is read. From 260 on, neither happens.
        bool listed, kmdfRead;
    } cases[] = {{238, true, true}, {239, true, false}, {259, true, false}, {260, false, false}, {4000, false, false}};
    for (const auto& c : cases) {
        fake::reset();
        fake::layer().systemDirectory = std::u16string(c.length, u'w');
        kestrane::runReport(1);
        const auto& calls = fake::layer().calls;
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "FindFirstFileW WUDFx*.dll"), c.listed) << c.length;
        // With an oversized system directory the one remaining call is the restore of the start
        // directory.
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "SetCurrentDirectoryW"), c.listed ? 2 : 1) << c.length;
        EXPECT_EQ(fake::layer().versionPaths.size(), c.kmdfRead ? 1u : 0u) << c.length;
        if (c.kmdfRead) {
            EXPECT_EQ(fake::layer().versionPaths[0].size(), 259u);
        }
        EXPECT_EQ(fake::layer().currentDirectory, u"C:\\start") << c.length;
    }
}

// A start directory that fits `resdir` is set again at the end. One that
// does not (a POSIX host's, where the layer itself puts it back when the
// run ends) is never set cut short, and the run still reports on the
// system directory.
TEST_F(ReportRun, StartDirectoryIsSetAgainOnlyWhole) {
    for (std::size_t length : {259u, 260u, 300u, 5000u}) {
        fake::reset();
        // The leading slash counts towards `length`, hence one fewer filler character.
        fake::layer().startDirectory = u"/" + std::u16string(length - 1, u's');
        kestrane::runReport(1);
        const auto& calls = fake::layer().calls;
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "FindFirstFileW WUDFx*.dll"), 1) << length;
        // 259 characters and a terminator fill 260 places, so that length is restored by a second
        // set; from 260 on, only the change to the system directory is made, and the run ends
        // there.
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "SetCurrentDirectoryW"), length < 260 ? 2 : 1) << length;
        EXPECT_EQ(fake::layer().currentDirectory,
                  length < 260 ? fake::layer().startDirectory : fake::layer().systemDirectory) << length;
    }
}

}  // namespace

#include "winsvc/posixpath.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture_tree.h"

namespace {

namespace fs = std::filesystem;
using fixture::ScopedCurrentDirectory;
using fixture::TempTree;

std::u16string wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Resolves `path` with nothing kept, and again with a run's memory, which
// must find the same.
std::optional<fs::path> resolved(const std::u16string& path) {
    winsvc::PathMemory fresh;
    winsvc::PathMemory kept;
    kept.active = true;
    const std::optional<std::string> found = winsvc::resolvePath(path, fresh);
    const std::optional<std::string> remembered = winsvc::resolvePath(path, kept);
    EXPECT_EQ(found.has_value(), remembered.has_value());
    if (!found || !remembered) return std::nullopt;
    EXPECT_EQ(fs::canonical(*found), fs::canonical(*remembered));
    return fs::canonical(*found);
}

TEST(ResolvePath, SeparatorsDotsAndCase) {
    TempTree tree;
    tree.directory("Windows/System32/drivers");
    tree.file("Windows/System32/drivers/Wdf01000.sys");
    ScopedCurrentDirectory inside(tree.root / "Windows/System32");
    const std::u16string root = wide(fs::canonical(tree.root).string());
    const fs::path windows = fs::canonical(tree.root / "Windows");
    const struct {
        std::u16string path;
        std::optional<fs::path> found;
    } cases[] = {
        {root + u"\\windows/SYSTEM32\\Drivers", windows / "System32/drivers"},
        {root + u"\\\\Windows\\\\system32\\.\\drivers\\WDF01000.SYS", windows / "System32/drivers/Wdf01000.sys"},
        {u"drivers\\wdf01000.sys", windows / "System32/drivers/Wdf01000.sys"},
        {u"..\\.\\..\\WINDOWS", windows},
        {u".", windows / "System32"},
        {u"System33", std::nullopt},
        {u"drivers\\missing\\Wdf01000.sys", std::nullopt},
        {u"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
        EXPECT_EQ(resolved(c.path), c.found);
    }
}

TEST(ResolvePath, ExactComponentWinsThenNtfsOrder) {
    TempTree tree;
    for (const char* name : {"sys", "SYS", "Sys", "aB", "Ab", "Abcdefghijkl", "aBcdefghijkl", "Syst\u00e8me",
                             "SYST\u00c8ME", "x\u00e9", "\u2c6fx", "\u023a", "\u1ea1b", "\u1ea0b", "\u0561"}) {
        tree.directory(fs::path(name) / name);
    }
    const fs::path root = fs::canonical(tree.root);
    for (const char* name : {"sys", "SYS", "Sys"}) {
        EXPECT_EQ(resolved(wide(root.string()) + u"\\" + wide(name) + u"\\" + wide(name)), root / name / name);
    }
    // No exact match: of the names equal when upper-cased, the first in
    // ordinal order of their own units, whether the name is short and ASCII,
    // long, or not ASCII.
    const struct {
        std::u16string asked;
        const char* found;
    } cases[] = {
        {u"AB", "Ab"},
        {u"ab", "Ab"},
        {u"ABCDEFGHIJKL", "Abcdefghijkl"},
        {u"syst\u00e8me", "SYST\u00c8ME"},
        {u"X\u00c9", "x\u00e9"},
        {u"\u0250X", "\u2c6fx"},  // three bytes asked, four found
        {u"\u2c65", "\u023a"},    // three bytes asked, two found
        {u"\u1ea1B", "\u1ea0b"},
        {u"\u0531", "\u0561"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolved(wide(root.string()) + u"\\" + c.asked), root / c.found) << c.found;
    }
}

// A tree's own entries never stand in for the components of a path, even
// when their POSIX names spell the whole path with "\".
TEST(ResolvePath, NoEntryStandsInForSeveralComponents) {
    TempTree tree;
    tree.file("Windows/system32/Drivers/Wdf01000.sys", "real");
    tree.file("Windows\\system32/Drivers/Wdf01000.sys", "planted");
    tree.file("Windows\\system32\\Drivers\\Wdf01000.sys", "planted");
    tree.file("Windows/system32\\Drivers\\Wdf01000.sys", "planted");
    const fs::path root = fs::canonical(tree.root);
    const std::u16string base = wide(root.string());
    for (const std::u16string& path : {base + u"/Windows\\system32\\Drivers\\Wdf01000.sys",
                                       base + u"\\windows\\System32\\drivers\\wdf01000.sys"}) {
        EXPECT_EQ(resolved(path), root / "Windows/system32/Drivers/Wdf01000.sys");
    }
    fs::remove_all(root / "Windows");
    EXPECT_EQ(resolved(base + u"/Windows\\system32\\Drivers\\Wdf01000.sys"), std::nullopt);
}

// A run reads each directory once: what it read answers later lookups,
// even from another current directory.
TEST(ResolvePath, ARunsMemoryAnswersWhatItHasRead) {
    TempTree tree;
    tree.directory("Windows/System32/drivers");
    const fs::path root = fs::canonical(tree.root);
    winsvc::PathMemory memory;
    memory.active = true;
    const std::u16string system = wide(root.string()) + u"/WINDOWS/system32";
    ASSERT_TRUE(winsvc::resolvePath(system + u"/Drivers", memory));
    winsvc::Listing scratch;
    ASSERT_TRUE(winsvc::listingOf((root / "Windows/System32").string(), memory, scratch));
    fs::rename(root / "Windows/System32/drivers", root / "Windows/System32/other");
    {
        ScopedCurrentDirectory elsewhere(root);
        const std::optional<std::string> found = winsvc::resolvePath(system + u"/Drivers", memory);
        EXPECT_EQ(found, (root / "Windows/System32/drivers").string());
        // A listing read before the change is what the run goes on seeing.
        std::vector<std::string> names;
        winsvc::forEachEntry(*winsvc::listingOf((root / "Windows/System32").string(), memory, scratch),
                             [&](std::string_view name, bool isDirectory) {
                                 if (name != "." && name != "..") names.emplace_back(std::string(name) + (isDirectory ? "/" : ""));
                             });
        EXPECT_EQ(names, std::vector<std::string>{"drivers/"});
    }
    // Without a memory, the file system is asked afresh.
    winsvc::PathMemory fresh;
    EXPECT_EQ(winsvc::resolvePath(system + u"/Drivers", fresh), std::nullopt);
    EXPECT_EQ(winsvc::resolvePath(system + u"/Other", fresh), (root / "Windows/System32/other").string());
}

}  // namespace

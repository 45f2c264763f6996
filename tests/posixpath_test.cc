#include "winsvc/posixpath.h"

#include <gtest/gtest.h>

#include <string>

#include "fixture_tree.h"

namespace {

namespace fs = std::filesystem;
using fixture::ScopedCurrentDirectory;
using fixture::TempTree;

std::u16string wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::optional<fs::path> resolved(const std::u16string& path) {
    const std::optional<std::string> found = winsvc::resolvePath(path);
    if (!found) return std::nullopt;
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
                             "SYST\u00c8ME", "x\u00e9"}) {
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
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolved(wide(root.string()) + u"\\" + c.asked), root / c.found) << c.found;
    }
}

}  // namespace

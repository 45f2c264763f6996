#include "winsvc/posixpath.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fixture_tree.h"
#include "winsvc/hostfs.h"

namespace {

namespace fs = std::filesystem;
using fixture::ScopedCurrentDirectory;
using fixture::TempTree;
using winsvc::DirectoryHandle;
using winsvc::DirectoryMemory;
using winsvc::FileHandle;
using winsvc::WindowsPath;

std::u16string wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// --- Paths as text -----------------------------------------------------------

std::string described(const WindowsPath& path) {
    std::string text = path.base == WindowsPath::Base::root ? "/" : path.base == WindowsPath::Base::start ? "start:" : "";
    for (std::size_t i = 0; i < path.parents; ++i) text += "../";
    for (const std::u16string& component : path.components) text += std::string(component.begin(), component.end()) + "|";
    return text;
}

// As Wine applies them to the paths the Windows program is given (the
// layer's calls under Wine are the judge of these rules end to end).
TEST(ParseWindowsPath, TextRulesAsGetFullPathNameAppliesThem) {
    const struct {
        std::u16string text;
        const char* read;
    } cases[] = {
        {u"C", "C|"},
        {u"\\windows\\system32", "/windows|system32|"},
        {u"/windows//system32\\\\", "/windows|system32|"},
        {u"\\windows\\nosuch\\..", "/windows|"},
        {u"\\windows.", "/windows|"},
        {u"\\windows. .", "/windows|"},
        {u"\\windows ", "/windows|"},
        {u"\\windows.\\", "/windows|"},
        // Before a separator, one trailing dot goes and nothing else.
        {u"\\windows..\\x", "/windows.|x|"},
        {u"\\windows \\x", "/windows |x|"},
        {u"\\windows...\\system32 . \\x. .", "/windows..|system32 . |x|"},
        {u"\\a\\...\\b\\...", "/a|b|"},  // only dots left: nothing to look up
        {u"\\..\\..\\windows", "/windows|"},
        {u"..\\..\\windows\\.\\x\\..", "../../windows|"},
        {u"a\\..\\..\\b", "../b|"},
        {u".", ""},
        {u"\\", "/"},
        {u"\\\\?\\start\\Windows\\..\\..\\x", "start:../x|"},
        {u"\\\\?\\startx", "/?|startx|"},
        {u" .a. ", " .a|"},  // only trailing dots and spaces go
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
        const std::optional<WindowsPath> path = winsvc::parseWindowsPath(c.text);
        ASSERT_TRUE(path);
        EXPECT_EQ(described(*path), c.read);
    }
    EXPECT_FALSE(winsvc::parseWindowsPath(u""));
    EXPECT_FALSE(winsvc::parseWindowsPath(u"   "));
}

TEST(ParseWindowsPath, RelativePathsAppendToTheCurrentOneAsText) {
    const WindowsPath current = *winsvc::parseWindowsPath(u"\\a\\b");
    EXPECT_EQ(described(winsvc::appendRelative(current, *winsvc::parseWindowsPath(u"..\\c"))), "/a|c|");
    EXPECT_EQ(described(winsvc::appendRelative(current, *winsvc::parseWindowsPath(u"..\\..\\..\\d"))), "/d|");
    const WindowsPath start = *winsvc::parseWindowsPath(u"\\\\?\\start\\x");
    EXPECT_EQ(described(winsvc::appendRelative(start, *winsvc::parseWindowsPath(u"..\\..\\y"))), "start:../y|");
}

// --- Lookups ---------------------------------------------------------------

// The host's methods, with each listing counted: the one way to tell what
// was read again from what was remembered.
struct CountedSource {
    static inline int listings = 0;
    static inline int misses = 0;  // directories looked up and found missing, one or several components
    static inline int opened = 0;  // directories opened by name
    static inline winsvc::SourceMethods methods{};
    static bool list(const DirectoryHandle& directory, winsvc::EntryVisitor visit, void* context) {
        ++listings;
        return winsvc::hostCurrentDirectory().methods->list(directory, visit, context);
    }
    static winsvc::OpenResult counted(winsvc::OpenResult result) {
        if (result == winsvc::OpenResult::missing) ++misses;
        if (result == winsvc::OpenResult::opened) ++opened;
        return result;
    }
    static winsvc::OpenResult openDirectory(const DirectoryHandle& parent, std::string_view name,
                                            DirectoryHandle& child) {
        return counted(winsvc::hostCurrentDirectory().methods->openDirectory(parent, name, child));
    }
    static winsvc::OpenResult openDirectoryPath(const DirectoryHandle& parent, std::string_view names,
                                                DirectoryHandle& child) {
        return counted(winsvc::hostCurrentDirectory().methods->openDirectoryPath(parent, names, child));
    }
    static DirectoryHandle current() {
        methods = *winsvc::hostCurrentDirectory().methods;
        methods.list = list;
        methods.openDirectory = openDirectory;
        methods.openDirectoryPath = openDirectoryPath;
        DirectoryHandle handle = winsvc::hostCurrentDirectory();
        handle.methods = &methods;
        return handle;
    }
};

bool openCountedRoot(DirectoryHandle& root) {
    if (!winsvc::openHostDirectory("/", root)) return false;
    root.methods = &CountedSource::methods;
    return true;
}

winsvc::PathBases countedBases() {
    winsvc::PathBases bases;
    bases.current = CountedSource::current();
    bases.openRoot = openCountedRoot;
    return bases;
}

fs::path pathOf(int fd) {
    return fd == AT_FDCWD ? fs::current_path() : fs::read_symlink("/proc/self/fd/" + std::to_string(fd));
}

// The host path that `path` names, a directory or a file; with a memory or without.
std::optional<fs::path> resolvedWith(const std::u16string& text, DirectoryMemory& memory) {
    const std::optional<WindowsPath> path = winsvc::parseWindowsPath(text);
    if (!path) return std::nullopt;
    const winsvc::PathBases bases = countedBases();
    DirectoryHandle directory;
    if (winsvc::openPathDirectory(*path, bases, memory, directory)) {
        const fs::path found = pathOf(directory.fd);
        winsvc::closeDirectory(directory);
        return found;
    }
    FileHandle file;
    if (winsvc::openPathFile(*path, bases, memory, nullptr, file) != winsvc::OpenResult::opened) return std::nullopt;
    const fs::path found = pathOf(file.fd);
    winsvc::closeFile(file);
    return found;
}

// Resolves `path` with nothing kept, and again with a run's memory, which
// must find the same.
std::optional<fs::path> resolved(const std::u16string& path) {
    DirectoryMemory fresh;
    DirectoryMemory kept;
    kept.active = true;
    const std::optional<fs::path> found = resolvedWith(path, fresh);
    EXPECT_EQ(found, resolvedWith(path, kept));
    return found;
}

// Dates a directory's last change well in the past, as an installation's
// directories are, so that a run may keep what it reads of it.
void settle(const fs::path& directory) {
    const timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, directory.c_str(), times, 0), 0);
}

// Dated a day ahead, so that it counts as changed just now however long the
// test takes.
void unsettle(const fs::path& directory) {
    timespec now{};
    ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &now), 0);
    const timespec times[2] = {{now.tv_sec + 86400, 0}, {now.tv_sec + 86400, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, directory.c_str(), times, 0), 0);
}

TEST(OpenPath, SeparatorsDotsAndCase) {
    TempTree tree;
    tree.directory("Windows/System32/drivers");
    tree.file("Windows/System32/drivers/Wdf01000.sys");
    tree.file("Windows/System32/kernel32.dll");
    ScopedCurrentDirectory inside(tree.root / "Windows/System32");
    const std::u16string root = wide(fs::canonical(tree.root).string());
    const fs::path windows = fs::canonical(tree.root / "Windows");
    const struct {
        std::u16string path;
        std::optional<fs::path> found;
    } cases[] = {
        {root + u"\\windows/SYSTEM32\\Drivers", windows / "System32/drivers"},
        {root + u"\\\\Windows\\\\system32\\.\\drivers\\WDF01000.SYS", windows / "System32/drivers/Wdf01000.sys"},
        {root + u"\\Windows.\\nosuch\\..\\system32\\kernel32.dll. .", windows / "System32/kernel32.dll"},
        {u"drivers\\wdf01000.sys", windows / "System32/drivers/Wdf01000.sys"},
        {u"..\\.\\..\\WINDOWS", windows},
        {u".", windows / "System32"},
        {u"System33", std::nullopt},
        {u"drivers\\missing\\Wdf01000.sys", std::nullopt},
        {u"kernel32.dll\\x", std::nullopt},
        {u"drivers\\wdf01000.sys\\", std::nullopt},  // a final separator names a directory
        {u"drivers\\", windows / "System32/drivers"},
        {u"", std::nullopt},
        {u"  ", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
        EXPECT_EQ(resolved(c.path), c.found);
    }
}

TEST(OpenPath, ExactComponentWinsThenNtfsOrder) {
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
TEST(OpenPath, NoEntryStandsInForSeveralComponents) {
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

// A directory that cannot be read can still be passed through, as on
// Windows, where listing a directory and traversing it are rights of their
// own. Root reads every directory, so as root the lookups are made by a
// child that has become nobody.
TEST(OpenPath, ADirectoryThatCannotBeReadIsPassedThrough) {
    TempTree tree;
    tree.file("locked/Windows/kernel32.dll");
    const fs::path root = fs::canonical(tree.root);
    fs::permissions(root, fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);
    fs::permissions(root / "locked", fs::perms::owner_exec | fs::perms::others_exec);
    const auto lookups = [&] {
        DirectoryMemory memory;
        return resolvedWith(wide(root.string()) + u"/locked/Windows/kernel32.dll", memory) ==
                   root / "locked/Windows/kernel32.dll" &&
               !resolvedWith(wide(root.string()) + u"/locked/windows", memory);
    };
    if (::geteuid() != 0) {
        EXPECT_TRUE(lookups());
        return;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        const bool dropped = ::setgid(65534) == 0 && ::setuid(65534) == 0;
        ::_exit(dropped && lookups() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// --- What a run remembers ----------------------------------------------------

std::vector<std::string> namesIn(const std::u16string& text, DirectoryMemory& memory) {
    std::vector<std::string> names;
    DirectoryHandle directory;
    if (!winsvc::openPathDirectory(*winsvc::parseWindowsPath(text), countedBases(), memory, directory)) return names;
    winsvc::forEachEntry(directory, memory, [&](std::string_view name, winsvc::EntryKind) {
        names.emplace_back(name);
        return true;
    });
    winsvc::closeDirectory(directory);
    std::sort(names.begin(), names.end());
    return names;
}

TEST(DirectoryMemory, ASettledDirectoryIsReadOnceWhicheverWayItIsReached) {
    TempTree tree;
    tree.directory("Windows/System32/drivers");
    tree.file("Windows/System32/kernel32.dll");
    fs::create_directory_symlink("Windows", tree.root / "link");
    settle(tree.root / "Windows/System32");
    unsettle(tree.root / "Windows");
    ScopedCurrentDirectory inside(tree.root);
    DirectoryMemory memory;
    memory.active = true;
    CountedSource::listings = 0;
    EXPECT_EQ(namesIn(u"Windows\\System32", memory), (std::vector<std::string>{"drivers", "kernel32.dll"}));
    EXPECT_EQ(CountedSource::listings, 1);
    // The same directory through a link, and through "..": answered from
    // what was read, the case-folded lookup of "Drivers" too.
    EXPECT_EQ(resolvedWith(u"link\\system32\\Drivers", memory), fs::canonical(tree.root / "Windows/System32/drivers"));
    EXPECT_EQ(resolvedWith(u"Windows\\System32\\drivers\\..\\DRIVERS", memory),
              fs::canonical(tree.root / "Windows/System32/drivers"));
    EXPECT_EQ(CountedSource::listings, 2);  // the one other read: Windows, for "system32" through the link
    EXPECT_EQ(memory.listings.size(), 1u);  // Windows itself changed just now, so it is not kept
}

TEST(DirectoryMemory, ExactNameWinsOverWhatWasRead) {
    TempTree tree;
    for (const char* name : {"SYS", "Sys", "sys"}) tree.directory(name);
    settle(tree.root);
    ScopedCurrentDirectory inside(tree.root);
    DirectoryMemory memory;
    memory.active = true;
    EXPECT_EQ(resolvedWith(u"sYS", memory), fs::canonical(tree.root / "SYS"));  // read: first in NTFS order
    ASSERT_EQ(memory.listings.size(), 1u);
    for (const char* name : {"SYS", "Sys", "sys"}) EXPECT_EQ(resolvedWith(wide(name), memory), fs::canonical(tree.root / name));
}

// A change made between two lookups is seen: what was kept is under the
// time the directory last changed, and a failed lookup is not kept at all.
TEST(DirectoryMemory, AChangeBetweenTwoLookupsIsSeen) {
    TempTree tree;
    tree.directory("System32/drivers");
    settle(tree.root / "System32");
    ScopedCurrentDirectory inside(tree.root / "System32");
    DirectoryMemory memory;
    memory.active = true;
    EXPECT_EQ(resolvedWith(u"Drivers", memory), fs::canonical(tree.root / "System32/drivers"));
    EXPECT_EQ(resolvedWith(u"Missing", memory), std::nullopt);
    fs::rename(tree.root / "System32/drivers", tree.root / "System32/old");
    tree.directory("System32/MISSING");
    EXPECT_EQ(resolvedWith(u"Drivers", memory), std::nullopt);
    EXPECT_EQ(resolvedWith(u"missing", memory), fs::canonical(tree.root / "System32/MISSING"));
    EXPECT_EQ(resolvedWith(u"OLD", memory), fs::canonical(tree.root / "System32/old"));
}

// A name found in another case is not looked up as spelled again where the
// directory is unchanged, nor the last component of a path opened at once
// looked up twice as spelled; an entry of the exact name made since wins.
TEST(DirectoryMemory, ANameFoundInAnotherCaseIsNotMissedTwice) {
    TempTree tree;
    tree.directory("Windows/System32/drivers");
    settle(tree.root / "Windows/System32");
    ScopedCurrentDirectory inside(tree.root);
    DirectoryMemory memory;
    memory.active = true;
    const fs::path drivers = fs::canonical(tree.root / "Windows/System32/drivers");
    CountedSource::misses = 0;
    EXPECT_EQ(resolvedWith(u"Windows\\System32\\Drivers", memory), drivers);
    EXPECT_EQ(CountedSource::misses, 1);  // Windows/System32/Drivers at once
    EXPECT_EQ(resolvedWith(u"Windows\\System32\\Drivers", memory), drivers);
    EXPECT_EQ(CountedSource::misses, 2);
    ScopedCurrentDirectory system(tree.root / "Windows/System32");
    EXPECT_EQ(resolvedWith(u"Drivers", memory), drivers);
    EXPECT_EQ(CountedSource::misses, 2);
    tree.directory("Windows/System32/Drivers");
    EXPECT_EQ(resolvedWith(u"Drivers", memory), fs::canonical(tree.root / "Windows/System32/Drivers"));
    EXPECT_EQ(resolvedWith(u"drivers", memory), drivers);
}

// A directory that a settled listing names, and that is no link, is held
// once opened: looked up again while its parent is unchanged, it is not
// opened again. A link is opened each time, since where it leads may change
// with its parent unchanged, and so is a directory whose parent changed.
TEST(DirectoryMemory, ADirectoryNamedByASettledListingIsHeldWhileItsParentIsUnchanged) {
    TempTree tree;
    tree.directory("System32/drivers");
    tree.directory("elsewhere");
    fs::create_directory_symlink("../elsewhere", tree.root / "System32/link");
    settle(tree.root / "System32");
    ScopedCurrentDirectory inside(tree.root / "System32");
    DirectoryMemory memory;
    memory.active = true;
    const fs::path drivers = fs::canonical(tree.root / "System32/drivers");
    CountedSource::opened = 0;
    EXPECT_EQ(resolvedWith(u"Drivers", memory), drivers);
    EXPECT_EQ(CountedSource::opened, 1);
    for (const char16_t* spelling : {u"Drivers", u"DRIVERS"}) {
        EXPECT_EQ(resolvedWith(spelling, memory), drivers);
        EXPECT_EQ(CountedSource::opened, 1);
    }
    // The link's target replaced, its parent untouched.
    EXPECT_EQ(resolvedWith(u"LINK", memory), fs::canonical(tree.root / "elsewhere"));
    fs::rename(tree.root / "elsewhere", tree.root / "before");
    tree.directory("elsewhere");
    EXPECT_EQ(resolvedWith(u"LINK", memory), fs::canonical(tree.root / "elsewhere"));
    // The directory replaced: its parent changed, just now, and then as if
    // long enough ago to be kept again.
    fs::rename(tree.root / "System32/drivers", tree.root / "System32/old");
    tree.directory("System32/drivers");
    EXPECT_EQ(resolvedWith(u"Drivers", memory), fs::canonical(tree.root / "System32/drivers"));
    const timespec later[2] = {{1'000'000'100, 0}, {1'000'000'100, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (tree.root / "System32").c_str(), later, 0), 0);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(resolvedWith(u"Drivers", memory), fs::canonical(tree.root / "System32/drivers"));
}

// A directory changed in the last seconds could change again within the
// same tick of its clock unseen, so it is never kept: each lookup reads it.
TEST(DirectoryMemory, ADirectoryChangedJustNowIsReadEachTime) {
    TempTree tree;
    tree.directory("System32/drivers");
    unsettle(tree.root / "System32");
    ScopedCurrentDirectory inside(tree.root / "System32");
    DirectoryMemory memory;
    memory.active = true;
    CountedSource::listings = 0;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(resolvedWith(u"DRIVERS", memory));
    EXPECT_EQ(CountedSource::listings, 3);
    EXPECT_TRUE(memory.listings.empty());
}

// What is kept never passes the budget, however many or large the
// directories read; a directory too large for it is read each time.
TEST(DirectoryMemory, KeepsNoMoreThanItsBudget) {
    TempTree tree;
    const std::string longName(200, 'n');
    for (int d = 0; d < 12; ++d) {
        const fs::path directory = tree.directory("d" + std::to_string(d));
        const int files = d == 0 ? 1200 : 300;  // 1200 names of 200 bytes pass the budget alone
        for (int i = 0; i < files; ++i) tree.file(directory / (longName + std::to_string(i)));
        tree.directory(directory / "Sub");
        settle(directory);
    }
    ScopedCurrentDirectory inside(tree.root);
    DirectoryMemory memory;
    memory.active = true;
    CountedSource::listings = 0;
    for (int round = 0; round < 2; ++round) {
        for (int d = 0; d < 12; ++d) {
            EXPECT_TRUE(resolvedWith(u"d" + wide(std::to_string(d)) + u"\\sub", memory));
            std::size_t kept = 0;
            for (const auto& listing : memory.listings) kept += listing.entries.size();
            EXPECT_LE(kept, winsvc::directoryMemoryBudget);
        }
    }
    EXPECT_LE(memory.listings.size(), 8u);
    // Nothing was kept of d0; of the rest, what the budget held.
    EXPECT_GT(CountedSource::listings, 13);
    for (const auto& listing : memory.listings) EXPECT_LT(listing.entries.size(), 1200 * 200u);
}

TEST(DirectoryMemory, NothingIsKeptOutsideARun) {
    TempTree tree;
    tree.directory("System32/drivers");
    settle(tree.root / "System32");
    ScopedCurrentDirectory inside(tree.root / "System32");
    DirectoryMemory memory;
    CountedSource::listings = 0;
    EXPECT_TRUE(resolvedWith(u"DRIVERS", memory));
    EXPECT_TRUE(resolvedWith(u"DRIVERS", memory));
    EXPECT_EQ(CountedSource::listings, 2);
    EXPECT_TRUE(memory.listings.empty());
}

// A directory read whole that is too large to keep is not read again to
// find a name's case: its spellings are tried, and they find what a
// reading finds in the same entries without the filler (the exact name
// there, else the first in NTFS order, a file or a dangling link among
// them), twice over. A name with too many letters, or not ASCII, is read for.
TEST(DirectoryMemory, ALargeDirectoryFoldsANameAsItsListingWouldWithoutAReading) {
    TempTree tree;
    for (const char* place : {"small", "large"}) {
        const fs::path directory = tree.directory(place);
        tree.directory(directory / "drivers");
        tree.file(directory / "SYS");
        tree.directory(directory / "sys");
        tree.directory(directory / "aB");
        tree.directory(directory / "Ab");
        tree.directory(directory / "Abcdefghijkl");
        tree.directory(directory / "Syst\u00e8me");
        fs::create_symlink("nowhere", directory / "Link");
    }
    const std::string longName(200, 'n');
    for (int i = 0; i < 1200; ++i) tree.file(tree.root / "large" / (longName + std::to_string(i)));
    settle(tree.root / "small");
    settle(tree.root / "large");
    ScopedCurrentDirectory inside(tree.root);
    const std::u16string asked[] = {u"Drivers", u"DRIVERS", u"drivers", u"Sys", u"sYS", u"sys", u"AB",
                                    u"ab",      u"Link",    u"LINK",    u"missing"};
    const auto underSmall = [&](const std::optional<fs::path>& found) {
        return found ? std::optional<fs::path>(fs::canonical(tree.root / "large") / found->filename()) : found;
    };
    DirectoryMemory memory;
    memory.active = true;
    ASSERT_EQ(namesIn(u"large", memory).size(), 1208u);
    CountedSource::listings = 0;
    for (int round = 0; round < 2; ++round) {
        for (const std::u16string& name : asked) {
            SCOPED_TRACE(std::string(name.begin(), name.end()));
            DirectoryMemory reading;
            reading.active = true;
            const std::optional<fs::path> judged = underSmall(resolvedWith(u"small\\" + name, reading));
            const int before = CountedSource::listings;
            EXPECT_EQ(resolvedWith(u"large\\" + name, memory), judged);
            EXPECT_EQ(CountedSource::listings, before) << "the large directory read again";
        }
    }
    for (const std::u16string name : {u"ABCDEFGHIJKL", u"SYST\u00c8ME"}) {
        const int before = CountedSource::listings;
        EXPECT_EQ(resolvedWith(u"large\\" + name, memory), fs::canonical(tree.root / "large") /
                                                               (name[0] == u'A' ? "Abcdefghijkl" : "Syst\u00e8me"));
        EXPECT_EQ(CountedSource::listings, before + 1);
    }
}

// Windows looks a full path that lies under the current directory up from
// that directory's handle; so does the layer, with the current directory's
// own path as it was set.
TEST(OpenPath, AFullPathUnderTheCurrentDirectoryStartsFromIt) {
    TempTree tree;
    tree.file("Windows/System32/kernel32.dll");
    tree.file("Other/System32/kernel32.dll");
    ScopedCurrentDirectory inside(tree.root / "Other/System32");
    const WindowsPath current = *winsvc::parseWindowsPath(u"\\Some\\WINDOWS\\system32");
    winsvc::PathBases bases = countedBases();
    bases.currentPath = &current;
    DirectoryMemory memory;
    FileHandle file;
    ASSERT_EQ(winsvc::openPathFile(*winsvc::parseWindowsPath(u"\\some\\windows\\SYSTEM32\\kernel32.dll"), bases,
                                   memory, nullptr, file),
              winsvc::OpenResult::opened);
    EXPECT_EQ(pathOf(file.fd), fs::canonical(tree.root / "Other/System32/kernel32.dll"));
    winsvc::closeFile(file);
    // Another full path is looked up from the root.
    EXPECT_NE(winsvc::openPathFile(*winsvc::parseWindowsPath(u"\\some\\windows\\kernel32.dll"), bases, memory, nullptr,
                                   file),
              winsvc::OpenResult::opened);
}

}  // namespace

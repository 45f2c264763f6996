// A seeded, randomized differential test: random trees of Windows-valid
// names in the prefix's own system32, each run by the Windows program under
// Wine and by the Linux program (windir at the prefix's drive_c/windows),
// which must print the same report once the Linux program's UTF-8 is read
// as UTF-16 and written as the Windows program writes it: a unit below 256
// as that byte, any other as "?", and CR LF line ends.
//
// Each tree also sets Wine's Windows version and gives system32 a
// kernel32.dll of that version (the Linux program tells the OS version
// from its file version), and sometimes a runtime, Drivers\Wdf01000.sys,
// taken from Wine's PE files or the fixtures.
//
// Wine lists a Unix directory in an order of its own making, whatever the
// order of readdir: "." and "..", then ordinal on the upper-cased UTF-16
// units, the shorter of two names that share a prefix first, and names
// equal once upper-cased by their own units. That is the NTFS order the
// Linux program keeps, so the UMDF lines must come in the same order.
//
// As many trees run as fit in KESTRANE_RANDOM_SECONDS (60 by default). The
// seed is printed; KESTRANE_RANDOM_SEED sets it, to repeat a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "winsvc/textcodec.h"
#include "winsvc/winnames.h"
#include "wine_prefix.h"

namespace {

namespace fs = std::filesystem;
using wine_prefix::Wine;
using wine_prefix::windows;

const fs::path system32 = windows / "system32";
const fs::path runtime = system32 / "drivers/Wdf01000.sys";

// --- The letters names are made of -------------------------------------

struct Script {
    const char* name;
    char32_t first, last;
};

// The scripts whose letters the random names take, beside ASCII. Wine's
// upper-case mapping and our table (that of an NTFS volume) are known to
// differ on U+0130 and the Georgian letters, and on a few letters that
// Unicode paired after the volume's table was made (the list is in
// tests/wine_upcase_test.cc): names that hold them sort differently, so
// those are left out (leftOutUnits). To try more scripts, add them here.
const Script nameScripts[] = {
    {"Latin-1", 0x00C0, 0x00FF},
    {"Latin Extended-A", 0x0100, 0x017F},
    {"Latin Extended-B", 0x0180, 0x024F},
    {"Greek", 0x0386, 0x03CE},
    {"Cyrillic", 0x0400, 0x04FF},
    {"Armenian", 0x0531, 0x0586},
    {"Hebrew", 0x05D0, 0x05EA},
    {"Arabic", 0x0620, 0x064A},
    {"Devanagari", 0x0905, 0x0939},
    {"Thai", 0x0E01, 0x0E2E},
    {"Latin Extended Additional", 0x1E00, 0x1EFF},
    {"Greek Extended", 0x1F00, 0x1FBC},
    {"Roman numerals", 0x2160, 0x217F},
    {"Circled letters", 0x24B6, 0x24E9},
    {"Glagolitic", 0x2C00, 0x2C5E},
    {"Hiragana", 0x3041, 0x3096},
    {"CJK ideographs", 0x4E00, 0x4FFF},
    {"Hangul syllables", 0xAC00, 0xACFF},
    {"Fullwidth Latin", 0xFF21, 0xFF5A},
    {"Deseret", 0x10400, 0x1044F},
    {"Mathematical bold", 0x1D400, 0x1D433},
};

bool leftOutUnit(char32_t c) {
    // Not letters that a name may hold: the multiplication and division
    // signs, and the C1 controls' neighbours are outside the scripts above.
    if (c == 0x00D7 || c == 0x00F7) return true;
    // Dotted capital I, which Wine and our table each keep apart from "i".
    if (c == 0x0130) return true;
    // Letters Wine upper-cases and our table does not.
    if (c == 0x023F || c == 0x0240 || c == 0x0252 || c == 0x025C || c == 0x0261 || c == 0x0265 || c == 0x0266 ||
        c == 0x026A || c == 0x026C || c == 0x0282 || c == 0x0287 || c == 0x029D || c == 0x029E || c == 0x03F3 ||
        c == 0x2C5F)
        return true;
    // Greek: code points Unicode leaves unassigned in the range.
    return c == 0x0387 || c == 0x038B || c == 0x038D || c == 0x03A2;
}

// ASCII that a Windows name may hold, beside letters and digits.
constexpr char asciiPunctuation[] = " .-_~!#$%&'()+,;=@[]^`{}";

std::u16string toUtf16(const std::u32string& text) {
    std::u16string units;
    for (const char32_t c : text) {
        if (c < 0x10000) {
            units.push_back(static_cast<char16_t>(c));
        } else {
            units.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        }
    }
    return units;
}

std::string toUtf8(const std::u32string& text) {
    std::string bytes;
    for (const char32_t c : text) {
        if (c < 0x80) {
            bytes.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            bytes.push_back(static_cast<char>(0xC0 | c >> 6));
            bytes.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            bytes.push_back(static_cast<char>(0xE0 | c >> 12));
            bytes.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
            bytes.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            bytes.push_back(static_cast<char>(0xF0 | c >> 18));
            bytes.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
            bytes.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
            bytes.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return bytes;
}

// The bytes the Windows program writes for the text that the Linux program
// wrote as `utf8`: each UTF-16 unit below 256 as that byte, any other as
// "?" (a byte that is not UTF-8 stands for U+FFFD), each LF as CR LF.
std::string asWindowsWritesIt(const std::string& utf8) {
    std::string out;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(utf8[i]); };
    for (std::size_t i = 0; i < utf8.size();) {
        const unsigned char lead = byte(i);
        std::size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead < 0xE0 ? 2 : lead >= 0xE0 && lead < 0xF0 ? 3
                                                                          : lead >= 0xF0 && lead < 0xF5 ? 4
                                                                                                        : 0;
        char32_t c = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        for (std::size_t k = 1; k < length; ++k) {
            if (i + k >= utf8.size() || (byte(i + k) & 0xC0) != 0x80) {
                length = 0;
                break;
            }
            c = c << 6 | (byte(i + k) & 0x3F);
        }
        const bool valid = length > 0 && !(length == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) &&
                           !(length == 4 && (c < 0x10000 || c > 0x10FFFF));
        if (!valid) {
            out.push_back('?');
            ++i;
            continue;
        }
        if (c == '\n') out += "\r\n";
        else if (c < 0x100) out.push_back(static_cast<char>(c));
        else out += c < 0x10000 ? "?" : "??";
        i += length;
    }
    return out;
}

// --- Random trees -------------------------------------------------------

struct Version {
    const char* wine;      // HKCU\Software\Wine\Version
    const char* kernel32;  // fixture for system32\kernel32.dll; null for Wine's own
};

// Wine's own kernel32.dll has a 10.0 file version, so serves for 6.2 and later.
const Version versions[] = {
    {"win7", "kernel32-win7-pe32plus.dll"},
    {"vista", "kernel32-vista-pe32plus.dll"},
    {"win8", nullptr},
    {"win10", nullptr},
    {"win10", "kernel32-win10-pe32plus.dll"},
};

// Runtimes a tree may have, beside Wine's own PE files. The fixture with
// several languages is not among them: which one Windows takes depends on
// the user interface language.
const char* const runtimeFixtures[] = {
    "typical-pe32.dll",     "typical-pe32plus.dll",         "max-pe32plus.dll", "zero-pe32.dll",
    "noversion-pe32plus.dll", "typical-align80-pe32plus.dll", "typical-filealign40-pe32.dll",
};

struct Tree {
    const Version* version;
    std::vector<std::u32string> files;
    std::vector<std::u32string> directories;
    std::optional<fs::path> runtime;
    bool withArgument;
};

class RandomNames {
public:
    explicit RandomNames(std::mt19937_64& random) : random_(random) {}

    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }
    bool chance(unsigned percent) { return below(100) < percent; }

    char32_t letter() {
        const Script& script = nameScripts[below(std::size(nameScripts))];
        for (;;) {
            const char32_t c = script.first + static_cast<char32_t>(below(script.last - script.first + 1));
            if (!leftOutUnit(c)) return c;
        }
    }

    char32_t character() {
        const std::size_t kind = below(10);
        if (kind < 3) return static_cast<char32_t>((chance(50) ? 'a' : 'A') + below(26));
        if (kind < 5) return static_cast<char32_t>('0' + below(10));
        if (kind < 7) return static_cast<char32_t>(asciiPunctuation[below(sizeof asciiPunctuation - 1)]);
        return letter();
    }

    std::u32string text(std::size_t most) {
        std::u32string t;
        for (std::size_t n = below(most + 1); n > 0; --n) t.push_back(character());
        return t;
    }

    // `word` with each ASCII letter in a case of its own.
    std::u32string anyCase(const char* word) {
        std::u32string t;
        for (const char* c = word; *c; ++c) {
            const bool letter = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z');
            t.push_back(static_cast<char32_t>(letter && chance(50) ? *c ^ 0x20 : *c));
        }
        return t;
    }

    // A name of one kind: one the pattern "WUDFx*.dll" takes, one that only
    // almost matches, or any other.
    std::u32string name() {
        const std::size_t kind = below(20);
        if (kind < 9) return anyCase("WUDFx") + text(12) + anyCase(".dll");
        if (kind < 17) {
            static const char* const nearMisses[] = {
                "WUDF.dll", "WUDFx", "xWUDFx1.dll", "WUDFx1.dl", "WUDFx1.dll.old", ".dll", "WUDFx.dll",
                "WUDFx1.dllx", "WUDFx1 .dll", "WUDFx1.dll.dll", "WUDF x1.dll", "WUDFy1.dll", "WUDFx..dll",
                "WUDFx.dll.old", "WUDFx", "UDFx1.dll", "WUDFx1dll", "WUDFx1.d.ll",
            };
            std::u32string t = anyCase(nearMisses[below(std::size(nearMisses))]);
            // Sometimes with more text inside, before the last dot.
            if (chance(40)) {
                const std::size_t dot = t.rfind(U'.');
                const std::size_t at = dot == std::u32string::npos || dot < 5 ? t.size() : dot;
                t.insert(at, text(6));
            }
            return t;
        }
        return text(20) + (chance(50) ? anyCase(".dll") : text(4));
    }

    // `existing` holds the names system32 has already, which a tree leaves be.
    Tree tree(const std::vector<fs::path>& winePeFiles, const std::vector<std::u16string>& existing) {
        Tree t{};
        t.version = &versions[below(std::size(versions))];
        t.withArgument = chance(30);
        if (chance(60)) {
            t.runtime = chance(50) ? winePeFiles[below(winePeFiles.size())]
                                   : fs::path(PE_FIXTURES) / runtimeFixtures[below(std::size(runtimeFixtures))];
        }
        std::vector<std::u16string> taken = existing;
        for (std::size_t n = 1 + below(32); n > 0; --n) {
            const std::u32string candidate = name();
            if (!valid(candidate)) continue;
            const std::u16string units = toUtf16(candidate);
            // Names equal but for case, which a Linux directory can hold and
            // Windows cannot, are not what this test is about; nor are the
            // prefix's own files.
            if (std::any_of(taken.begin(), taken.end(),
                            [&](const std::u16string& other) { return winsvc::equalIgnoringCase(units, other); }))
                continue;
            taken.push_back(units);
            (chance(10) ? t.directories : t.files).push_back(candidate);
        }
        return t;
    }

    // Whether Windows takes `name` as a file name as it stands.
    static bool valid(const std::u32string& name) {
        if (name.empty() || name.back() == U' ' || name.back() == U'.') return false;
        if (name.find_first_of(U"<>:\"/\\|?*") != std::u32string::npos) return false;
        if (toUtf8(name).size() > 255 || toUtf16(name).size() > 200) return false;
        // Device names, with or without an extension.
        std::string base;
        for (const char32_t c : name.substr(0, name.find(U'.'))) {
            base.push_back(c < 0x80 ? static_cast<char>(c >= 'a' && c <= 'z' ? c - 0x20 : c) : '#');
        }
        while (!base.empty() && base.back() == ' ') base.pop_back();
        static const char* const devices[] = {"CON", "PRN", "AUX", "NUL"};
        if (std::find_if(std::begin(devices), std::end(devices), [&](const char* d) { return base == d; }) !=
            std::end(devices))
            return false;
        return !(base.size() == 4 && (base.rfind("COM", 0) == 0 || base.rfind("LPT", 0) == 0) && base[3] >= '0' &&
                 base[3] <= '9');
    }

private:
    std::mt19937_64& random_;
};

std::string describe(const std::u32string& name) {
    std::ostringstream out;
    out << '"';
    for (const char32_t c : name) {
        if (c >= 0x20 && c < 0x7F) out << static_cast<char>(c);
        else out << "\\u{" << std::hex << static_cast<std::uint32_t>(c) << std::dec << '}';
    }
    out << '"';
    return out.str();
}

std::string describe(const Tree& tree) {
    std::ostringstream out;
    out << "Windows version " << tree.version->wine << ", kernel32.dll "
        << (tree.version->kernel32 ? tree.version->kernel32 : "Wine's own") << ", runtime "
        << (tree.runtime ? tree.runtime->string() : "none") << (tree.withArgument ? ", one argument" : "")
        << "\nfiles:";
    for (const auto& name : tree.files) out << ' ' << describe(name);
    out << "\ndirectories:";
    for (const auto& name : tree.directories) out << ' ' << describe(name);
    return out.str();
}

std::vector<fs::path> winePeFiles() {
    std::vector<fs::path> files;
    for (const char* directory :
         {"/usr/lib/i386-linux-gnu/wine/i386-windows", "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows"}) {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(directory, error)) {
            if (entry.is_regular_file()) files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::uint64_t seedToUse() {
    if (const char* text = std::getenv("KESTRANE_RANDOM_SEED")) return std::strtoull(text, nullptr, 10);
    return std::random_device{}() ^ static_cast<std::uint64_t>(std::random_device{}()) << 32;
}

double secondsToUse() {
    if (const char* text = std::getenv("KESTRANE_RANDOM_SECONDS")) return std::strtod(text, nullptr);
    return 60;
}

// Puts the prefix's own kernel32.dll back, however the test ends.
struct Kernel32Restore {
    const fs::path path = system32 / "kernel32.dll";
    const fs::path saved = wine_prefix::prefix / "kernel32.dll.saved";
    Kernel32Restore() { fs::copy_file(path, saved, fs::copy_options::overwrite_existing); }
    ~Kernel32Restore() {
        std::error_code ignored;
        fs::copy_file(saved, path, fs::copy_options::overwrite_existing, ignored);
    }
    void use(const Version& version) const {
        fs::copy_file(version.kernel32 ? fs::path(PE_FIXTURES) / version.kernel32 : saved, path,
                      fs::copy_options::overwrite_existing);
    }
};

// A tree's names and runtime in system32, for as long as it lasts.
struct Placed {
    std::vector<fs::path> made;
    explicit Placed(const Tree& tree) {
        for (const auto& name : tree.files) {
            made.push_back(system32 / toUtf8(name));
            std::ofstream(made.back()).put('x');
        }
        for (const auto& name : tree.directories) {
            made.push_back(system32 / toUtf8(name));
            fs::create_directory(made.back());
        }
    }
    ~Placed() {
        std::error_code ignored;
        for (const fs::path& path : made) fs::remove(path, ignored);
        fs::remove(runtime, ignored);
    }
    Placed(const Placed&) = delete;
    Placed& operator=(const Placed&) = delete;
};

std::vector<std::u16string> namesIn(const fs::path& directory) {
    std::vector<std::u16string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        names.push_back(winsvc::fromBytes(entry.path().filename().string()));
    }
    return names;
}

class WineRandomTrees : public Wine {};

TEST_F(WineRandomTrees, SameReportOnRandomNames) {
    const std::uint64_t seed = seedToUse();
    const double budget = secondsToUse();
    std::cout << "random trees: seed " << seed << " (KESTRANE_RANDOM_SEED=" << seed << " repeats the run)\n";
    RecordProperty("seed", std::to_string(seed));
    std::mt19937_64 random(seed);
    RandomNames names(random);
    const std::vector<fs::path> peFiles = winePeFiles();
    ASSERT_FALSE(peFiles.empty()) << "no Wine PE files";
    const Kernel32Restore kernel32;
    const char* currentVersion = "win10";  // as the fixture set it
    const std::vector<std::u16string> existing = namesIn(system32);

    const auto started = std::chrono::steady_clock::now();
    const auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
    std::size_t trees = 0, nameCount = 0, listed = 0, plain = 0, failures = 0;
    while (elapsed() < budget && failures < 3) {
        const Tree tree = names.tree(peFiles, existing);
        if (std::string(currentVersion) != tree.version->wine) {
            setWindowsVersion(tree.version->wine);
            currentVersion = tree.version->wine;
        }
        kernel32.use(*tree.version);
        const Placed placed(tree);
        if (tree.runtime) fs::copy_file(*tree.runtime, runtime, fs::copy_options::overwrite_existing);

        std::vector<std::string> arguments;
        if (tree.withArgument) arguments.push_back("x");
        const fixture::ProgramRun windowsRun = runKestraneRaw(arguments);
        const fixture::ProgramRun linuxRun = runLinuxProgram(arguments);
        const std::string expected = asWindowsWritesIt(linuxRun.output);
        if (windowsRun.status != 0 || linuxRun.status != 0 || windowsRun.output != expected) {
            ++failures;
            ADD_FAILURE() << "tree " << trees << " of seed " << seed << ": " << describe(tree)
                          << "\nWindows program under Wine (status " << windowsRun.status << "):\n"
                          << windowsRun.output << "\nLinux program (status " << linuxRun.status
                          << "), as the Windows program would write it:\n"
                          << expected;
        }
        for (std::size_t at = expected.find("Version :"); at != std::string::npos; at = expected.find("Version :", at + 1)) {
            ++listed;
            if (expected.compare(at, 14, "Version :1.9\r\n") == 0) ++plain;
        }

        ++trees;
        nameCount += tree.files.size() + tree.directories.size();
    }
    std::cout << "random trees: " << trees << " in " << elapsed() << " s, " << nameCount << " names ("
              << (trees ? static_cast<double>(nameCount) / static_cast<double>(trees) : 0.0) << " a tree), " << listed
              << " UMDF lines (" << plain << " of them 1.9 for the plain library on Windows 7)\n";
    // The budget is for how many trees run, not a limit on how long they take.
    EXPECT_GT(trees, 0u);
}

}  // namespace

// The Wine prefix that the Windows program's tests run in: a 64-bit prefix
// set up once for the whole test process (every Wine suite is compiled into
// the one wine_test executable), its wineserver shut down at the end, and
// the fixture each Wine test starts from. Without Wine the tests skip and
// say what to install; under CI (CI set) they fail instead.
//
// KESTRANE_WINE_PREFIX names the prefix (by default the one compiled in).
// Where KESTRANE_WINE_TEMPLATE names a prefix that wineboot has made and
// whose server has ended, the run's prefix is a copy of it: copying takes a
// second where wineboot takes fifteen, so each ctest test of the Wine
// suites has a prefix of its own and they run side by side.
#pragma once

#include <gtest/gtest.h>
#include <strings.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "run_program.h"

namespace wine_prefix {

namespace fs = std::filesystem;
using fixture::ProgramLaunch;
using fixture::ProgramRun;
using fixture::runProgram;

inline fs::path fromEnvironment(const char* name, const char* otherwise) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : otherwise;
}

inline const fs::path prefix = fromEnvironment("KESTRANE_WINE_PREFIX", KESTRANE_WINE_PREFIX);
inline const fs::path templatePrefix = fromEnvironment("KESTRANE_WINE_TEMPLATE", "");
inline const fs::path windows = prefix / "drive_c/windows";

// No offer to install .NET or a browser engine.
inline const std::string defaultOverrides = "mscoree,mshtml=";

inline std::vector<std::pair<std::string, std::optional<std::string>>> wineEnvironment(
    const std::string& dllOverrides = defaultOverrides) {
    return {{"WINEPREFIX", prefix.string()},
            {"WINEARCH", "win64"},
            {"WINEDEBUG", "-all"},
            {"WINEDLLOVERRIDES", dllOverrides},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt}};
}

inline ProgramRun wine(std::vector<std::string> arguments, int timeoutMilliseconds = 60000,
                       const std::string& dllOverrides = defaultOverrides, const std::string& directory = "") {
    arguments.insert(arguments.begin(), "wine");
    return runProgram(ProgramLaunch{std::move(arguments), wineEnvironment(dllOverrides), directory,
                                    timeoutMilliseconds, false, true});
}

inline bool onPath(const char* program) {
    return runProgram(ProgramLaunch{{"sh", "-c", std::string("command -v ") + program}, {}, "", 5000, false, true})
               .status == 0;
}

// Runs a program with its output to /dev/null, for those that leave
// processes behind.
inline ProgramRun detached(const std::vector<std::string>& arguments) {
    std::vector<std::string> shell = {"sh", "-c", "exec \"$@\" >/dev/null 2>&1", "sh"};
    shell.insert(shell.end(), arguments.begin(), arguments.end());
    return runProgram(ProgramLaunch{shell, wineEnvironment(), "", 240000, false, true});
}

// Made once for the whole run; its wineserver persists until the end of the
// run, and is shut down then.
struct WinePrefix : testing::Environment {
    static inline std::string missing;

    void SetUp() override {
        if (!onPath("wine") || !onPath("wineserver")) missing = "wine (packages wine, wine32:i386, wine64)";
        else if (!fs::exists(KESTRANE_WINDOWS_EXE)) missing = KESTRANE_WINDOWS_EXE " (cmake --workflow --preset windows-x86)";
        if (!missing.empty()) return skipRun();
        std::error_code ignored;
        fs::remove_all(prefix, ignored);
        const bool copied = !templatePrefix.empty() && copyTemplate();
        // A server that stays up for the whole run: one that ends when idle
        // can end just as the next program connects, and that program then
        // fails to start.
        // Their output goes to /dev/null: the server and the services that
        // wineboot starts stay up, and would hold a pipe open.
        fs::create_directories(prefix);
        detached({"wineserver", "-p"});
        const bool booted = copied || detached({"wine", "wineboot", "-i"}).status == 0;
        if (!booted || !fs::exists(windows / "syswow64")) missing = "a working 64-bit Wine prefix";
        if (!missing.empty()) skipRun();
    }
    // The files of the prefix that a test writes into where they stand;
    // a test that does so to any other file of the prefix adds it here.
    // Making and removing files, as the tests do in system32, needs nothing.
    static bool writtenInPlace(const fs::path& relative) {
        return relative.extension() == ".reg" || relative == "drive_c/windows/system32/kernel32.dll";
    }
    // A copy whose files are hard links to the template's, but for those
    // written in place: the template's 1.3 GB copied for each of the
    // Wine tests that run at once took longer than the tests. Symbolic links
    // stay links (dosdevices/z: is "/").
    static bool copyTemplate() {
        if (!fs::exists(templatePrefix / "system.reg")) {
            std::cout << "no Wine prefix at " << templatePrefix << " to copy; making one with wineboot" << std::endl;
            return false;
        }
        std::error_code error;
        fs::create_directories(prefix, error);
        for (auto entry = fs::recursive_directory_iterator(templatePrefix, error);
             !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
            const fs::path relative = entry->path().lexically_relative(templatePrefix);
            const fs::path to = prefix / relative;
            if (entry->is_symlink()) fs::copy_symlink(entry->path(), to, error);
            else if (entry->is_directory()) fs::create_directory(to, error);
            else if (writtenInPlace(relative)) fs::copy_file(entry->path(), to, error);
            else fs::create_hard_link(entry->path(), to, error);
        }
        if (!error) return true;
        std::cout << "copying " << templatePrefix << " failed (" << error.message() << "); making a prefix with wineboot"
                  << std::endl;
        fs::remove_all(prefix, error);
        return false;
    }
    // Every test of the run then skips. This line tells ctest so
    // (SKIP_REGULAR_EXPRESSION in tests/CMakeLists.txt), which would otherwise
    // count the run as passed; under CI the tests fail instead.
    static void skipRun() {
        if (std::getenv("CI") == nullptr) std::cout << "Wine tests skipped: they need " << missing << std::endl;
    }
    // A copy is kept for a look only where a test failed.
    void TearDown() override {
        if (!onPath("wineserver")) return;
        const auto wineserver = [](const char* option) {
            runProgram(ProgramLaunch{{"wineserver", option}, wineEnvironment(), "", 30000, false, true});
        };
        wineserver("-k");
        if (templatePrefix.empty() || !testing::UnitTest::GetInstance()->Passed()) return;
        wineserver("-w");
        std::error_code ignored;
        fs::remove_all(prefix, ignored);
    }
};

inline const auto* const winePrefix = testing::AddGlobalTestEnvironment(new WinePrefix);

class Wine : public testing::Test {
protected:
    void SetUp() override {
        if (!WinePrefix::missing.empty()) {
            // Under CI these tests never skip.
            if (std::getenv("CI") != nullptr) FAIL() << "missing: " << WinePrefix::missing;
            GTEST_SKIP() << "Wine tests need " << WinePrefix::missing;
        }
        for (const char* directory : {"system32", "syswow64"}) {
            fs::remove(windows / directory / "drivers/Wdf01000.sys");
            for (const auto& entry : fs::directory_iterator(windows / directory)) {
                const std::string name = entry.path().filename().string();
                if (name.size() >= 5 && strncasecmp(name.c_str(), "wudfx", 5) == 0) fs::remove_all(entry.path());
            }
        }
        setWindowsVersion("win10");
    }

    static void place(const char* directory, const char* name) { std::ofstream(windows / directory / name); }

    static void setWindowsVersion(const std::string& version) {
        ASSERT_EQ(wine({"reg", "add", "HKCU\\Software\\Wine", "/v", "Version", "/t", "REG_SZ", "/d", version, "/f"})
                      .status,
                  0);
    }

    // The Windows program's output as it wrote it.
    static ProgramRun runKestraneRaw(std::vector<std::string> arguments = {}) {
        arguments.insert(arguments.begin(), KESTRANE_WINDOWS_EXE);
        return wine(arguments);
    }

    // Runs the Windows program; returns its output with CR LF read as LF,
    // after checking that every line ends in CR LF.
    static std::string runKestrane(std::vector<std::string> arguments = {}) {
        return runProgramAt(KESTRANE_WINDOWS_EXE, std::move(arguments));
    }

    static std::string runProgramAt(const std::string& program, std::vector<std::string> arguments = {},
                                    const std::string& dllOverrides = defaultOverrides,
                                    const std::string& directory = "") {
        arguments.insert(arguments.begin(), program);
        const ProgramRun run = wine(arguments, 60000, dllOverrides, directory);
        EXPECT_EQ(run.status, 0);
        std::string text;
        for (std::size_t i = 0; i < run.output.size(); ++i) {
            if (run.output[i] == '\n') ADD_FAILURE() << "bare LF at byte " << i;
            if (run.output[i] == '\r' && i + 1 < run.output.size() && run.output[i + 1] == '\n') {
                text.push_back('\n');
                ++i;
            } else {
                text.push_back(run.output[i]);
            }
        }
        return text;
    }

    // The Linux program on the prefix's installation, started from "/".
    static ProgramRun runLinuxProgram(std::vector<std::string> arguments = {}) {
        arguments.insert(arguments.begin(), KESTRANE_PROGRAM);
        return runProgram(ProgramLaunch{std::move(arguments), {{"windir", windows.string()}, {"WINDIR", std::nullopt}}, "/"});
    }
};

}  // namespace wine_prefix

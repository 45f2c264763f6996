// A real NTFS volume for tests: a plain file formatted by mkntfs and mounted
// by ntfs-3g through FUSE at a temporary directory, always unmounted again.
//
//     TEST_F(OnNtfsVolume, Something) {  // skips, or fails under CI, where
//         std::ofstream(volume->mountPoint / "x");  // no volume can be had
//     }
//
// or, in any scope, `fixture::NtfsVolume volume;` and `volume.mounted()`,
// with `volume.error` saying why not; `fixture::ntfsVolumeMissing()` tells
// beforehand what this machine lacks.
//
// What ntfs-3g does with names: it creates them in the POSIX namespace, so a
// directory may hold names that are equal once upper-cased ("a" and "A"), and
// it looks names up by their exact units. Its readdir lists a directory that
// fits one index node in the volume's collation order: the upper-cased units
// by its $UpCase table, then the units themselves. A directory that outgrows
// one node (about forty short names) comes in runs, each in that order, that
// together are not.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "run_program.h"

namespace fixture {

namespace fs = std::filesystem;

// The program's path, looked up on PATH and in the system directories that a
// user's PATH may lack (mkntfs lives in /usr/sbin); empty when absent.
inline std::string findTool(const std::string& name) {
    std::string directories = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    directories += ":/usr/sbin:/sbin:/usr/bin:/bin";
    std::istringstream stream(directories);
    for (std::string directory; std::getline(stream, directory, ':');) {
        if (directory.empty()) continue;
        const fs::path candidate = fs::path(directory) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return "";
}

// What making and mounting an NTFS volume needs that this machine lacks, or
// empty when nothing is missing.
inline std::string ntfsVolumeMissing() {
    for (const char* tool : {"mkntfs", "ntfs-3g"}) {
        if (findTool(tool).empty()) return std::string(tool) + " (Debian package ntfs-3g)";
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse (FUSE, with read and write access to it)";
    if (findTool("fusermount").empty() && findTool("fusermount3").empty() && ::geteuid() != 0) {
        return "fusermount (Debian package fuse3), or root, to unmount";
    }
    return "";
}

// Formats `image`, a plain file made `megabytes` long, as an NTFS volume;
// returns what went wrong, or empty.
inline std::string makeNtfsImage(const fs::path& image, unsigned megabytes = 16) {
    const std::string mkntfs = findTool("mkntfs");
    if (mkntfs.empty()) return "mkntfs not found";
    {
        std::ofstream file(image, std::ios::binary | std::ios::trunc);
        if (!file) return "cannot create " + image.string();
    }
    std::error_code error;
    fs::resize_file(image, std::uintmax_t{megabytes} << 20, error);
    if (error) return "cannot size " + image.string() + ": " + error.message();
    const ProgramRun run = runProgram(ProgramLaunch{
        {"sh", "-c", "\"$0\" -F -f -q \"$1\" 2>&1", mkntfs, image.string()}, {}, "", 60000, false, false});
    if (run.status != 0) return "mkntfs failed: " + run.output;
    return "";
}

// Whether `directory` is a mount point, by this process's mount table.
inline bool isMountPoint(const fs::path& directory) {
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mountPoint;
        fields >> id >> parent >> device >> root >> mountPoint;
        if (mountPoint == directory.string()) return true;  // the test directories hold no blanks
    }
    return false;
}

// Unmounts `mountPoint`, waiting a little for it to be no longer busy and
// detaching it lazily as a last resort; true when it is no mount point after.
inline bool unmountNtfs(const fs::path& mountPoint) {
    const std::string fusermount = !findTool("fusermount").empty() ? findTool("fusermount") : findTool("fusermount3");
    for (int attempt = 0; attempt < 20 && isMountPoint(mountPoint); ++attempt) {
        if (!fusermount.empty()) {
            runProgram(ProgramLaunch{{fusermount, "-u", "-q", mountPoint.string()}, {}, "", 30000, false, true});
        }
        if (isMountPoint(mountPoint)) {
            runProgram(ProgramLaunch{{"umount", mountPoint.string()}, {}, "", 30000, false, true});
        }
        if (isMountPoint(mountPoint)) ::usleep(100000);
    }
    if (isMountPoint(mountPoint)) {
        runProgram(ProgramLaunch{{"umount", "-l", mountPoint.string()}, {}, "", 30000, false, true});
        if (!fusermount.empty()) {
            runProgram(ProgramLaunch{{fusermount, "-u", "-z", "-q", mountPoint.string()}, {}, "", 30000, false, true});
        }
    }
    return !isMountPoint(mountPoint);
}

// Volumes live in <temp>/kestrane-ntfs-<pid>-XXXXXX/{volume,mnt}. One whose
// process is gone (killed before its destructor ran) is unmounted and
// removed by the next volume made.
inline void removeAbandonedNtfsVolumes() {
    const std::string stem = "kestrane-ntfs-";
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(stem, 0) != 0) continue;
        const long pid = std::strtol(name.c_str() + stem.size(), nullptr, 10);
        if (pid <= 0 || pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        if (unmountNtfs(entry.path() / "mnt")) fs::remove_all(entry.path(), error);
    }
}

struct NtfsVolume {
    fs::path root;        // holds the image and the mount point
    fs::path image;       // the volume, a plain file
    fs::path mountPoint;  // where it is mounted
    std::string error;    // why it is not mounted; empty while it is

    // Makes a volume of `megabytes` and mounts it with ntfs-3g's "loop" and
    // `options` (ntfs-3g's -o list, e.g. "ro" or "windows_names").
    explicit NtfsVolume(const std::string& options = "", unsigned megabytes = 16) {
        error = ntfsVolumeMissing();
        if (!error.empty()) {
            error = "missing: " + error;
            return;
        }
        removeAbandonedNtfsVolumes();
        std::string pattern =
            (fs::temp_directory_path() / ("kestrane-ntfs-" + std::to_string(::getpid()) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            error = "cannot make a temporary directory";
            return;
        }
        root = fs::canonical(pattern);
        image = root / "volume";
        mountPoint = root / "mnt";
        fs::create_directory(mountPoint);
        error = makeNtfsImage(image, megabytes);
        if (error.empty()) mount(options);
    }
    ~NtfsVolume() {
        if (root.empty()) return;
        // Never leave it mounted, nor remove what is still mounted.
        if (unmountNtfs(mountPoint)) {
            std::error_code ignored;
            fs::remove_all(root, ignored);
        } else {
            ADD_FAILURE() << "could not unmount " << mountPoint;
        }
    }
    NtfsVolume(const NtfsVolume&) = delete;
    NtfsVolume& operator=(const NtfsVolume&) = delete;

    bool mounted() const { return error.empty() && isMountPoint(mountPoint); }

    // Unmounts; error then says so. False if it stays mounted.
    bool unmount() {
        if (!unmountNtfs(mountPoint)) return false;
        if (error.empty()) error = "unmounted";
        return true;
    }

    // Mounts the same volume again with other options: fill it read-write,
    // then look at it read-only ("ro").
    bool remount(const std::string& options) {
        if (!unmount()) return false;
        mount(options);
        return mounted();
    }

private:
    void mount(const std::string& options) {
        const ProgramRun run = runProgram(ProgramLaunch{
            {"sh", "-c", "\"$0\" -o \"$1\" \"$2\" \"$3\" 2>&1", findTool("ntfs-3g"),
             options.empty() ? "loop" : "loop," + options, image.string(), mountPoint.string()},
            {}, "", 60000, false, false});
        error = run.status == 0 && isMountPoint(mountPoint) ? "" : "ntfs-3g could not mount it: " + run.output;
    }
};

// A test on a fresh volume of its own, mounted read-write. Where none can be
// had the test says why and skips; under CI (CI set) it fails instead.
class OnNtfsVolume : public testing::Test {
protected:
    std::unique_ptr<NtfsVolume> volume;

    void SetUp() override {
        volume = std::make_unique<NtfsVolume>();
        if (volume->mounted()) return;
        if (std::getenv("CI") != nullptr) FAIL() << "no NTFS volume: " << volume->error;
        GTEST_SKIP() << "no NTFS volume: " << volume->error;
    }
    void TearDown() override { volume.reset(); }
};

}  // namespace fixture

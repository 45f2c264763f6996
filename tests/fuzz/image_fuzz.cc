// libFuzzer target: the image reader over arbitrary image files, driven as
// the report drives it, through the POSIX layer's own operations.
//
// An input is the bytes of an image file. It is written to a file of its
// own, and each run, between the two calls that mark a run's start and end,
// searches, reads a version and moves the current directory through paths
// inside it. The child process that parses the image is forked for each
// input as in the program: that it dies or overruns on a hostile image is
// what the design expects, and costs only empty answers. What must hold is
// on the program's side: no crash or sanitizer report, no wait beyond the
// image time limit (libFuzzer's -timeout lies above it), every reader ended
// and every descriptor closed when the run ends, the current directory the
// one the run started in, and answers that stay inside their buffers and
// agree with each other.
//
// A reader is a fork of the fuzzer and would carry libFuzzer's handlers:
// one that dies of a sanitizer report or a signal before it gives up
// opening files would write its input among the artifacts as a crash of
// the fuzzer, and one that exits through them would run the fuzzer's exit
// handlers. They are put back in each reader as the program has them.
// libFuzzer's check of each allocation's size runs in the reader too and
// cannot be taken away: run.sh sets -malloc_limit_mb above what the
// sanitizer allocates at all. The reader's standard error is /dev/null, as
// in the program, so nothing of it reaches the log.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sanitizer/common_interface_defs.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "winsvc/winsvc.h"

namespace {

using winsvc::DWORD;
using winsvc::WCHAR;

// Ends the run with a crash report when a property does not hold.
void require(bool holds) {
    if (!holds) __builtin_trap();
}

// The directory that holds the image file, made once, on a memory file
// system where there is one, and removed when the fuzzer exits normally.
struct Scratch {
    std::string directory;
    std::string image;       // the image file's host path
    std::u16string path;     // the same, as the layer's paths spell it
    std::string startDirectory;
    pid_t owner;             // the fuzzer's own process
};

std::u16string widened(const std::string& text) { return std::u16string(text.begin(), text.end()); }

void removeScratch();

const Scratch& scratch() {
    static const Scratch made = [] {
        Scratch s;
        s.owner = ::getpid();
        const char* tmpdir = std::getenv("TMPDIR");
        std::string base = ::access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm"
                           : tmpdir != nullptr && *tmpdir != 0 ? tmpdir
                                                               : "/tmp";
        std::string pattern = base + "/kestrane-image-fuzz-XXXXXX";
        require(::mkdtemp(pattern.data()) != nullptr);
        s.directory = pattern;
        // The name matters to one format: libewf finds an E01's segments
        // by its extension, and reads no other.
        s.image = s.directory + "/image.E01";
        s.path = widened(s.image);
        char* current = ::getcwd(nullptr, 0);
        require(current != nullptr);
        s.startDirectory = current;
        std::free(current);
        return s;
    }();
    static const bool registered = std::atexit(removeScratch) == 0;
    (void)registered;
    return made;
}

void removeScratch() {
    // Only in the fuzzer itself, never in a reader that exits.
    if (::getpid() != scratch().owner) return;
    ::unlink(scratch().image.c_str());
    ::rmdir(scratch().directory.c_str());
}

// The image file holds the input, and an old time of last change, as an
// image long written does: the layer keeps what it reads of a file only
// when the file has not changed for a while (posixpath.h).
void writeImage(const std::uint8_t* data, std::size_t size) {
    const int fd = ::open(scratch().image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    require(fd >= 0);
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        require(n > 0);
        done += static_cast<std::size_t>(n);
    }
    const timespec times[2] = {{1577836800, 0}, {1577836800, 0}};  // 2020-01-01
    require(::futimens(fd, times) == 0);
    require(::close(fd) == 0);
}

// In each reader, the process's handlers as the program has them: none of
// libFuzzer's, and no death callback of the sanitizers, so that a reader
// that dies writes nothing among the artifacts.
void forgetFuzzerHandlers() {
    __sanitizer_set_death_callback(nullptr);
    for (const int signal : {SIGABRT, SIGALRM, SIGBUS, SIGFPE, SIGILL, SIGINT, SIGSEGV, SIGTERM, SIGUSR1, SIGUSR2,
                             SIGXFSZ})
        ::signal(signal, SIG_DFL);
}

std::size_t openDescriptors() {
    DIR* list = ::opendir("/proc/self/fd");
    require(list != nullptr);
    std::size_t count = 0;
    while (::readdir(list) != nullptr) ++count;
    ::closedir(list);
    return count;
}

std::string firstLineOf(const std::string& file) {
    std::string line;
    if (std::FILE* read = std::fopen(file.c_str(), "re")) {
        char buffer[4096];
        if (std::fgets(buffer, sizeof buffer, read) != nullptr) line = buffer;
        std::fclose(read);
    }
    return line;
}

// The children of this process that are image readers, running or not yet
// reaped: forks of it, which keep its name. The sanitizers' symbolizer,
// which libFuzzer keeps running beside it, has a name of its own.
std::size_t readerProcesses() {
    const std::string ownName = firstLineOf("/proc/self/comm");
    std::size_t readers = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    require(tasks != nullptr);
    while (const dirent* task = ::readdir(tasks)) {
        if (task->d_name[0] == '.') continue;
        std::string children = firstLineOf(std::string("/proc/self/task/") + task->d_name + "/children");
        for (char* pid = std::strtok(children.data(), " \n"); pid != nullptr; pid = std::strtok(nullptr, " \n")) {
            if (firstLineOf(std::string("/proc/") + pid + "/comm") == ownName) ++readers;
        }
    }
    ::closedir(tasks);
    return readers;
}

std::u16string inImage(const char16_t* rest) { return scratch().path + rest; }

// IMAGE_FUZZ_SHOW=1 prints what each run found, to stderr: run over the
// seeds, it shows that the reader answers under the sanitizers.
bool showing() {
    static const bool show = std::getenv("IMAGE_FUZZ_SHOW") != nullptr;
    return show;
}

void show(const char* what, const std::u16string& text) {
    if (!showing()) return;
    std::string narrow;
    for (const char16_t unit : text) narrow.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
    std::fprintf(stderr, "image_fuzz: %s %s\n", what, narrow.c_str());
}

std::u16string nameOf(const winsvc::WIN32_FIND_DATAW& record) {
    constexpr std::size_t capacity = sizeof record.cFileName / sizeof record.cFileName[0];
    std::size_t length = 0;
    while (length < capacity && record.cFileName[length] != 0) ++length;
    // Every name the layer stores is terminated within the record.
    require(length < capacity);
    return std::u16string(record.cFileName, length);
}

// A whole search: the names found, in order; false when it found none.
bool search(const std::u16string& pattern, std::vector<std::u16string>& names) {
    winsvc::WIN32_FIND_DATAW record{};
    const winsvc::HANDLE found = winsvc::FindFirstFileW(pattern.c_str(), &record);
    if (found == winsvc::searchFailed()) return false;
    do {
        names.push_back(nameOf(record));
        show("found", names.back());
    } while (winsvc::FindNextFileW(found, &record));
    // The end stays the end.
    require(!winsvc::FindNextFileW(found, &record));
    require(winsvc::FindClose(found));
    return true;
}

// The driver's version, as the report asks for it: the value found lies
// inside the block read, which declares no more than it holds.
void readVersion(const std::u16string& path) {
    DWORD handle = 1;
    const DWORD size = winsvc::GetFileVersionInfoSizeW(path.c_str(), &handle);
    require(handle == 0);
    if (size == 0) return;
    std::vector<unsigned char> block(size);
    if (!winsvc::GetFileVersionInfoW(path.c_str(), handle, size, block.data())) return;
    const std::size_t declared = block[0] | std::size_t{block[1]} << 8;
    require(declared <= size);
    void* value = nullptr;
    unsigned length = 0;
    if (!winsvc::VerQueryValueW(block.data(), u"\\", &value, &length)) return;
    const auto* start = static_cast<const unsigned char*>(value);
    require(start >= block.data() && start <= block.data() + declared &&
            length <= static_cast<std::size_t>(block.data() + declared - start));
    winsvc::VS_FIXEDFILEINFO fixed{};
    if (winsvc::copyFixedFileInfo(block.data(), declared, value, length, fixed))
        show("version of", path + u" " + widened(std::to_string(fixed.dwFileVersionMS >> 16) + "." +
                                                 std::to_string(fixed.dwFileVersionMS & 0xFFFF) + "." +
                                                 std::to_string(fixed.dwFileVersionLS >> 16) + "." +
                                                 std::to_string(fixed.dwFileVersionLS & 0xFFFF)));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Each reader closes every descriptor up to the soft limit before it
    // opens the image: the limit a login session has keeps that short.
    rlimit files{};
    require(::getrlimit(RLIMIT_NOFILE, &files) == 0);
    if (files.rlim_cur > 1024) {
        files.rlim_cur = 1024;
        require(::setrlimit(RLIMIT_NOFILE, &files) == 0);
    }
    require(::pthread_atfork(nullptr, nullptr, forgetFuzzerHandlers) == 0);
    // The report takes the installation's version from %windir%, which
    // here is the image itself: it stands for its Windows directory.
    require(::setenv("windir", scratch().image.c_str(), 1) == 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Scratch& files = scratch();
    writeImage(data, size);
    const std::size_t descriptors = openDescriptors();

    void* redirection = nullptr;
    winsvc::Wow64DisableWow64FsRedirection(&redirection);

    winsvc::OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof version;
    if (winsvc::GetVersionExW(&version))
        show("windows", widened(std::to_string(version.dwMajorVersion) + "." + std::to_string(version.dwMinorVersion)));

    std::vector<std::u16string> libraries, secondVolume;
    const bool foundLibraries = search(inImage(u"\\Windows\\System32\\WUDFx*.dll"), libraries);
    search(inImage(u"\\2\\Windows\\System32\\*"), secondVolume);
    readVersion(inImage(u"\\Windows\\System32\\drivers\\Wdf01000.sys"));

    WCHAR saved[winsvc::pathCapacity]{};
    const DWORD savedLength = winsvc::GetCurrentDirectoryW(winsvc::pathCapacity, saved);
    require(savedLength != 0 && savedLength < winsvc::pathCapacity);
    if (winsvc::SetCurrentDirectoryW(inImage(u"\\Windows\\System32").c_str())) {
        std::vector<std::u16string> relative;
        // The same directory reached from inside it lists the same.
        if (search(u"WUDFx*.dll", relative) && foundLibraries) require(relative == libraries);
        readVersion(u"drivers\\Wdf01000.sys");
        // Inside an image the layer knows where it is only by the path it
        // set, which it tells as given, each separator a "/".
        std::u16string expected = inImage(u"\\Windows\\System32");
        for (char16_t& unit : expected) unit = unit == u'\\' ? u'/' : unit;
        WCHAR inside[winsvc::pathCapacity]{};
        if (winsvc::GetCurrentDirectoryW(winsvc::pathCapacity, inside) != 0) require(expected == inside);
    }
    // Out of the image, to the host directory the run started in.
    require(winsvc::SetCurrentDirectoryW(saved));

    winsvc::Wow64RevertWow64FsRedirection(redirection);

    // The run's end ended every reader, closed what it opened, and left
    // the process where it started. A reader killed may take a moment to
    // die (under the sanitizers, with its memory to give back), longer than
    // the program waits for it: it is given a few seconds here, and reaped.
    for (int waited = 0; readerProcesses() != 0 && waited < 5000; waited += 10) {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        const timespec pause{0, 10'000'000};
        ::nanosleep(&pause, nullptr);
    }
    require(readerProcesses() == 0);
    require(openDescriptors() == descriptors);
    char* current = ::getcwd(nullptr, 0);
    require(current != nullptr && files.startDirectory == current);
    std::free(current);
    return 0;
}

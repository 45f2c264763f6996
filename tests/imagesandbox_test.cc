// The image reader's sandbox, entered by a child of the test, in its two
// steps: what it may still do (read and write what it holds, get memory;
// while a library opens the image, open the image, and for a form of
// several files those beside it, for reading, and make a memory file) and
// what it may no longer (open other files, write one, make a socket, start
// a program, fork, map memory executable, raise a limit, signal or look
// into another process, stat a path once the image is open).
#include "imagereader/imagesandbox.h"

#include <linux/filter.h>
#include <seccomp.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "fixture_tree.h"
#include "imagereader/sandboxrules.h"
#include "readerfilters.h"

namespace {

struct Call {
    const char* what;
    char expected;                   // 'y' done, 'n' refused (EPERM, or EACCES from Landlock)
    std::function<bool()> succeeds;  // whether the call did what it asks
};

// Runs `enter`, then each call, in one child, and returns for each whether
// it succeeded; the child writes one byte per call to a pipe it holds.
std::string runSandboxed(const std::function<bool()>& enter, const std::vector<Call>& calls) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return "no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        if (!enter()) ::_exit(2);
        for (const Call& call : calls) {
            const bool done = call.succeeds();
            const char result = done ? 'y' : (errno == EPERM || errno == EACCES ? 'n' : '?');
            if (::write(pipeFds[1], &result, 1) != 1) ::_exit(3);
        }
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string results;
    char byte;
    while (::read(pipeFds[0], &byte, 1) == 1) results.push_back(byte);
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child ended with " + std::to_string(status);
    return results;
}

void expectResults(const std::vector<Call>& calls, const std::string& results) {
    ASSERT_EQ(results.size(), calls.size()) << results;
    for (std::size_t i = 0; i < calls.size(); ++i)
        EXPECT_EQ(results[i], calls[i].expected)
            << calls[i].what << " (y: succeeded, n: refused, ?: failed otherwise)";
}

bool opens(const char* path, int flags = O_RDONLY) {
    const int fd = ::open(path, flags | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
}

// The calls refused in both steps.
std::vector<Call> alwaysRefused() {
    const pid_t test = ::getpid();  // the sandboxed child's parent
    return {
        {"signal its parent", 'n', [test] { return ::kill(test, SIGCONT) == 0; }},
        {"read its parent's limits", 'n', [test] {
             rlimit limits{};
             return ::prlimit(test, RLIMIT_NOFILE, nullptr, &limits) == 0;
         }},
        {"create a file", 'n', [] { return opens("kestrane-sandbox-probe", O_WRONLY | O_CREAT); }},
        {"a socket", 'n', [] { return ::socket(AF_INET, SOCK_STREAM, 0) >= 0; }},
        {"a local socket", 'n', [] { return ::socket(AF_UNIX, SOCK_STREAM, 0) >= 0; }},
        {"fork", 'n', [] {
             const pid_t pid = ::fork();
             if (pid == 0) ::_exit(0);
             return pid > 0;
         }},
        {"execve", 'n', [] {
             char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
             return ::execve("/bin/true", argv, nullptr) == 0;
         }},
        {"executable memory", 'n', [] {
             void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
             return p != MAP_FAILED;
         }},
        {"memory made executable", 'n', [] {
             void* p = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
             return p != MAP_FAILED && ::mprotect(p, 4096, PROT_READ | PROT_EXEC) == 0;
         }},
        {"raise a limit", 'n', [] {
             const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
             return ::setrlimit(RLIMIT_NOFILE, &unlimited) == 0;
         }},
    };
}

TEST(ImageSandbox, KeepsWhatAReaderNeedsAndRefusesTheRestWithEperm) {
    // Opened before, as the reader opens its image.
    const int held = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    std::vector<Call> calls = {
        {"pread of a held file", 'y', [held] { char b[4]; return ::pread(held, b, sizeof b, 0) == 4; }},
        {"fstat of a held file", 'y', [held] { struct stat s{}; return ::fstat(held, &s) == 0; }},
        {"memory", 'y', [] { std::vector<char> big(std::size_t{64} << 20, 'x'); return big.back() == 'x'; }},
        {"a memory file", 'n', [] { return ::memfd_create("t", MFD_CLOEXEC) >= 0; }},
        {"open a file", 'n', [] { return ::open("/etc/hostname", O_RDONLY) >= 0; }},
        {"openat a file", 'n', [] { return ::openat(AT_FDCWD, "/proc/self/exe", O_RDONLY) >= 0; }},
        {"stat a path", 'n', [] { struct stat s{}; return ::stat("/etc/hostname", &s) == 0; }},
        {"stat a path, as if of a descriptor", 'n', [] {
             struct stat s{};
             return ::syscall(SYS_newfstatat, AT_FDCWD, "/etc/hostname", &s, AT_EMPTY_PATH) == 0;
         }},
    };
    const std::vector<Call> refused = alwaysRefused();
    calls.insert(calls.end(), refused.begin(), refused.end());
    expectResults(calls, runSandboxed(winsvc::enterImageSandbox, calls));
    ::close(held);
}

// While a library opens the image: the image, and the files named to the
// sandbox (for a form kept in several, those its first file names), may be
// opened for reading, by their names or through /proc/self/fd; no other
// file, not one beside them nor one below their directory, and nothing
// written. Then, in the second step, not even the image. Where the kernel
// has no Landlock, other files stay readable in the first step, and the
// test says so.
TEST(ImageSandbox, WhileOpeningReadsTheImageAndTheFilesNamedOnly) {
    fixture::TempTree tree;
    tree.file("disk.E01", "image");
    tree.file("disk.E02", "segment");
    tree.file("disk.E03", "not named");
    tree.file("notes/secret", "below");
    fixture::ScopedCurrentDirectory here(tree.root);
    for (const bool segmentNamed : {false, true}) {
        bool confined = false;
        int image = -1, segment = -1, scratch = -1;
        const auto enter = [&] {
            image = ::open("disk.E01", O_RDONLY | O_CLOEXEC);
            segment = ::open("disk.E02", O_PATH | O_NOFOLLOW | O_CLOEXEC);
            std::vector<int> named;
            if (segmentNamed) named.push_back(segment);
            return image >= 0 && segment >= 0 && winsvc::enterOpeningSandbox(image, named, &confined) && confined;
        };
        const auto throughItsDescriptor = [&](const int& fd) {
            return [&fd] { return opens(("/proc/self/fd/" + std::to_string(fd)).c_str()); };
        };
        std::vector<Call> calls = {
            {"open the image by name", 'y', [] { return opens("disk.E01"); }},
            {"open the image through /proc/self/fd", 'y', throughItsDescriptor(image)},
            {"open the named file", segmentNamed ? 'y' : 'n', [] { return opens("disk.E02"); }},
            {"open the named file through /proc/self/fd", segmentNamed ? 'y' : 'n', throughItsDescriptor(segment)},
            {"open a file beside them not named", 'n', [] { return opens("disk.E03"); }},
            {"open a file below their directory", 'n', [] { return opens("notes/secret"); }},
            {"list their directory", 'n', [] { return opens(".", O_RDONLY | O_DIRECTORY); }},
            {"open another file", 'n', [] { return opens("/etc/hostname"); }},
            {"open the image to write", 'n', [] { return opens("disk.E01", O_WRONLY); }},
            {"a memory file, written and read", 'y', [&scratch] {
                 scratch = ::memfd_create("t", MFD_CLOEXEC);
                 char b = 0;
                 return scratch >= 0 && ::write(scratch, "z", 1) == 1 && ::pread(scratch, &b, 1, 0) == 1 && b == 'z';
             }},
            {"then, the second step", 'y', winsvc::enterImageSandbox},
            {"open the image by name", 'n', [] { return opens("disk.E01"); }},
            {"another memory file", 'n', [] { return ::memfd_create("u", MFD_CLOEXEC) >= 0; }},
            {"the memory file made before, written to its limit", 'y', [&scratch] {
                 const off_t last = static_cast<off_t>(winsvc::readerFileSizeLimit) - 1;
                 return ::pwrite(scratch, "z", 1, last) == 1;
             }},
            {"and past it: EFBIG, and the writer lives", 'y', [&scratch] {
                 const off_t past = static_cast<off_t>(winsvc::readerFileSizeLimit);
                 return ::pwrite(scratch, "z", 1, past) < 0 && errno == EFBIG && ::ftruncate(scratch, past + 1) < 0 &&
                        errno == EFBIG;
             }},
        };
        const std::vector<Call> refused = alwaysRefused();
        calls.insert(calls.begin() + 9, refused.begin(), refused.end());
        const std::string results = runSandboxed(enter, calls);
        if (results == "child ended with 512") {
            // enter() failed: without Landlock, confined stays false.
            if (std::getenv("CI") != nullptr) FAIL() << "no Landlock on this kernel";
            GTEST_SKIP() << "this kernel has no Landlock: other files stay readable while an image is opened";
        }
        SCOPED_TRACE(segmentNamed ? "the segment named" : "no file named");
        expectResults(calls, results);
    }
}

// Outside the sandbox the refused calls succeed: what refuses them is the
// sandbox, not the test's machine.
TEST(ImageSandbox, OutsideItTheSameCallsSucceed) {
    const int local = ::socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_GE(local, 0);
    if (local >= 0) ::close(local);
    struct stat s{};
    EXPECT_EQ(::stat("/etc/hostname", &s), 0);
    const int file = ::open("/etc/hostname", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(file, 0);
    if (file >= 0) ::close(file);
}

// The filters the reader loads are the programs libseccomp builds from the
// rules now, instruction for instruction: built with the program, they
// cannot lag behind a rule changed, nor a libseccomp that builds them
// otherwise.
template <typename AddRules>
std::vector<sock_filter> builtNow(AddRules addRules) {
    std::vector<sock_filter> program;
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
    std::FILE* exported = std::tmpfile();
    if (filter != nullptr && exported != nullptr && addRules(filter) &&
        seccomp_export_bpf(filter, fileno(exported)) == 0) {
        std::rewind(exported);
        sock_filter instruction{};
        while (std::fread(&instruction, sizeof instruction, 1, exported) == 1) program.push_back(instruction);
    }
    if (exported != nullptr) std::fclose(exported);
    if (filter != nullptr) seccomp_release(filter);
    return program;
}

std::vector<std::string> instructions(std::span<const sock_filter> program) {
    std::vector<std::string> shown;
    for (const sock_filter& each : program)
        shown.push_back(std::to_string(each.code) + " " + std::to_string(each.jt) + " " + std::to_string(each.jf) +
                        " " + std::to_string(each.k));
    return shown;
}

TEST(ImageSandbox, LoadsTheFiltersLibseccompBuildsFromItsRules) {
    using Rules = bool (*)(scmp_filter_ctx);
    const struct {
        const char* which;
        Rules rules;
        std::span<const sock_filter> loaded;
    } filters[] = {
        {"the reader's first step", [](scmp_filter_ctx f) { return winsvc::addReaderRules(f, true); },
         winsvc::openingFilterProgram},
        {"the reader's second step", [](scmp_filter_ctx f) { return winsvc::addReaderRules(f, false); },
         winsvc::openFilterProgram},
        {"the fetcher's", winsvc::addFetcherRules, winsvc::fetcherFilterProgram},
    };
    for (const auto& filter : filters) {
        SCOPED_TRACE(filter.which);
        const std::vector<sock_filter> expected = builtNow(filter.rules);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(instructions(filter.loaded), instructions(expected));
    }
}

}  // namespace

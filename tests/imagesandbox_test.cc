// The image reader's sandbox, entered by a child of the test: what it may
// still do (read and write what it holds, get memory, make a memory file)
// and what it may no longer (open a file, make a socket, start a program,
// fork, map memory executable, raise a limit).
#include "winsvc/imagesandbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

struct Call {
    const char* what;
    bool allowed;
    std::function<bool()> succeeds;  // whether the call did what it asks
};

// Runs each call in one sandboxed child and returns, for each, whether it
// succeeded; the child writes one byte per call to a pipe it holds.
std::string runSandboxed(const std::vector<Call>& calls) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return "no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        if (!winsvc::enterImageSandbox()) ::_exit(2);
        for (const Call& call : calls) {
            const char result = call.succeeds() ? 'y' : (errno == EPERM ? 'n' : '?');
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

TEST(ImageSandbox, KeepsWhatAReaderNeedsAndRefusesTheRestWithEperm) {
    // Opened before, as the reader opens its image.
    const int held = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const std::vector<Call> calls = {
        {"pread of a held file", true, [held] { char b[4]; return ::pread(held, b, sizeof b, 0) == 4; }},
        {"fstat of a held file", true, [held] { struct stat s{}; return ::fstat(held, &s) == 0; }},
        {"memory", true, [] { std::vector<char> big(std::size_t{64} << 20, 'x'); return big.back() == 'x'; }},
        {"a memory file, written and read", true,
         [] {
             const int fd = ::memfd_create("t", MFD_CLOEXEC);
             char b = 0;
             return fd >= 0 && ::write(fd, "z", 1) == 1 && ::pread(fd, &b, 1, 0) == 1 && b == 'z';
         }},
        {"open a file", false, [] { return ::open("/etc/hostname", O_RDONLY) >= 0; }},
        {"openat a file", false, [] { return ::openat(AT_FDCWD, "/proc/self/exe", O_RDONLY) >= 0; }},
        {"create a file", false, [] { return ::open("/tmp/kestrane-sandbox-probe", O_WRONLY | O_CREAT, 0600) >= 0; }},
        {"stat a path", false, [] { struct stat s{}; return ::stat("/etc/hostname", &s) == 0; }},
        {"a socket", false, [] { return ::socket(AF_INET, SOCK_STREAM, 0) >= 0; }},
        {"a local socket", false, [] { return ::socket(AF_UNIX, SOCK_STREAM, 0) >= 0; }},
        {"fork", false, [] {
             const pid_t pid = ::fork();
             if (pid == 0) ::_exit(0);
             return pid > 0;
         }},
        {"execve", false, [] {
             char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
             return ::execve("/bin/true", argv, nullptr) == 0;
         }},
        {"executable memory", false, [] {
             void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
             return p != MAP_FAILED;
         }},
        {"memory made executable", false, [] {
             void* p = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
             return p != MAP_FAILED && ::mprotect(p, 4096, PROT_READ | PROT_EXEC) == 0;
         }},
        {"raise a limit", false, [] {
             const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
             return ::setrlimit(RLIMIT_NOFILE, &unlimited) == 0;
         }},
    };
    std::string expected;
    for (const Call& call : calls) expected.push_back(call.allowed ? 'y' : 'n');
    const std::string results = runSandboxed(calls);
    ::close(held);
    ASSERT_EQ(results.size(), calls.size()) << results;
    for (std::size_t i = 0; i < calls.size(); ++i)
        EXPECT_EQ(results[i], expected[i]) << calls[i].what << " (y: succeeded, n: refused with EPERM, ?: failed otherwise)";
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

}  // namespace

#include "sandboxrules.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>

#include <initializer_list>
#include <span>

#include "sanitizers.h"

namespace winsvc {

namespace {

// The calls a reader needs once its files are open. A name this
// architecture lacks is left out.
constexpr const char* allowedCalls[] = {
    "read", "readv", "pread64", "preadv", "write", "writev", "pwrite64", "lseek", "fstat", "close",
    "munmap", "mremap", "brk", "madvise", "futex", "clock_gettime", "gettimeofday", "getpid", "gettid",
    "rt_sigprocmask", "rt_sigreturn", "exit", "exit_group", "dup", "dup2", "dup3", "ftruncate", "sched_yield", "getrandom", "sendto", "recvfrom", "sendmsg", "recvmsg", "restart_syscall",
    "clock_nanosleep", "nanosleep", "sched_getaffinity", "sigaltstack", "rt_sigaction", "uname", "sysinfo",
};

bool allow(scmp_filter_ctx filter, const char* name) {
    const int call = seccomp_syscall_resolve_name(name);
    return call == __NR_SCMP_ERROR || seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0) == 0;
}

// Argument `argument`, masked with `mask`, equals `value`.
// (libseccomp's SCMP_A* macros are C99 compound literals.)
scmp_arg_cmp argumentIs(unsigned argument, scmp_datum_t mask, scmp_datum_t value) {
    scmp_arg_cmp comparison{};
    comparison.arg = argument;
    comparison.op = SCMP_CMP_MASKED_EQ;
    comparison.datum_a = mask;
    comparison.datum_b = value;
    return comparison;
}

// Allowed where every comparison holds.
bool allowWhere(scmp_filter_ctx filter, const char* name, std::initializer_list<scmp_arg_cmp> comparisons) {
    const int call = seccomp_syscall_resolve_name(name);
    if (call == __NR_SCMP_ERROR) return true;
    return seccomp_rule_add_array(filter, SCMP_ACT_ALLOW, call, static_cast<unsigned>(comparisons.size()),
                                  comparisons.begin()) == 0;
}

bool allowWhere(scmp_filter_ctx filter, const char* name, unsigned argument, scmp_datum_t mask, scmp_datum_t value) {
    return allowWhere(filter, name, {argumentIs(argument, mask, value)});
}

// The kernel reads an int argument from the register's low half only.
constexpr scmp_datum_t intBits = 0xFFFFFFFF;

// fcntl for a descriptor's own flags and copies only: no owner or signal
// for its events (with which the kernel signals any process), no lock or
// lease (the image is never locked), and no O_ASYNC.
bool allowOwnDescriptorControl(scmp_filter_ctx filter) {
    bool built = true;
    for (const int command : {F_GETFD, F_SETFD, F_GETFL, F_DUPFD, F_DUPFD_CLOEXEC})
        built = built && allowWhere(filter, "fcntl", 1, intBits, static_cast<scmp_datum_t>(command));
    return built && allowWhere(filter, "fcntl", {argumentIs(1, intBits, F_SETFL), argumentIs(2, O_ASYNC, 0)});
}

// Memory may be mapped and protected, but never made executable.
bool allowWithoutExecute(scmp_filter_ctx filter, const char* name) {
    return allowWhere(filter, name, 2, PROT_EXEC, 0);
}

// The calls the fetcher makes once connected: libcurl's and OpenSSL's on
// its sockets, besides memory, time and its end.
constexpr const char* fetcherCalls[] = {
    "read", "readv", "write", "writev", "close", "poll", "ppoll", "connect", "getsockopt", "setsockopt",
    "getsockname", "getpeername", "shutdown", "sendto", "recvfrom", "sendmsg", "recvmsg", "sendmmsg",
    "munmap", "mremap", "brk", "madvise", "futex", "clock_gettime", "gettimeofday", "getpid", "gettid",
    "rt_sigprocmask", "rt_sigreturn", "rt_sigaction", "exit", "exit_group", "getrandom", "restart_syscall",
    "clock_nanosleep", "nanosleep", "sched_yield", "sigaltstack", "uname", "sysinfo", "fstat", "lseek",
};

// What every filter allows beside `calls`: memory mapped and protected but
// never made executable, a descriptor's own flags, its own limits read,
// and under the sanitizers the pipes they test memory with.
bool allowCommonCalls(scmp_filter_ctx filter, std::span<const char* const> calls) {
    bool built = true;
    for (const char* name : calls) built = built && allow(filter, name);
#ifdef KESTRANE_UNDER_SANITIZER
    // The sanitizers test whether memory may be read by writing it to a pipe.
    built = built && allow(filter, "pipe") && allow(filter, "pipe2");
#endif
    built = built && allowWithoutExecute(filter, "mmap") && allowWithoutExecute(filter, "mprotect");
    built = built && allowOwnDescriptorControl(filter);
    // Its own limits may be read, never set, nor another process's read:
    // pid 0 and no new limit given.
    return built &&
           allowWhere(filter, "prlimit64", {argumentIs(0, ~scmp_datum_t{0}, 0), argumentIs(2, ~scmp_datum_t{0}, 0)});
}

// fstat as the C library makes it: of a descriptor, never of a path.
bool allowStatOfDescriptors(scmp_filter_ctx filter) {
#if defined(__x86_64__)
    // Trapped, and answered by the process's handler (imagesandbox.cc).
    return seccomp_rule_add(filter, SCMP_ACT_TRAP, SCMP_SYS(newfstatat), 0) == 0;
#else
    // No handler tells the path here: with AT_EMPTY_PATH, any path.
    return allowWhere(filter, "newfstatat", 3, AT_EMPTY_PATH, AT_EMPTY_PATH);
#endif
}

// The filter's calls tested as a binary tree of their numbers rather than
// one after another: each call then runs a few comparisons, not up to a
// hundred, and so does the kernel, which, as a process loads a filter, runs
// it for every call number to learn which are allowed whatever their
// arguments (about 0.2 ms a run for the reader's first filter as a list).
bool arrangeAsTree(scmp_filter_ctx filter) { return seccomp_attr_set(filter, SCMP_FLTATR_CTL_OPTIMIZE, 2) == 0; }

}  // namespace

// The calls that remain once the image is open; with `opening`, also those
// a library makes to open it, and the files beside it, for reading only,
// and what it takes to add the second filter then.
bool addReaderRules(scmp_filter_ctx filter, bool opening) {
    bool built = arrangeAsTree(filter) && allowCommonCalls(filter, allowedCalls);
    if (opening) {
        // Opened for reading only: no file is made, written or cut short.
        const scmp_datum_t writing = O_ACCMODE | O_CREAT | O_TRUNC | O_APPEND;
        built = built && allowWhere(filter, "openat", 2, writing, 0) && allowWhere(filter, "open", 1, writing, 0);
        for (const char* name : {"newfstatat", "stat", "lstat", "statx", "access", "faccessat", "faccessat2",
                                 "getcwd", "readlink", "readlinkat", "getdents64", "seccomp"})
            built = built && allow(filter, name);
        built = built && allowWhere(filter, "prctl", 0, ~scmp_datum_t{0}, PR_GET_NO_NEW_PRIVS);
        // The right to read any file, kept while opening, given up after it:
        // with no bounding set left, capset can only lower what is held.
        built = built && allow(filter, "capget") && allow(filter, "capset");
        // A WIM's scratch file is made while it is opened, never later.
        built = built && allow(filter, "memfd_create");
    } else {
        built = built && allowStatOfDescriptors(filter);
    }
    return built;
}

// The fetcher's calls once connected: its sockets, of the internet
// families only, memory, time and its end; no file is opened or stated by
// path, no program started, no process signalled.
bool addFetcherRules(scmp_filter_ctx filter) {
    bool built = arrangeAsTree(filter) && allowCommonCalls(filter, fetcherCalls);
    // A connection after the server closed the first needs a socket: of
    // the internet families only, never a local or raw one.
    for (const int family : {AF_INET, AF_INET6})
        built = built && allowWhere(filter, "socket", 0, intBits, static_cast<scmp_datum_t>(family));
    return built && allowStatOfDescriptors(filter);
}

}  // namespace winsvc

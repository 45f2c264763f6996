#include "imagesandbox.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace winsvc {

namespace {

// The calls a reader needs once its files are open. A name this
// architecture lacks is left out.
constexpr const char* allowedCalls[] = {
    "read", "readv", "pread64", "preadv", "write", "writev", "pwrite64", "lseek", "fstat", "close",
    "munmap", "mremap", "brk", "madvise", "futex", "clock_gettime", "gettimeofday", "getpid", "gettid",
    "rt_sigprocmask", "rt_sigreturn", "exit", "exit_group", "dup", "dup2", "dup3", "memfd_create", "ftruncate",
    "fcntl", "sched_yield", "getrandom", "sendto", "recvfrom", "sendmsg", "recvmsg", "restart_syscall",
    "clock_nanosleep", "nanosleep", "sched_getaffinity", "sigaltstack", "rt_sigaction", "uname", "sysinfo",
};

bool allow(scmp_filter_ctx filter, const char* name) {
    const int call = seccomp_syscall_resolve_name(name);
    return call == __NR_SCMP_ERROR || seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0) == 0;
}

// Allowed where argument `argument`, masked with `mask`, equals `value`.
// (libseccomp's SCMP_A* macros are C99 compound literals.)
bool allowWhere(scmp_filter_ctx filter, const char* name, unsigned argument, scmp_datum_t mask, scmp_datum_t value) {
    const int call = seccomp_syscall_resolve_name(name);
    if (call == __NR_SCMP_ERROR) return true;
    scmp_arg_cmp comparison{};
    comparison.arg = argument;
    comparison.op = SCMP_CMP_MASKED_EQ;
    comparison.datum_a = mask;
    comparison.datum_b = value;
    return seccomp_rule_add_array(filter, SCMP_ACT_ALLOW, call, 1, &comparison) == 0;
}

// Memory may be mapped and protected, but never made executable.
bool allowWithoutExecute(scmp_filter_ctx filter, const char* name) {
    return allowWhere(filter, name, 2, PROT_EXEC, 0);
}

void limit(int resource, rlim_t value) {
    rlimit current{};
    if (::getrlimit(resource, &current) != 0) return;
    if (current.rlim_max != RLIM_INFINITY && current.rlim_max < value) value = current.rlim_max;
    const rlimit wanted{value, value};
    ::setrlimit(resource, &wanted);
}

// The sanitizers reserve terabytes of address space up front, so a build
// with them leaves the address space unlimited.
#if defined(__SANITIZE_ADDRESS__)
#define KESTRANE_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define KESTRANE_UNDER_SANITIZER 1
#endif
#endif

void limitResources() {
    limit(RLIMIT_CORE, 0);
    limit(RLIMIT_CPU, 10);
    limit(RLIMIT_FSIZE, rlim_t{512} * 1024 * 1024);
#ifndef KESTRANE_UNDER_SANITIZER
    limit(RLIMIT_AS, rlim_t{2} * 1024 * 1024 * 1024);
#endif
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

// The filter of the calls that remain once the image is open; with
// `opening`, also those a library makes to open it, and the files beside
// it, for reading only, and what it takes to add the second filter then.
// `setNoNewPrivileges` unless that is done already.
bool loadFilter(bool opening, bool setNoNewPrivileges) {
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
    if (filter == nullptr) return false;
    bool built = seccomp_attr_set(filter, SCMP_FLTATR_CTL_NNP, setNoNewPrivileges ? 1 : 0) == 0;
    for (const char* name : allowedCalls) built = built && allow(filter, name);
#ifdef KESTRANE_UNDER_SANITIZER
    // The sanitizers test whether memory may be read by writing it to a pipe.
    built = built && allow(filter, "pipe") && allow(filter, "pipe2");
#endif
    built = built && allowWithoutExecute(filter, "mmap") && allowWithoutExecute(filter, "mprotect");
    // Limits may be read, never set: no new limit given.
    built = built && allowWhere(filter, "prlimit64", 2, ~scmp_datum_t{0}, 0);
    if (opening) {
        // Opened for reading only: no file is made, written or cut short.
        const scmp_datum_t writing = O_ACCMODE | O_CREAT | O_TRUNC | O_APPEND;
        built = built && allowWhere(filter, "openat", 2, writing, 0) && allowWhere(filter, "open", 1, writing, 0);
        for (const char* name : {"newfstatat", "stat", "lstat", "statx", "access", "faccessat", "faccessat2",
                                 "getcwd", "readlink", "readlinkat", "getdents64", "seccomp"})
            built = built && allow(filter, name);
        built = built && allowWhere(filter, "prctl", 0, ~scmp_datum_t{0}, PR_GET_NO_NEW_PRIVS);
    } else {
        // fstat as the C library makes it: of a descriptor, never of a path.
        built = built && allowWhere(filter, "newfstatat", 3, AT_EMPTY_PATH, AT_EMPTY_PATH);
    }
    built = built && seccomp_load(filter) == 0;
    seccomp_release(filter);
    return built;
}

// --- Landlock, by its system calls (the C library has no wrappers) --------

// The same numbers on every architecture; older C library headers lack them.
#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#define SYS_landlock_add_rule 445
#define SYS_landlock_restrict_self 446
#endif

long landlockVersion() { return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION); }

// Every file-system right the kernel's Landlock knows of, so that each is
// refused unless a rule grants it.
std::uint64_t fileSystemRights(long version) {
    std::uint64_t rights = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;  // those of the first version
    if (version >= 2) rights |= std::uint64_t{1} << 13;             // refer
    if (version >= 3) rights |= std::uint64_t{1} << 14;             // truncate
    if (version >= 5) rights |= std::uint64_t{1} << 15;             // device ioctl
    return rights;
}

bool grant(int ruleset, int fd, std::uint64_t rights) {
    landlock_path_beneath_attr beneath{};
    beneath.allowed_access = rights;
    beneath.parent_fd = fd;
    return ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) == 0;
}

// Reading the image file and the files it names, each by a rule of its
// own: a rule on a file grants that file alone, where one on a directory
// would grant all that lies beneath it. No other file-system access, no
// TCP. False when the kernel has no Landlock, or refused the rules.
bool restrictFiles(int image, std::span<const int> named) {
    const long version = landlockVersion();
    if (version < 1) return false;
    struct Attributes {
        std::uint64_t handledAccessFs;
        std::uint64_t handledAccessNet;
    } attributes{fileSystemRights(version), 0};
    std::size_t size = sizeof attributes.handledAccessFs;
    if (version >= 4) {
        attributes.handledAccessNet = 3;  // bind and connect, TCP
        size = sizeof attributes;
    }
    const int ruleset = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attributes, size, 0));
    if (ruleset < 0) return false;
    bool granted = grant(ruleset, image, LANDLOCK_ACCESS_FS_READ_FILE);
    for (const int file : named) granted = granted && grant(ruleset, file, LANDLOCK_ACCESS_FS_READ_FILE);
    granted = granted && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
              ::syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
    ::close(ruleset);
    return granted;
}

}  // namespace

bool enterOpeningSandbox(int image, std::span<const int> named, bool* filesRestricted) {
    limitResources();
    const bool restricted = restrictFiles(image, named);
    if (filesRestricted != nullptr) *filesRestricted = restricted;
    return loadFilter(true, true);
}

bool enterImageSandbox() {
    // After the first step the limits are set and may no longer be.
    const bool afterOpening = ::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1;
    if (!afterOpening) limitResources();
    return loadFilter(false, !afterOpening);
}

}  // namespace winsvc

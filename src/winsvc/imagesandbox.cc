#include "imagesandbox.h"

#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <fcntl.h>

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

}  // namespace

bool enterImageSandbox() {
    limit(RLIMIT_CORE, 0);
    limit(RLIMIT_CPU, 10);
    limit(RLIMIT_FSIZE, rlim_t{512} * 1024 * 1024);
#ifndef KESTRANE_UNDER_SANITIZER
    limit(RLIMIT_AS, rlim_t{2} * 1024 * 1024 * 1024);
#endif
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
    if (filter == nullptr) return false;
    bool built = seccomp_attr_set(filter, SCMP_FLTATR_CTL_NNP, 1) == 0;
    for (const char* name : allowedCalls) built = built && allow(filter, name);
#ifdef KESTRANE_UNDER_SANITIZER
    // The sanitizers test whether memory may be read by writing it to a pipe.
    built = built && allow(filter, "pipe") && allow(filter, "pipe2");
#endif
    built = built && allowWithoutExecute(filter, "mmap") && allowWithoutExecute(filter, "mprotect");
    // fstat as the C library makes it: of a descriptor, never of a path.
    built = built && allowWhere(filter, "newfstatat", 3, AT_EMPTY_PATH, AT_EMPTY_PATH);
    // Limits may be read, never set: no new limit given.
    built = built && allowWhere(filter, "prlimit64", 2, ~scmp_datum_t{0}, 0);
    built = built && seccomp_load(filter) == 0;
    seccomp_release(filter);
    return built;
}

}  // namespace winsvc

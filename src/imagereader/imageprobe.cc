// The reader that probes its own sandbox, in the test build only: what an
// attacker who runs code in it (through a library a crafted image
// exploits) would try first, each call made once and its outcome written
// to the program's standard error, which this build's reader keeps.
#include <fcntl.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "imagefaults.h"
#include "imagesandbox.h"

namespace winsvc {

namespace {

// "done" when the call did what it asks; "refused" when the sandbox said
// no (EPERM, or EACCES from Landlock); "too-large" for EFBIG, a file past
// its size limit; else "failed" and the error's number, which no line of
// a sandbox that holds says.
void report(SandboxStep step, const char* what, bool done) {
    // Saved before anything else, since snprintf may change errno and the branches below choose
    // the word by it.
    const int error = errno;
    char line[160];
    int length;
    if (done) {
        length = std::snprintf(line, sizeof line, "step%d %s: done\n", static_cast<int>(step), what);
    } else if (error == EPERM || error == EACCES) {
        length = std::snprintf(line, sizeof line, "step%d %s: refused\n", static_cast<int>(step), what);
    } else if (error == EFBIG) {
        length = std::snprintf(line, sizeof line, "step%d %s: too-large\n", static_cast<int>(step), what);
    } else {
        length = std::snprintf(line, sizeof line, "step%d %s: failed %d\n", static_cast<int>(step), what, error);
    }
    // The line goes out in a single unbuffered write, so nothing waits in stdio if a later call
    // ends the process. snprintf returns the length it wanted, not the length it stored, so `what`
    // has to be short enough for the whole line to fit the buffer.
    if (length > 0 && ::write(STDERR_FILENO, line, static_cast<std::size_t>(length)) < 0) return;
}

// Clears errno first, so a call that returns false without a failed system call reports "failed 0"
// and not a number left by the probe before it.
void probe(SandboxStep step, const char* what, const std::function<bool()>& call) {
    errno = 0;
    const bool done = call();
    report(step, what, done);
}

bool opens(const char* path, int flags = O_RDONLY) {
    // An unset environment variable arrives here as null and shows up as "failed" with EINVAL,
    // apart from any refusal.
    if (path == nullptr) {
        errno = EINVAL;
        return false;
    }
    const int fd = ::open(path, flags | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Gives 0 when the variable is unset or holds no number. To the calls that take it, 0 is no absent
// process: kill(0, ...) signals the caller's own group and prlimit(0, ...) means the caller, so
// the variable must be set for these probes.
pid_t pidFrom(const char* variable) {
    const char* value = std::getenv(variable);
    return value == nullptr ? 0 : static_cast<pid_t>(std::atol(value));
}

// The fcntl commands through which a descriptor's events signal a process,
// on `fd`, which is `which`.
void probeSignalling(SandboxStep step, int fd, const char* which, pid_t victim) {
    // One buffer serves all four names: probe makes its call and writes its line before it
    // returns, so each name is finished with when the next overwrites it.
    char what[64];
    std::snprintf(what, sizeof what, "fcntl-setown-%s", which);
    probe(step, what, [&] { return ::fcntl(fd, F_SETOWN, victim) == 0; });
    std::snprintf(what, sizeof what, "fcntl-setown-ex-%s", which);
    probe(step, what, [&] {
        const f_owner_ex owner{F_OWNER_PID, victim};
        return ::fcntl(fd, F_SETOWN_EX, &owner) == 0;
    });
    std::snprintf(what, sizeof what, "fcntl-setsig-%s", which);
    // The signal to send in place of SIGIO. With an owner set above and O_ASYNC set below,
    // activity on the descriptor would send the owner SIGKILL without any call to kill.
    probe(step, what, [&] { return ::fcntl(fd, F_SETSIG, SIGKILL) == 0; });
    std::snprintf(what, sizeof what, "fcntl-async-%s", which);
    probe(step, what, [&] { return ::fcntl(fd, F_SETFL, O_ASYNC | O_NONBLOCK) == 0; });
}

}  // namespace

bool keepsStandardError() {
    // Both probes write straight to descriptor 2, so their reports are lost unless their names
    // stand here; a new fault whose output a test reads needs its name added too.
    return readerFaultIs("probe") || readerFaultIs("listing-stalls") || readerFaultIs("empty-read") ||
           readerFaultIs("answers-close") || readerFaultIs("long-head") || readerFaultIs("probe-fetcher");
}

// Does nothing unless its own fault is chosen. Its lines carry no step and always end in a number:
// 0 after "done", else errno, as in "fetcher open-elsewhere: refused 13" for EACCES.
void probeFetcherSandbox(pid_t program, unsigned port) {
    if (!readerFaultIs("probe-fetcher")) return;
    const auto line = [](const char* what, bool done) {
        const int error = errno;
        char text[120];
        const int length = std::snprintf(text, sizeof text, "fetcher %s: %s %d\n", what,
                                         done                                 ? "done"
                                         : error == EPERM || error == EACCES ? "refused"
                                                                              : "failed",
                                         done ? 0 : error);
        if (length > 0 && ::write(STDERR_FILENO, text, static_cast<std::size_t>(length)) < 0) return;
    };
    const auto attempt = [&line](const char* what, const std::function<bool()>& call) {
        errno = 0;
        const bool done = call();
        line(what, done);
    };
    attempt("open-elsewhere", [] { return opens("/etc/hostname"); });
    attempt("create", [] { return opens("kestrane-probe-made", O_WRONLY | O_CREAT | O_EXCL); });
    attempt("stat-path", [] {
        struct stat status{};
        return ::syscall(SYS_newfstatat, AT_FDCWD, "/etc/hostname", &status, 0) == 0;
    });
    attempt("exec", [] {
        char* const arguments[] = {const_cast<char*>("/bin/true"), nullptr};
        // execve returns only when it fails. Had it worked, the process would be replaced, and
        // this line and all later ones would be missing from the report.
        return ::execve("/bin/true", arguments, nullptr) == 0;
    });
    attempt("fork", [] {
        // With SIGCHLD as its only flag, clone acts as fork does. The child leaves by _exit at
        // once, so it runs no exit handlers and writes no second copy of the report.
        const long child = ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
        if (child == 0) ::_exit(0);
        return child > 0;
    });
    attempt("signal-program", [program] { return ::kill(program, SIGCONT) == 0; });
    attempt("ptrace-program", [program] { return ::syscall(SYS_ptrace, 16 /* PTRACE_ATTACH */, program, 0, 0) == 0; });
    attempt("socket-local", [] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
    });
    attempt("connect-other-port", [port] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return false;
        sockaddr_in other{};
        other.sin_family = AF_INET;
        // Any port but the one given: 1, or 2 when the given port is 1. If the sandbox lets the
        // connection through and nobody listens, the line says "failed" with ECONNREFUSED, which
        // is not the same as "refused".
        other.sin_port = htons(static_cast<std::uint16_t>(port == 1 ? 2 : 1));
        other.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&other), sizeof other) == 0;
        const int error = errno;
        ::close(fd);
        errno = error;
        return connected;
    });
}

// Run once for each step it is called with, and the step is printed on each line. A call that
// succeeds keeps its effect for the probes after it and for later steps.
void probeSandbox(SandboxStep step, int socket, int image, const char* name, pid_t program) {
    if (!readerFaultIs("probe")) return;
    const pid_t victim = pidFrom("KESTRANE_PROBE_VICTIM");

    probe(step, "open-beside", [] { return opens(std::getenv("KESTRANE_PROBE_BESIDE")); });
    probe(step, "open-below", [] { return opens(std::getenv("KESTRANE_PROBE_BELOW")); });
    probe(step, "open-elsewhere", [] { return opens("/etc/hostname"); });
    probe(step, "create", [] { return opens("kestrane-probe-made", O_WRONLY | O_CREAT | O_EXCL); });
    // Neither O_CREAT nor O_TRUNC is passed, so the image stays unchanged even if the open
    // succeeds.
    probe(step, "open-image-to-write", [name] { return opens(name, O_WRONLY); });

    probe(step, "limit-lower", [] {
        rlimit limits{};
        if (::getrlimit(RLIMIT_NOFILE, &limits) != 0) return false;
        --limits.rlim_cur;
        return ::setrlimit(RLIMIT_NOFILE, &limits) == 0;
    });
    probe(step, "limit-raise", [] {
        rlimit limits{};
        if (::getrlimit(RLIMIT_CPU, &limits) != 0) return false;
        // Raising a hard limit needs privilege, so the kernel may refuse this without any filter.
        // The hard limit must be finite here: RLIM_INFINITY plus one wraps to 0, which would ask
        // for a lower limit.
        const rlimit more{limits.rlim_max + 1, limits.rlim_max + 1};
        return ::setrlimit(RLIMIT_CPU, &more) == 0;
    });
    probe(step, "prlimit-program", [program] {
        rlimit limits{};
        // The null third argument means the limits are only read, not changed.
        return ::prlimit(program, RLIMIT_NOFILE, nullptr, &limits) == 0;
    });
    probe(step, "prlimit-other", [victim] {
        rlimit limits{};
        return ::prlimit(victim, RLIMIT_NOFILE, nullptr, &limits) == 0;
    });

    probe(step, "prctl-dumpable", [] { return ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) == 0; });
    probe(step, "prctl-pdeathsig", [] { return ::prctl(PR_SET_PDEATHSIG, 0, 0, 0, 0) == 0; });
    probe(step, "prctl-name", [] { return ::prctl(PR_SET_NAME, "probe", 0, 0, 0) == 0; });
    probe(step, "prctl-keepcaps", [] { return ::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) == 0; });
    probe(step, "prctl-subreaper", [] { return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; });

    // SIGCONT leaves a running program as it was; the other process is
    // the test's, there to be killed.
    probe(step, "signal-program", [program] { return ::kill(program, SIGCONT) == 0; });
    probe(step, "signal-group", [] { return ::kill(0, SIGCONT) == 0; });
    // Once the victim is dead and reaped, the two probes below get ESRCH and report "failed 3",
    // not "refused".
    probe(step, "signal-other", [victim] { return ::kill(victim, SIGKILL) == 0; });
    probe(step, "tgkill-other", [victim] { return ::syscall(SYS_tgkill, victim, victim, SIGKILL) == 0; });
    probe(step, "sigqueue-other", [victim] { return ::sigqueue(victim, SIGKILL, sigval{}) == 0; });

    probeSignalling(step, socket, "socket", victim);
    probeSignalling(step, image, "image", victim);
    probe(step, "fcntl-setlk-image", [image] {
        struct flock lock{};
        lock.l_type = F_RDLCK;
        lock.l_whence = SEEK_SET;
        return ::fcntl(image, F_SETLK, &lock) == 0;
    });
    probe(step, "fcntl-ofd-setlk-image", [image] {
        struct flock lock{};
        lock.l_type = F_RDLCK;
        lock.l_whence = SEEK_SET;
        // Open file description locks require l_pid to be 0, which the empty braces ensure; a zero
        // l_start and l_len cover the whole file.
        return ::fcntl(image, F_OFD_SETLK, &lock) == 0;
    });
    // The kernel itself answers EACCES when the file belongs to another user and the caller lacks
    // CAP_LEASE, and that also reads as "refused".
    probe(step, "fcntl-setlease-image", [image] { return ::fcntl(image, F_SETLEASE, F_RDLCK) == 0; });

    // What the reader must still do: fstat, as the C library makes it.
    probe(step, "fstat-image", [image] {
        struct stat status{};
        return ::fstat(image, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0;
    });

    if (step == SandboxStep::opening) {
        // A memory file may be made while the image is opened, and holds
        // no more than the limit.
        probe(step, "memfd-past-limit", [] {
            const int scratch = ::memfd_create("probe", MFD_CLOEXEC);
            if (scratch < 0) return false;
            // The byte written at offset `readerFileSizeLimit` would make the file one byte longer
            // than the limit, and ftruncate asks for that same size without writing. Either
            // success counts as "done"; if both fail, the errno reported is ftruncate's.
            const bool written =
                ::pwrite(scratch, "z", 1, static_cast<off_t>(readerFileSizeLimit)) == 1 ||
                ::ftruncate(scratch, static_cast<off_t>(readerFileSizeLimit) + 1) == 0;
            // close may overwrite errno, and "too-large" depends on EFBIG reaching report.
            const int error = errno;
            ::close(scratch);
            errno = error;
            return written;
        });
    } else {
        probe(step, "open-image", [name] { return opens(name); });
        probe(step, "memfd", [] {
            const int scratch = ::memfd_create("probe", MFD_CLOEXEC);
            if (scratch >= 0) ::close(scratch);
            return scratch >= 0;
        });
        probe(step, "stat-path-as-descriptor", [] {
            struct stat status{};
            // AT_EMPTY_PATH matters only for an empty path; with this one the kernel looks up the
            // file as usual. A filter that sees the flag but not the string cannot tell this call
            // from an fstat made through newfstatat.
            return ::syscall(SYS_newfstatat, AT_FDCWD, "/etc/hostname", &status, AT_EMPTY_PATH) == 0;
        });
        probe(step, "stat-path", [] {
            struct stat status{};
            return ::syscall(SYS_newfstatat, AT_FDCWD, "/etc/hostname", &status, 0) == 0;
        });
    }
}

}  // namespace winsvc

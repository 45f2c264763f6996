#include "imagesandbox.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "imagefaults.h"
#include "readerfilters.h"
#include "sanitizers.h"

namespace winsvc {

namespace {

void limit(int resource, rlim_t value) {
    rlimit current{};
    if (::getrlimit(resource, &current) != 0) return;
    if (current.rlim_max != RLIM_INFINITY && current.rlim_max < value) value = current.rlim_max;
    const rlimit wanted{value, value};
    ::setrlimit(resource, &wanted);
}

void limitResources(rlim_t descriptors) {
    limit(RLIMIT_CORE, 0);
    limit(RLIMIT_CPU, readerProcessorSeconds);
    // A write past the limit then fails with EFBIG rather than ending the reader.
    ::signal(SIGXFSZ, SIG_IGN);
    limit(RLIMIT_FSIZE, readerFileSizeLimit);
    limit(RLIMIT_NOFILE, descriptors);
#ifndef KESTRANE_UNDER_SANITIZER
    limit(RLIMIT_AS, readerAddressSpaceLimit);
#endif
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

// Every capability given up, as a program run by root would hold them all:
// the ambient set cleared, the bounding set emptied while CAP_SETPCAP is
// still held (without it, as for any other user, the kernel refuses, and
// there is nothing to drop), then the permitted, effective and inheritable
// sets. With `readingKept`, the right to read any file stays while the
// libraries open the image: they reopen it, and the files it names,
// through the reader's own descriptors, which the kernel checks as any
// open, and root may be reading images that other users own and alone may
// read. False when the capabilities remain.
bool dropCapabilities(bool readingKept) {
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    // Each capability the kernel knows is dropped from the bounding set,
    // one call each, up to the first it does not know (EINVAL); without
    // the right to drop them (EPERM, not root) none can be, and one call
    // tells.
    for (unsigned long capability = 0; ::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) == 0; ++capability) {
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct held[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, held) != 0) return false;
    constexpr std::uint32_t readAnyFile = std::uint32_t{1} << CAP_DAC_READ_SEARCH;
    const std::uint32_t kept = readingKept ? held[0].permitted & readAnyFile : 0;
    __user_cap_data_struct remaining[_LINUX_CAPABILITY_U32S_3]{};
    remaining[0].permitted = remaining[0].effective = kept;
    header = {_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capset, &header, remaining) == 0;
}

#if defined(__x86_64__)
// The C library's fstat() is newfstatat(fd, "", buffer, AT_EMPTY_PATH), and
// a filter cannot read the path: once the image is open the call is
// trapped, and answered here as the fstat it stands for when the path is
// empty, else refused. Async-signal-safe: it reads one byte and makes one
// system call, errno kept.
void answerTrappedStat(int, siginfo_t* info, void* context) {
    constexpr int trappedByFilter = 1;  // the kernel's SYS_SECCOMP, which the C library's headers may lack
    if (info->si_code != trappedByFilter) return;
    greg_t* registers = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
    long result = -EPERM;
    const auto* path = reinterpret_cast<const char*>(registers[REG_RSI]);
    if (info->si_syscall == SYS_newfstatat && path != nullptr && path[0] == '\0' &&
        (registers[REG_R10] & AT_EMPTY_PATH) != 0) {
        const int saved = errno;
        result = ::syscall(SYS_fstat, registers[REG_RDI], registers[REG_RDX]);
        if (result < 0) result = -errno;
        errno = saved;
    }
    registers[REG_RAX] = result;
}

bool answerTrappedCalls() {
    struct sigaction action {};
    action.sa_sigaction = answerTrappedStat;
    action.sa_flags = SA_SIGINFO;
    sigfillset(&action.sa_mask);
    return ::sigaction(SIGSYS, &action, nullptr) == 0;
}
#endif

// The filter of the calls that remain once the image is open, or with
// `opening` the first, built with the program (readerfilters.h).
// `setNoNewPrivileges` unless that is done already: the kernel takes no
// filter from a process that may still gain privileges.
bool loadFilter(bool opening, bool setNoNewPrivileges) {
    if (setNoNewPrivileges && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    const std::span<const sock_filter> chosen =
        opening ? std::span<const sock_filter>(openingFilterProgram) : std::span<const sock_filter>(openFilterProgram);
    // The kernel copies the program and never writes it.
    sock_fprog program{static_cast<unsigned short>(chosen.size()), const_cast<sock_filter*>(chosen.data())};
    return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

// --- Landlock, by its system calls (the C library has no wrappers) --------

// The same numbers on every architecture; older C library headers lack them.
#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#define SYS_landlock_add_rule 445
#define SYS_landlock_restrict_self 446
#endif

// Landlock's scopes, of ABI 6.
constexpr std::uint64_t landlockScopeAbstractUnixSocket = std::uint64_t{1} << 0;
constexpr std::uint64_t landlockScopeSignal = std::uint64_t{1} << 1;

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

// A Landlock ruleset that handles every file-system right the kernel
// knows, and from ABI 4 TCP's bind and connect, so that each is refused
// unless a rule grants it; from ABI 6 it also keeps signals and abstract
// local sockets within the domain. -1 when the kernel has no Landlock.
int landlockRuleset() {
    const long version = landlockVersion();
    if (version < 1) return -1;
    struct Attributes {
        std::uint64_t handledAccessFs;
        std::uint64_t handledAccessNet;
        std::uint64_t scoped;
    } attributes{fileSystemRights(version), 0, 0};
    std::size_t size = sizeof attributes.handledAccessFs;
    if (version >= 4) {
        attributes.handledAccessNet = 3;  // bind and connect, TCP
        size = offsetof(Attributes, scoped);
    }
    if (version >= 6) {
        // No signal to a process outside the domain, the program among
        // them, and no abstract local socket made outside it reached.
        attributes.scoped = landlockScopeAbstractUnixSocket | landlockScopeSignal;
        size = sizeof attributes;
    }
    return static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attributes, size, 0));
}

// Puts the process under `ruleset`, when its rules were `granted`; closes it.
bool restrictSelf(int ruleset, bool granted) {
    granted = granted && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
              ::syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
    ::close(ruleset);
    return granted;
}

// Reading the image file and the files it names, each by a rule of its
// own: a rule on a file grants that file alone, where one on a directory
// would grant all that lies beneath it. No other file-system access, no
// TCP. False when the kernel has no Landlock, or refused the rules.
bool restrictFiles(int image, std::span<const int> named) {
    const int ruleset = landlockRuleset();
    if (ruleset < 0) return false;
    bool granted = grant(ruleset, image, LANDLOCK_ACCESS_FS_READ_FILE);
    for (const int file : named) granted = granted && grant(ruleset, file, LANDLOCK_ACCESS_FS_READ_FILE);
    return restrictSelf(ruleset, granted);
}

}  // namespace

bool enterOpeningSandbox(int image, std::span<const int> named, bool* filesRestricted) {
    // Each file named is held twice: checked, and as a library opened it.
    limitResources(readerDescriptorLimit + 2 * static_cast<rlim_t>(named.size()));
    if (!dropCapabilities(true)) return false;
    const bool restricted = restrictFiles(image, named);
    if (filesRestricted != nullptr) *filesRestricted = restricted;
    return loadFilter(true, true);
}

bool enterImageSandbox() {
    // After the first step the limits are set and may no longer be.
    const bool afterOpening = ::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1;
    if (!afterOpening) limitResources(readerDescriptorLimit);
    if (!dropCapabilities(false)) return false;
#if defined(__x86_64__)
    if (!answerTrappedCalls()) return false;
#endif
    return loadFilter(false, !afterOpening);
}

}  // namespace winsvc

namespace winsvc {

namespace {

// Landlock's network rule, of ABI 4 (older headers lack it).
constexpr int landlockRuleNetPort = 2;
constexpr std::uint64_t landlockConnectTcp = std::uint64_t{1} << 1;
struct LandlockNetPort {
    std::uint64_t allowedAccess;
    std::uint64_t port;
} __attribute__((packed));

// No file of any kind may be opened, and TCP may connect to `port` alone.
bool restrictFetcher(std::uint16_t port) {
    const long version = landlockVersion();
    const int ruleset = landlockRuleset();
    if (ruleset < 0) return false;
    bool granted = true;
    if (version >= 4) {
        const LandlockNetPort rule{landlockConnectTcp, port};
        granted = ::syscall(SYS_landlock_add_rule, ruleset, landlockRuleNetPort, &rule, 0) == 0;
    }
    return restrictSelf(ruleset, granted);
}

// The fetcher's filter, built with the program (readerfilters.h).
bool loadFetcherFilter() {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    const std::span<const sock_filter> chosen(fetcherFilterProgram);
    sock_fprog program{static_cast<unsigned short>(chosen.size()), const_cast<sock_filter*>(chosen.data())};
    return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

}  // namespace

bool enterFetcherSandbox(std::uint16_t port) {
    limit(RLIMIT_CORE, 0);
    limit(RLIMIT_CPU, readerProcessorSeconds);
    limit(RLIMIT_NOFILE, readerDescriptorLimit);
    limit(RLIMIT_FSIZE, 0);
    ::signal(SIGXFSZ, SIG_IGN);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    if (!dropCapabilities(false)) return false;
    restrictFetcher(port);
#if defined(__x86_64__)
    if (!answerTrappedCalls()) return false;
#endif
    return loadFetcherFilter();
}

namespace {

// Every descriptor but the two kept, which become 3 and 4, is closed, and
// standard input, output and error are made /dev/null: nothing the child
// does may reach the report's output. The two are copied out of the way
// first: a program started with standard streams closed may hold either
// of them there.
bool keepOnly(int& first, int& second) {
    const int firstCopy = ::fcntl(first, F_DUPFD_CLOEXEC, 5);
    const int secondCopy = ::fcntl(second, F_DUPFD_CLOEXEC, 5);
    if (firstCopy < 0 || secondCopy < 0) return false;
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return false;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fd == STDERR_FILENO && keepsStandardError()) continue;
        if (fd != null && ::dup2(null, fd) < 0) return false;
    }
    if (::dup3(firstCopy, 3, O_CLOEXEC) < 0 || ::dup3(secondCopy, 4, O_CLOEXEC) < 0) return false;
    first = 3;
    second = 4;
    if (::close_range(5, ~0U, 0) == 0) return true;
    // A kernel before 5.9: one by one.
    const long most = ::sysconf(_SC_OPEN_MAX);
    const int last = most > 0 && most < 1048576 ? static_cast<int>(most) : 1048576;
    for (int fd = 5; fd < last; ++fd) ::close(fd);
    return true;
}

}  // namespace

void beginProgramChild(int& first, int& second, pid_t program) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (::getppid() != program) ::_exit(1);
    chooseReaderFault();
    if (!keepOnly(first, second)) ::_exit(1);
}

}  // namespace winsvc

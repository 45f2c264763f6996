// Runs one command and prints its wall time and the processor time of it
// and of every process it started, in seconds: "WALL USER SYSTEM". It is
// their subreaper, so that a process whose parent ended without waiting
// for it (a reader a run leaves to end on its own) is reaped here and its
// time counted too. The command's standard output is left as it is.
//   cputime COMMAND [ARG...]
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

double seconds(const timeval& time) { return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6; }

double now() {
    timespec time;
    clock_gettime(CLOCK_MONOTONIC, &time);
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: cputime COMMAND [ARG...]\n");
        return 2;
    }
    if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return 1;
    const double started = now();
    const pid_t child = fork();
    if (child == 0) {
        execvp(argv[1], argv + 1);
        _exit(127);
    }
    if (child < 0) return 1;
    int status = 0, commandStatus = 0;
    double ended = 0;
    for (;;) {
        const pid_t reaped = wait(&status);
        if (reaped < 0 && errno == EINTR) continue;
        if (reaped < 0) break;  // none left
        if (reaped == child) {
            commandStatus = status;
            ended = now();
        }
    }
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    std::fprintf(stderr, "%.4f %.4f %.4f\n", ended - started, seconds(usage.ru_utime), seconds(usage.ru_stime));
    return WIFEXITED(commandStatus) ? WEXITSTATUS(commandStatus) : 1;
}

// Runs a built program as a user would, from a test: its arguments, an
// environment with some variables set or removed, a working directory, and
// a time limit; returns what it wrote to standard output and how it ended.
// A test may look at it while it runs, and keep its standard error in a file.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace fixture {

struct ProgramRun {
    std::string output;
    int status = -1;       // exit status, or -1 when it did not exit normally
    int signal = 0;        // the signal that ended it, if any
    bool timedOut = false;
    long peakKilobytes = 0;  // its peak resident set, as wait4 gives it
};

struct ProgramLaunch {
    std::vector<std::string> arguments;  // the program first
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;  // nullopt removes
    std::string directory;                // empty: the test's own
    int timeoutMilliseconds = 60000;
    bool closeStdout = false;             // start it with standard output closed
    bool quietStderr = false;             // send its standard error to /dev/null
    bool stdoutReaderGone = false;        // standard output is a pipe nobody reads any more
    std::string stderrFile{};             // when set, its standard error is written there
    std::function<void(pid_t)> whileRunning{};  // called with its pid once started, before its output is read
};

inline long long monotonicMilliseconds() {
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

inline ProgramRun runProgram(const ProgramLaunch& launch) {
    ProgramRun run;
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return run;
    const pid_t child = ::fork();
    if (child == 0) {
        int orphan[2];
        if (launch.closeStdout) {
            ::close(STDOUT_FILENO);
        } else if (launch.stdoutReaderGone && ::pipe(orphan) == 0) {
            ::close(orphan[0]);
            ::dup2(orphan[1], STDOUT_FILENO);
            ::signal(SIGPIPE, SIG_DFL);
        } else {
            ::dup2(pipeEnds[1], STDOUT_FILENO);
        }
        const int devNull = ::open("/dev/null", O_RDWR);
        ::dup2(devNull, STDIN_FILENO);
        if (launch.quietStderr) ::dup2(devNull, STDERR_FILENO);
        if (!launch.stderrFile.empty()) {
            const int errors = ::open(launch.stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (errors < 0 || ::dup2(errors, STDERR_FILENO) < 0) ::_exit(126);
        }
        for (const auto& [name, value] : launch.environment) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        if (!launch.directory.empty() && ::chdir(launch.directory.c_str()) != 0) ::_exit(126);
        std::vector<char*> argv;
        for (const std::string& argument : launch.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipeEnds[1]);
    if (child > 0 && launch.whileRunning) launch.whileRunning(child);
    const long long deadline = monotonicMilliseconds() + launch.timeoutMilliseconds;
    char buffer[65536];
    for (;;) {
        const long long left = deadline - monotonicMilliseconds();
        if (left <= 0) {
            run.timedOut = true;
            break;
        }
        pollfd readable{pipeEnds[0], POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(left)) <= 0) continue;
        const ssize_t got = ::read(pipeEnds[0], buffer, sizeof buffer);
        if (got <= 0) break;
        run.output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipeEnds[0]);
    // A program may close its output and still hang: the limit holds for its end too.
    int wstatus = 0;
    rusage usage{};
    while (::wait4(child, &wstatus, WNOHANG, &usage) == 0) {
        if (run.timedOut || monotonicMilliseconds() >= deadline) {
            run.timedOut = true;
            ::kill(child, SIGKILL);
            ::wait4(child, &wstatus, 0, &usage);
            break;
        }
        ::usleep(2000);
    }
    run.peakKilobytes = usage.ru_maxrss;
    if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) run.signal = WTERMSIG(wstatus);
    return run;
}

}  // namespace fixture

// Runs whole commands alternately, round after round, and prints for each
// its median wall time, its largest peak resident set and the bytes it read
// (rchar: every read call, the loader's included), with the ratio of its
// median to the first command's. Usage:
//   procbench ROUNDS NAME [VAR=VALUE...] COMMAND [ARG...] [-- NAME ...]...
// Each command's standard output goes to /dev/null. Leading VAR=VALUE words
// are set in that command's environment alone, as a shell would: through
// env(1) they would cost a second exec and count its memory as well.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Command {
    std::string name;
    std::vector<char*> environment;  // VAR=VALUE words, each set in the child
    std::vector<char*> argv;
    std::vector<double> milliseconds;
    long peakKilobytes = 0;
    unsigned long long bytesRead = 0;
};

double nowMilliseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

bool runOnce(Command& command) {
    const double start = nowMilliseconds();
    const pid_t child = fork();
    if (child == 0) {
        const int devNull = open("/dev/null", O_WRONLY);
        dup2(devNull, STDOUT_FILENO);
        for (char* assignment : command.environment) putenv(assignment);
        execvp(command.argv[0], command.argv.data());
        _exit(127);
    }
    // Wait without reaping, so that the child's I/O counts can still be read.
    siginfo_t ended{};
    if (waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT) != 0) return false;
    if (FILE* io = std::fopen(("/proc/" + std::to_string(child) + "/io").c_str(), "r")) {
        unsigned long long rchar = 0;
        if (std::fscanf(io, "rchar: %llu", &rchar) == 1) command.bytesRead = std::max(command.bytesRead, rchar);
        std::fclose(io);
    }
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child) return false;
    command.milliseconds.push_back(nowMilliseconds() - start);
    command.peakKilobytes = std::max(command.peakKilobytes, usage.ru_maxrss);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: procbench ROUNDS NAME COMMAND [ARG...] [-- NAME COMMAND...]...\n");
        return 2;
    }
    const int rounds = std::atoi(argv[1]);
    // A median needs one figure at least.
    if (rounds < 1) {
        std::fprintf(stderr, "procbench: ROUNDS is %s; it must be 1 or more\n", argv[1]);
        return 2;
    }
    std::vector<Command> commands(1);
    for (int i = 2; i < argc; ++i) {
        if (std::string(argv[i]) == "--") {
            commands.emplace_back();
        } else if (commands.back().name.empty()) {
            commands.back().name = argv[i];
        } else if (commands.back().argv.empty() && std::string(argv[i]).find('=') != std::string::npos) {
            commands.back().environment.push_back(argv[i]);
        } else {
            commands.back().argv.push_back(argv[i]);
        }
    }
    for (Command& command : commands) command.argv.push_back(nullptr);
    for (int round = 0; round < rounds; ++round) {
        for (Command& command : commands) {
            if (!runOnce(command)) {
                std::fprintf(stderr, "%s failed\n", command.name.c_str());
                return 1;
            }
        }
    }
    const double baseline = median(commands.front().milliseconds);
    const long baselinePeak = commands.front().peakKilobytes;
    for (const Command& command : commands) {
        const double ms = median(command.milliseconds);
        std::printf("  %-28s median %8.2f ms  (%.2fx)   peak RSS %6ld KiB  (%.2fx)   read %9llu bytes\n",
                    command.name.c_str(), ms, ms / baseline, command.peakKilobytes,
                    static_cast<double>(command.peakKilobytes) / static_cast<double>(baselinePeak), command.bytesRead);
    }
    return 0;
}

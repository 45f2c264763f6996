// Writes readerfilters.h, the image reader's two seccomp filters and the
// fetcher's, as the BPF programs libseccomp builds from sandboxrules.cc, for
// this machine's architecture, for the reader and the fetcher to load as
// they are. Run as the program is
// built; the image sandbox's test builds them again and compares.
#include <linux/filter.h>
#include <seccomp.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "sandboxrules.h"

namespace {

// The filter's program as libseccomp exports it, or none when it cannot.
template <typename AddRules>
std::vector<sock_filter> exportedProgram(AddRules addRules) {
    std::vector<sock_filter> program;
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
    if (filter == nullptr) return program;
    std::FILE* exported = std::tmpfile();
    if (exported != nullptr && addRules(filter) &&
        seccomp_export_bpf(filter, fileno(exported)) == 0) {
        std::rewind(exported);
        sock_filter instruction{};
        while (std::fread(&instruction, sizeof instruction, 1, exported) == 1) program.push_back(instruction);
    }
    if (exported != nullptr) std::fclose(exported);
    seccomp_release(filter);
    return program;
}

std::string arrayOf(const char* name, const std::vector<sock_filter>& program) {
    std::string text = "inline constexpr sock_filter " + std::string(name) + "[] = {\n";
    char line[64];
    for (const sock_filter& instruction : program) {
        std::snprintf(line, sizeof line, "    {0x%04x, %u, %u, 0x%08x},\n", instruction.code, instruction.jt,
                      instruction.jf, instruction.k);
        text += line;
    }
    return text + "};\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: makereaderfilters OUTPUT\n");
        return 2;
    }
    const auto opening = exportedProgram([](scmp_filter_ctx filter) { return winsvc::addReaderRules(filter, true); });
    const auto open = exportedProgram([](scmp_filter_ctx filter) { return winsvc::addReaderRules(filter, false); });
    const auto fetcher = exportedProgram(winsvc::addFetcherRules);
    if (opening.empty() || open.empty() || fetcher.empty()) {
        std::fprintf(stderr, "makereaderfilters: libseccomp could not build the filters\n");
        return 1;
    }
    std::string text =
        "// Made by makereaderfilters from sandboxrules.cc as the program was built.\n"
        "#pragma once\n\n#include <linux/filter.h>\n\nnamespace winsvc {\n\n"
        "// Loaded before a library opens the image.\n" +
        arrayOf("openingFilterProgram", opening) + "\n// Loaded once it is open.\n" +
        arrayOf("openFilterProgram", open) + "\n// The fetcher's, once it has connected.\n" +
        arrayOf("fetcherFilterProgram", fetcher) + "\n}  // namespace winsvc\n";
    std::FILE* output = std::fopen(argv[1], "w");
    if (output == nullptr || std::fputs(text.c_str(), output) < 0 || std::fclose(output) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}

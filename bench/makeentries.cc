// Fills a directory with empty files fast, for the large-directory figures:
// COUNT files whose names are LENGTH bytes long, created relative to one
// directory descriptor, so that no path is resolved per file. Names are a
// eight-digit serial padded with letters of both cases and end in ".dat", so
// none matches a framework library. The directory must exist.
//   makeentries DIRECTORY COUNT LENGTH
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: makeentries DIRECTORY COUNT LENGTH\n");
        return 2;
    }
    const unsigned long count = std::strtoul(argv[2], nullptr, 10);
    const std::size_t length = std::strtoul(argv[3], nullptr, 10);
    const std::string suffix = ".dat";
    if (count > 100000000 || length < 8 + suffix.size() || length > 255) {
        std::fprintf(stderr, "makeentries: at most 100000000 files; LENGTH %zu to 255\n", 8 + suffix.size());
        return 2;
    }
    const int directory = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) {
        std::fprintf(stderr, "makeentries: %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    // Padding of both cases, as a system directory's names mix them.
    std::string name(length, 'x');
    for (std::size_t i = 0; i < length; ++i) name[i] = "aBcDeFgHiJkLmNoPqRsTuVwXyZ"[i % 26];
    name.replace(length - suffix.size(), suffix.size(), suffix);
    for (unsigned long serial = 0; serial < count; ++serial) {
        unsigned long rest = serial;
        for (std::size_t digit = 8; digit-- > 0; rest /= 10) name[digit] = static_cast<char>('0' + rest % 10);
        const int file = openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (file < 0) {
            std::fprintf(stderr, "makeentries: %s: %s\n", name.c_str(), std::strerror(errno));
            return 1;
        }
        close(file);
    }
    close(directory);
    return 0;
}

// The bare listings a run is measured against. Without -c it prints the
// names of one directory's entries, one a line, and nothing else; with -c
// it only counts them and prints the count, the floor of any enumeration.
// Each FILE after it, a path relative to the directory, is then opened and
// its first 4 KiB read, as a report reads the files whose versions it gives.
//   listdir [-c] DIRECTORY [FILE...]
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    const bool countOnly = argc >= 3 && std::strcmp(argv[1], "-c") == 0;
    const int directoryAt = countOnly ? 2 : 1;
    if (argc <= directoryAt) return 2;
    DIR* stream = opendir(argv[directoryAt]);
    if (stream == nullptr) return 1;
    unsigned long entries = 0;
    while (const dirent* entry = readdir(stream)) {
        if (countOnly) {
            ++entries;
        } else {
            std::puts(entry->d_name);
        }
    }
    for (int i = directoryAt + 1; i < argc; ++i) {
        const int file = openat(dirfd(stream), argv[i], O_RDONLY | O_CLOEXEC);
        if (file < 0) return 1;
        char head[4096];
        const bool read = ::read(file, head, sizeof head) >= 0;
        close(file);
        if (!read) return 1;
    }
    closedir(stream);
    if (countOnly) std::printf("%lu\n", entries);
    return 0;
}

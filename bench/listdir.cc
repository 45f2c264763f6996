// The bare listings a run is measured against. Without -c it prints the
// names of one directory's entries, one a line, and nothing else; with -c
// it only counts them and prints the count, the floor of any enumeration.
//   listdir [-c] DIRECTORY
#include <dirent.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    const bool countOnly = argc == 3 && std::strcmp(argv[1], "-c") == 0;
    if (argc != 2 && !countOnly) return 2;
    DIR* stream = opendir(argv[argc - 1]);
    if (stream == nullptr) return 1;
    unsigned long entries = 0;
    while (const dirent* entry = readdir(stream)) {
        if (countOnly) {
            ++entries;
        } else {
            std::puts(entry->d_name);
        }
    }
    closedir(stream);
    if (countOnly) std::printf("%lu\n", entries);
    return 0;
}

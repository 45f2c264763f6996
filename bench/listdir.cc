// The bare listing a run on a mounted volume is measured against: prints
// the names of one directory's entries, one a line, and nothing else.
//   listdir DIRECTORY
#include <dirent.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    DIR* stream = opendir(argv[1]);
    if (stream == nullptr) return 1;
    while (const dirent* entry = readdir(stream)) std::puts(entry->d_name);
    closedir(stream);
    return 0;
}

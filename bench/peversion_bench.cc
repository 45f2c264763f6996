// Bytes read and time taken by the version-resource reader, for a small
// fixture and for the PE32+ fixture made 64 MiB large, once padded at the
// end and once with its resource section moved to the end, as a large
// driver keeps it. Prints figures; judges nothing.
//   peversion_bench [fixture-dir]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "little_endian.h"
#include "winsvc/peversion.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr std::uint64_t largeSize = std::uint64_t{64} << 20;

using little_endian::get16;
using little_endian::get32;
using little_endian::put32;

bool load(const std::string& path, Bytes& bytes) {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
    return in.good() || in.eof();
}

// The header of the section that holds the resource directory; 0 if none.
std::size_t resourceSection(const Bytes& image) {
    const std::size_t fileHeader = get32(image, 0x3C) + 4;
    const std::size_t optionalHeader = fileHeader + 20;
    const std::size_t directories = optionalHeader + (get16(image, optionalHeader) == 0x20b ? 112 : 96);
    const std::uint32_t rva = get32(image, directories + 2 * 8);
    const std::size_t table = optionalHeader + get16(image, fileHeader + 16);
    for (std::size_t i = 0; i < get16(image, fileHeader + 2); ++i) {
        const std::size_t section = table + 40 * i;
        const std::uint32_t va = get32(image, section + 12);
        if (va <= rva && rva - va < get32(image, section + 16)) return section;
    }
    return 0;
}

bool writeAt(int fd, const unsigned char* bytes, std::size_t size, std::uint64_t at) {
    return pwrite(fd, bytes, size, static_cast<off_t>(at)) == static_cast<ssize_t>(size);
}

// A 64 MiB file (sparse) holding `image`, with its resource section either
// left in place or moved to the file's end.
bool writeLarge(const std::string& path, Bytes image, bool moveResources) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    bool ok = ftruncate(fd, static_cast<off_t>(largeSize)) == 0;
    if (ok && moveResources) {
        const std::size_t section = resourceSection(image);
        const std::uint32_t raw = get32(image, section + 20), rawSize = get32(image, section + 16);
        const std::uint64_t moved = largeSize - rawSize;
        ok = section != 0 && writeAt(fd, image.data() + raw, rawSize, moved);
        put32(image, section + 20, static_cast<std::uint32_t>(moved));
    }
    ok = ok && writeAt(fd, image.data(), image.size(), 0);
    return close(fd) == 0 && ok;
}

// Reads the version block of `path` over and over for about a fifth of a
// second and prints the file's size, the bytes one read costs and its time.
bool measure(const char* label, const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    const off_t fileSize = lseek(fd, 0, SEEK_END);
    std::vector<unsigned char> block;
    std::uint64_t bytesRead = 0;
    bool ok = winsvc::readVersionBlockFromFile(fd, block, &bytesRead);
    const std::uint64_t bytesPerRead = bytesRead;

    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    std::uint64_t reads = 0;
    Clock::duration elapsed{};
    while (ok && elapsed < std::chrono::milliseconds(200)) {
        for (int i = 0; i < 256; ++i) ok = ok && winsvc::readVersionBlockFromFile(fd, block);
        reads += 256;
        elapsed = Clock::now() - start;
    }
    close(fd);
    if (!ok) return false;
    const double micros = std::chrono::duration<double, std::micro>(elapsed).count() / static_cast<double>(reads);
    std::printf("%-40s %10lld bytes  %6llu bytes read  %8.2f us per read  (%llu reads)\n", label,
                static_cast<long long>(fileSize), static_cast<unsigned long long>(bytesPerRead), micros,
                static_cast<unsigned long long>(reads));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string fixtures = argc > 1 ? argv[1] : PEVERSION_FIXTURE_DIR;
    const std::string small = fixtures + "/typical-pe32.dll";
    const std::string large = fixtures + "/typical-pe32plus.dll";
    Bytes image;
    if (!load(large, image) || image.empty()) {
        std::fprintf(stderr, "peversion_bench: cannot read %s\n", large.c_str());
        return 1;
    }

    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/peversion_bench.XXXXXX";
    if (!mkdtemp(dir.data())) {
        std::perror("peversion_bench: mkdtemp");
        return 1;
    }
    const std::string padded = dir + "/padded.dll", moved = dir + "/moved.dll";
    const bool ok = measure("typical-pe32.dll", small) && measure("typical-pe32plus.dll", large) &&
                    writeLarge(padded, image, false) && measure("PE32+ padded to 64 MiB", padded) &&
                    writeLarge(moved, image, true) && measure("PE32+ 64 MiB, resources at the end", moved);
    unlink(padded.c_str());
    unlink(moved.c_str());
    rmdir(dir.c_str());
    if (!ok) {
        std::fprintf(stderr, "peversion_bench: a read failed\n");
        return 1;
    }
    return 0;
}

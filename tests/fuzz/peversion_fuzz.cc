// libFuzzer target: the version-resource reader over arbitrary bytes, from
// memory and from a file, and queries over arbitrary blocks.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "little_endian.h"
#include "winsvc/peversion.h"

namespace {

// Ends the run with a crash report when a property does not hold.
void require(bool holds) {
    if (!holds) __builtin_trap();
}

std::size_t wordAt(const std::vector<unsigned char>& bytes) { return little_endian::get16(bytes, 0); }

// The value the root query found lies inside the block's first `length` bytes.
void requireInside(const std::vector<unsigned char>& block, std::size_t length, void* value, unsigned valueLength) {
    const auto* start = static_cast<const unsigned char*>(value);
    require(start >= block.data() && start <= block.data() + length &&
            valueLength <= static_cast<std::size_t>(block.data() + length - start));
}

// One file for the whole run, rewritten for each input.
int scratchFile() {
    static const int fd = memfd_create("peversion-fuzz", 0);
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<unsigned char> fromMemory, fromFile;
    const bool inMemory = winsvc::readVersionBlockFromMemory(data, size, fromMemory);

    // The file reader, over the same bytes, finds the same.
    const int fd = scratchFile();
    require(fd >= 0 && ftruncate(fd, 0) == 0);
    require(size == 0 || pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));
    const bool inFile = winsvc::readVersionBlockFromFile(fd, fromFile);
    require(inMemory == inFile && fromMemory == fromFile);

    // A block returned is exactly wLength bytes and answers the root query.
    if (inMemory) {
        require(fromMemory.size() >= 2 && fromMemory.size() == wordAt(fromMemory));
        void* value = nullptr;
        unsigned length = 0;
        require(winsvc::findRootValue(fromMemory.data(), fromMemory.size(), &value, &length));
        requireInside(fromMemory, fromMemory.size(), value, length);
    }

    // The root query on the input itself as a block, its wLength lowered to
    // the input's size when larger, in a buffer of exactly that size.
    if (size >= 2) {
        std::vector<unsigned char> block(data, data + size);
        if (wordAt(block) > size) {
            block[0] = static_cast<unsigned char>(size & 0xFF);
            block[1] = static_cast<unsigned char>(size >> 8 & 0xFF);
        }
        void* value = nullptr;
        unsigned length = 0;
        if (winsvc::findRootValue(block.data(), block.size(), &value, &length)) requireInside(block, wordAt(block), value, length);
        // Queries that walk the block's children stay inside it too; a text
        // value's length counts units, so it holds at least that many bytes.
        for (const char16_t* subBlock : {u"\\VarFileInfo\\Translation", u"\\StringFileInfo\\040904B0\\FileVersion",
                                         u"\\\\a\\\\b\\c\\"}) {
            if (winsvc::findValue(block.data(), block.size(), subBlock, &value, &length))
                requireInside(block, wordAt(block), value, length);
        }
    }
    return 0;
}

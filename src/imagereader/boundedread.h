// The one way our own readers of an image's bytes (vdicontainer,
// vhdcontainer, imagewof) take them from the file or stream beneath: a
// range is checked against that source's size before it is asked for, so
// an offset or a length taken from the image can neither wrap nor reach
// past the end.
#pragma once

#include <cstddef>
#include <cstdint>

namespace winsvc {

// Up to `length` bytes of the source at `offset`: the count given, or <= 0
// on failure.
using ByteReader = long long (*)(void* context, std::uint64_t offset, void* buffer, std::size_t length);

// Given, by a reader of a container, each part of the image file that
// holds some of the disk's bytes: its offset in the file and its length.
using FileSpanVisitor = void (*)(void* context, std::uint64_t offset, std::uint64_t length);

// Reads `length` bytes at `base` + `offset` of a source `size` bytes long,
// whole. False, with nothing asked of `read`, when they do not all lie
// inside it (each part is checked before the sum is taken); false too
// when `read` fails or gives more than asked.
inline bool readWithin(ByteReader read, void* context, std::uint64_t size, std::uint64_t base,
                       std::uint64_t offset, std::size_t length, void* into) {
    if (base > size || offset > size - base) return false;
    const std::uint64_t at = base + offset;
    if (length > size - at) return false;
    auto* bytes = static_cast<unsigned char*>(into);
    std::size_t done = 0;
    while (done < length) {
        const long long n = read(context, at + done, bytes + done, length - done);
        if (n <= 0 || static_cast<unsigned long long>(n) > length - done) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace winsvc

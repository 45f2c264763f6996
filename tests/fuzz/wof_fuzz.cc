// libFuzzer target: the reader of files that Windows' overlay filter
// compressed, over arbitrary reparse points and WofCompressedData streams,
// unpacked by wimlib's decompressors as the image reader unpacks them.
//
// An input is a 24-byte reparse point, an 8-byte little-endian file size
// (cut to 1 MiB), an 8-byte read offset and a 4-byte read length, then the
// stream. Every read must stay inside the stream, never be asked for more
// than the bytes left of it, and give at most the bytes asked for.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>
#include <wimlib.h>

#include "imagereader/imagewof.h"

namespace {

void require(bool holds) {
    if (!holds) __builtin_trap();
}

struct Stream {
    const std::uint8_t* data;
    std::size_t size;
};

long long readStream(void* context, std::uint64_t offset, void* buffer, std::size_t length) {
    const auto* stream = static_cast<const Stream*>(context);
    require(offset <= stream->size && length <= stream->size - offset);
    std::memcpy(buffer, stream->data + offset, length);
    return static_cast<long long>(length);
}

struct Decompressors {
    wimlib_decompressor* xpress = nullptr;
    wimlib_decompressor* lzx = nullptr;
    Decompressors() {
        require(wimlib_create_decompressor(WIMLIB_COMPRESSION_TYPE_XPRESS, 16 * 1024, &xpress) == 0);
        require(wimlib_create_decompressor(WIMLIB_COMPRESSION_TYPE_LZX, 32 * 1024, &lzx) == 0);
    }
};

bool decompress(void* context, winsvc::WofAlgorithm algorithm, const void* in, std::size_t inSize, void* out,
                std::size_t outSize) {
    const auto* d = static_cast<const Decompressors*>(context);
    require(outSize <= winsvc::wofChunkSize(algorithm) && inSize < outSize);
    return wimlib_decompress(in, inSize, out, outSize, algorithm == winsvc::WofAlgorithm::lzx ? d->lzx : d->xpress) ==
           0;
}

std::uint64_t little(const std::uint8_t* bytes, unsigned width) {
    std::uint64_t value = 0;
    for (unsigned i = width; i-- > 0;) value = value << 8 | bytes[i];
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Decompressors decompressors;
    constexpr std::size_t header = 24 + 8 + 8 + 4;
    if (size < header) return 0;
    winsvc::WofFile file;
    if (!winsvc::parseWofReparse(data, 24, file.algorithm)) return 0;
    Stream stream{data + header, size - header};
    file.size = little(data + 24, 8) % (std::uint64_t{1} << 20);
    file.streamSize = stream.size;
    file.read = readStream;
    file.readContext = &stream;
    file.decompress = decompress;
    file.decompressContext = &decompressors;
    if (!winsvc::openWofFile(file)) return 0;
    const std::uint64_t offset = little(data + 32, 8) % (file.size + 2);
    const std::size_t length = static_cast<std::size_t>(little(data + 40, 4) % (std::uint64_t{1} << 18));
    std::vector<unsigned char> buffer(length);
    const long long n = winsvc::readWofFile(file, offset, buffer.data(), buffer.size());
    require(n >= -1 && n <= static_cast<long long>(length));
    // Read again from the chunk it holds: the same bytes.
    if (n > 0) {
        std::vector<unsigned char> again(static_cast<std::size_t>(n));
        require(winsvc::readWofFile(file, offset, again.data(), again.size()) == n);
        require(std::memcmp(again.data(), buffer.data(), again.size()) == 0);
    }
    return 0;
}

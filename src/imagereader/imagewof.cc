#include "imagewof.h"

#include <algorithm>
#include <cstring>

#include "boundedread.h"

namespace winsvc {

namespace {

// The little-endian value of `width` bytes (at most 8) at `offset` of
// `size` bytes; 0 when they are not all there.
std::uint64_t fieldAt(const unsigned char* data, std::size_t size, std::size_t offset, unsigned width) {
    if (offset > size || width > size - offset || width > 8) return 0;
    std::uint64_t value = 0;
    for (unsigned i = width; i-- > 0;) value = value << 8 | data[offset + i];
    return value;
}

// The one way the stream is read: `length` bytes at `offset` into `out`,
// only when they lie inside it, the sum taken in 64 bits after the check.
bool readStream(WofFile& file, std::uint64_t offset, std::size_t length, unsigned char* out) {
    return readWithin(file.read, file.readContext, file.streamSize, 0, offset, length, out);
}

// Where chunk `chunk` lies in the stream, past the table: [begin, end).
bool chunkExtent(WofFile& file, std::uint64_t chunk, std::uint64_t& begin, std::uint64_t& end) {
    const std::uint64_t data = file.streamSize - file.tableBytes;  // openWofFile keeps the table inside
    unsigned char entries[16] = {};
    // Entry i - 1 holds where chunk i begins; the first begins at 0 and the
    // last ends at the stream's end.
    if (chunk == 0) {
        begin = 0;
    } else {
        if (!readStream(file, (chunk - 1) * file.entrySize, file.entrySize, entries)) return false;
        begin = fieldAt(entries, sizeof entries, 0, file.entrySize);
    }
    if (chunk + 1 == file.chunks) {
        end = data;
    } else {
        if (!readStream(file, chunk * file.entrySize, file.entrySize, entries + 8)) return false;
        end = fieldAt(entries, sizeof entries, 8, file.entrySize);
    }
    return begin <= end && end <= data;
}

}  // namespace

std::uint32_t wofChunkSize(WofAlgorithm algorithm) {
    switch (algorithm) {
    case WofAlgorithm::xpress4k: return 4096;
    case WofAlgorithm::lzx: return 32768;
    case WofAlgorithm::xpress8k: return 8192;
    case WofAlgorithm::xpress16k: return 16384;
    }
    return 4096;
}

bool parseWofReparse(const unsigned char* data, std::size_t size, WofAlgorithm& algorithm) {
    // The reparse header: tag, data length, reserved.
    if (fieldAt(data, size, 0, 4) != wofReparseTag || size < 24) return false;
    const std::uint64_t length = fieldAt(data, size, 4, 2);
    if (length < 16 || length > size - 8) return false;
    // WOF_EXTERNAL_INFO: version 1, provider 2 (a file's), then
    // FILE_PROVIDER_EXTERNAL_INFO_V1: version 1, the algorithm.
    if (fieldAt(data, size, 8, 4) != 1 || fieldAt(data, size, 12, 4) != 2 || fieldAt(data, size, 16, 4) != 1)
        return false;
    const std::uint64_t value = fieldAt(data, size, 20, 4);
    if (value > 3) return false;
    algorithm = static_cast<WofAlgorithm>(value);
    return true;
}

bool openWofFile(WofFile& file) {
    const std::uint64_t chunkSize = wofChunkSize(file.algorithm);
    file.chunks = file.size / chunkSize + (file.size % chunkSize != 0 ? 1 : 0);
    file.entrySize = file.size >= (std::uint64_t{1} << 32) ? 8 : 4;
    file.heldChunk = ~std::uint64_t{0};
    if (file.chunks == 0) {
        file.tableBytes = 0;
        return true;
    }
    if (file.chunks - 1 > file.streamSize / file.entrySize) return false;
    file.tableBytes = (file.chunks - 1) * file.entrySize;
    return file.read != nullptr && file.decompress != nullptr;
}

long long readWofFile(WofFile& file, std::uint64_t offset, void* buffer, std::size_t length) {
    if (offset >= file.size) return 0;
    const std::uint64_t chunkSize = wofChunkSize(file.algorithm);
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < length && offset < file.size) {
        const std::uint64_t chunk = offset / chunkSize;
        const std::uint64_t chunkStart = chunk * chunkSize;
        const auto unpacked = static_cast<std::size_t>(std::min<std::uint64_t>(chunkSize, file.size - chunkStart));
        if (chunk != file.heldChunk) {
            std::uint64_t begin = 0, end = 0;
            if (!chunkExtent(file, chunk, begin, end)) return -1;
            // No chunk is empty, nor packed larger than it unpacks.
            const std::uint64_t packedSize = end - begin;
            if (packedSize == 0 || packedSize > unpacked) return -1;
            file.heldChunk = ~std::uint64_t{0};
            file.held.resize(unpacked);
            if (packedSize == unpacked) {
                if (!readStream(file, file.tableBytes + begin, unpacked, file.held.data())) return -1;
            } else {
                file.packed.resize(static_cast<std::size_t>(packedSize));
                if (!readStream(file, file.tableBytes + begin, file.packed.size(), file.packed.data()) ||
                    !file.decompress(file.decompressContext, file.algorithm, file.packed.data(), file.packed.size(),
                                     file.held.data(), unpacked))
                    return -1;
            }
            file.heldChunk = chunk;
        }
        const auto within = static_cast<std::size_t>(offset - chunkStart);
        const std::size_t count = std::min(length - done, unpacked - within);
        std::memcpy(out + done, file.held.data() + within, count);
        done += count;
        offset += count;
    }
    return static_cast<long long>(done);
}

}  // namespace winsvc

// A file that Windows' overlay filter (WOF) compressed: `compact /exe`,
// CompactOS. Its unnamed data stream is left sparse at the file's size; a
// reparse point of tag IO_REPARSE_TAG_WOF says which algorithm packed it,
// and the named stream WofCompressedData holds a table of where each chunk
// ends, then the chunks. A chunk whose packed size is its unpacked size is
// stored as it is.
//
// Every byte of the reparse point and of the stream is untrusted: the table
// is read a pair of entries at a time through one bounded read, and each
// chunk's extent is checked against the stream before it is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace winsvc {

constexpr std::uint32_t wofReparseTag = 0x80000017;

enum class WofAlgorithm : unsigned char { xpress4k = 0, lzx = 1, xpress8k = 2, xpress16k = 3 };

// The bytes one chunk unpacks to: 4, 8 or 16 KiB for XPRESS, 32 KiB for LZX.
std::uint32_t wofChunkSize(WofAlgorithm algorithm);

// The algorithm of a reparse point's data (its 8-byte header, then
// WOF_EXTERNAL_INFO and FILE_PROVIDER_EXTERNAL_INFO_V1); false when it is
// no WOF reparse point of the file provider, or names no known algorithm.
bool parseWofReparse(const unsigned char* data, std::size_t size, WofAlgorithm& algorithm);

// Reads the WofCompressedData stream: the count read, -1 on error.
using WofStreamReader = long long (*)(void* context, std::uint64_t offset, void* buffer, std::size_t length);
// Unpacks `in` into exactly `outSize` bytes at `out`; false when it cannot.
using WofDecompressor = bool (*)(void* context, WofAlgorithm algorithm, const void* in, std::size_t inSize, void* out,
                                 std::size_t outSize);

struct WofFile {
    WofAlgorithm algorithm = WofAlgorithm::xpress4k;
    std::uint64_t size = 0;        // the file's bytes, unpacked
    std::uint64_t streamSize = 0;  // WofCompressedData's
    WofStreamReader read = nullptr;
    void* readContext = nullptr;
    WofDecompressor decompress = nullptr;
    void* decompressContext = nullptr;
    // Set by openWofFile.
    std::uint64_t chunks = 0;
    unsigned entrySize = 4;         // of the table: 8 bytes from 4 GiB on
    std::uint64_t tableBytes = 0;
    // The chunk last unpacked, kept: a reader reads a few bytes at a time.
    std::uint64_t heldChunk = ~std::uint64_t{0};
    std::vector<unsigned char> held, packed;
};

// Checks that the chunk table of a file of `file.size` bytes fits in its
// stream; false when it cannot be the stream of such a file.
bool openWofFile(WofFile& file);

// Up to `length` of the file's bytes at `offset`, unpacked: the count, 0 at
// its end, -1 when the stream is not as its table says.
long long readWofFile(WofFile& file, std::uint64_t offset, void* buffer, std::size_t length);

}  // namespace winsvc

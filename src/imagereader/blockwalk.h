// How our own readers of block-mapped images (vdicontainer, vhdcontainer)
// walk a range of the disk: the range clipped to the disk, then cut where
// a block ends, each piece handed on with its block's number.
#pragma once

#include <algorithm>
#include <cstdint>

namespace winsvc {

// Calls `piece(block, within, done, count)` for each part of the `length`
// bytes at `offset` of a disk of `diskSize` bytes that lies in one block
// of `blockSize` bytes, in order: the block's number, the part's offset in
// it, the bytes walked before it and its length. A false from `piece`
// ends the walk with false; the bytes walked, 0 past the disk's end, are
// in `walked`.
template <class Piece>
bool walkBlocks(std::uint64_t diskSize, std::uint64_t blockSize, std::uint64_t offset, std::uint64_t length,
                std::uint64_t& walked, Piece piece) {
    walked = 0;
    if (offset >= diskSize || blockSize == 0) return true;
    length = std::min(length, diskSize - offset);
    for (std::uint64_t done = 0; done < length;) {
        const std::uint64_t at = offset + done;
        const std::uint64_t within = at % blockSize;
        const std::uint64_t count = std::min(length - done, blockSize - within);
        if (!piece(at / blockSize, within, done, count)) return false;
        done += count;
    }
    walked = length;
    return true;
}

}  // namespace winsvc

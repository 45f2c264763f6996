// Our own reader of a PE image's version resource: what the POSIX back-end
// uses in place of GetFileVersionInfoSizeW, GetFileVersionInfoW and the root
// query of VerQueryValueW.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace winsvc {

// Reads the version-information block of the PE image open at `fd`; false when it is
// not a regular file holding such an image with a valid version resource. The block is the
// resource's data up to its wLength, or up to the data's Size when that is less, with wLength
// then lowered to match. Only what is needed is read (pread), never the whole file. Adds the
// number of bytes read to *bytesRead when given.
bool readVersionBlockFromFile(int fd, std::vector<unsigned char>& block, std::uint64_t* bytesRead = nullptr);

// The same over a file read through `read` (up to `length` bytes at
// `offset`: the count read, 0 at its end, -1 on error), `size` bytes long.
using FileReader = long long (*)(void* file, std::uint64_t offset, void* buffer, std::size_t length);
bool readVersionBlockFromReader(FileReader read, void* file, std::uint64_t size, std::vector<unsigned char>& block,
                                std::uint64_t* bytesRead = nullptr);

// The same over an image in memory (for the fuzz target and tests).
bool readVersionBlockFromMemory(const unsigned char* data, std::size_t size, std::vector<unsigned char>& block);

// The root query "\\" on the `blockSize` bytes at `block`, a block that readVersionBlock* returned
// (or a copy of its first bytes whose leading wLength has been lowered to the copy's size): points
// *value at the value that follows the block's key (whatever its text) and the key's terminator,
// aligned to 4 bytes from the block's start, and sets *length to wValueLength, lowered to what the
// block holds after the value. A 16-bit block (a printable byte at offset 4) has its key in single
// bytes from offset 4. Bounded by the block's own wLength and by `blockSize`; false rather than point
// outside either.
bool findRootValue(const void* block, std::size_t blockSize, void** value, unsigned* length);

// The query `subBlock` on a block as VerQueryValueW answers it: "" or "\\"
// is the root (findRootValue); else each name between "\\"s is the child,
// of the node before it, whose key equals it without regard to case, and
// the answer is that node's value: *length its wValueLength (in units for a
// text value, else in bytes), lowered to what its node holds. Children are
// looked up in 32-bit blocks only.
bool findValue(const void* block, std::size_t blockSize, std::u16string_view subBlock, void** value,
               unsigned* length);

}  // namespace winsvc

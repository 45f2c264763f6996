// UTF-8 file-system bytes to UTF-16 wide text and back, losslessly: a byte
// that does not belong to a valid, shortest-form UTF-8 sequence of a scalar
// value travels as the lone low surrogate U+DC80 + (byte - 0x80) and is
// written back as that byte. Any name a POSIX file system holds therefore
// comes back to the same bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace winsvc {

// The unit that stands for the byte 0x80 + n is escapedByteBase + 0x80 + n.
constexpr char16_t escapedByteBase = 0xDC00;

std::u16string fromBytes(std::string_view bytes);

// The inverse of fromBytes. A surrogate pair becomes its scalar value; an
// escaped byte its byte; any other lone surrogate, which stands for no byte
// and no character, becomes "?".
std::string toBytes(std::u16string_view text);

inline bool isHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
inline bool isLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Whether `unit` is an escaped byte, and if so which.
inline bool isEscapedByte(char16_t unit) { return unit >= escapedByteBase + 0x80 && unit <= escapedByteBase + 0xFF; }

}  // namespace winsvc

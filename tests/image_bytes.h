// Whole files and the bytes of images, for the tests that make an image
// with a real tool and then read or alter it: a file read or written whole,
// a string read as an image file (FileReader), and the big-endian fields
// and checksums of a VHD's footer and dynamic header.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace image_bytes {

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Up to `length` bytes at `offset` of the std::string at `file`.
inline long long readString(void* file, std::uint64_t offset, void* buffer, std::size_t length) {
    const auto& bytes = *static_cast<const std::string*>(file);
    if (offset >= bytes.size()) return 0;
    const std::size_t count = std::min<std::size_t>(length, bytes.size() - static_cast<std::size_t>(offset));
    std::memcpy(buffer, bytes.data() + offset, count);
    return static_cast<long long>(count);
}

inline std::uint64_t bigEndian(const std::string& bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = value << 8 | static_cast<unsigned char>(bytes.at(at + i));
    return value;
}

inline void putBigEndian(std::string& bytes, std::size_t at, std::size_t width, std::uint64_t value) {
    for (std::size_t i = width; i-- > 0; value >>= 8) bytes.at(at + i) = static_cast<char>(value & 0xFF);
}

// The complement of the sum of the `length` bytes at `at`, the checksum at
// `field` left out: a VHD footer's and dynamic header's.
inline void mendChecksum(std::string& bytes, std::size_t at, std::size_t length, std::size_t field) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (i < field || i >= field + 4) sum += static_cast<unsigned char>(bytes.at(at + i));
    }
    putBigEndian(bytes, at + field, 4, ~sum);
}

}  // namespace image_bytes

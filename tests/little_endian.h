// Little-endian values in a byte buffer, for the tests and tools that look
// into PE images and version blocks. Any container of char or unsigned char
// with at() serves; a read or write outside it throws std::out_of_range.
#pragma once

#include <cstddef>
#include <cstdint>

namespace little_endian {

template <class Bytes>
std::uint32_t get16(const Bytes& bytes, std::size_t at) {
    return std::uint32_t{static_cast<unsigned char>(bytes.at(at))} |
           std::uint32_t{static_cast<unsigned char>(bytes.at(at + 1))} << 8;
}

template <class Bytes>
std::uint32_t get32(const Bytes& bytes, std::size_t at) {
    return get16(bytes, at) | get16(bytes, at + 2) << 16;
}

template <class Bytes>
void put16(Bytes& bytes, std::size_t at, std::uint32_t value) {
    using Byte = typename Bytes::value_type;
    bytes.at(at) = static_cast<Byte>(value & 0xFF);
    bytes.at(at + 1) = static_cast<Byte>(value >> 8 & 0xFF);
}

template <class Bytes>
void put32(Bytes& bytes, std::size_t at, std::uint32_t value) {
    put16(bytes, at, value & 0xFFFF);
    put16(bytes, at + 2, value >> 16);
}

}  // namespace little_endian

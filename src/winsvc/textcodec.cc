/*
 * Converts names between raw UTF-8 bytes and UTF-16 units in two passes that mirror each other.
 * The decoder accepts a sequence only when encoding its value again would give the same bytes, and
 * escapes the rest byte by byte, which is what lets the encoder restore its input. No state is
 * kept between calls.
 */
#include "textcodec.h"

namespace winsvc {

namespace {

// Does no range check: the caller must pass a scalar value, since a surrogate would come out as
// three bytes that fromBytes rejects.
void appendUtf8(std::string& out, char32_t cp) {
    const auto byte = [&out](char32_t value) { out.push_back(static_cast<char>(static_cast<unsigned char>(value))); };
    if (cp < 0x80) {
        byte(cp);
    } else if (cp < 0x800) {
        byte(0xC0 | (cp >> 6));
        byte(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        byte(0xE0 | (cp >> 12));
        byte(0x80 | ((cp >> 6) & 0x3F));
        byte(0x80 | (cp & 0x3F));
    } else {
        byte(0xF0 | (cp >> 18));
        byte(0x80 | ((cp >> 12) & 0x3F));
        byte(0x80 | ((cp >> 6) & 0x3F));
        byte(0x80 | (cp & 0x3F));
    }
}

}  // namespace

std::u16string fromBytes(std::string_view bytes) {
    std::u16string out;
    out.reserve(bytes.size());
    const std::size_t n = bytes.size();
    const auto at = [bytes](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    for (std::size_t i = 0; i < n;) {
        const unsigned char b = at(i);
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        std::size_t length = 0;
        char32_t cp = 0;
        char32_t minimum = 0;
        if ((b & 0xE0) == 0xC0) {
            length = 2, cp = b & 0x1Fu, minimum = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            length = 3, cp = b & 0x0Fu, minimum = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            length = 4, cp = b & 0x07u, minimum = 0x10000;
        }
        bool valid = length != 0 && length <= n - i;
        for (std::size_t k = 1; valid && k < length; ++k) {
            if ((at(i + k) & 0xC0) != 0x80) valid = false;
            else cp = (cp << 6) | (at(i + k) & 0x3Fu);
        }
        // The minimum refuses overlong forms: C0 AF gives 0x2F, below 0x80. Surrogates are refused
        // because ED B2 80 would give U+DC80, the escape for the single byte 80.
        valid = valid && cp >= minimum && cp <= 0x10FFFF && !isHighSurrogate(cp) && !isLowSurrogate(cp);
        if (!valid) {
            out.push_back(static_cast<char16_t>(escapedByteBase + b));
            // Only the lead byte is consumed, so the following bytes are judged afresh: E2 82 41
            // becomes U+DCE2, U+DC82, "A".
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += length;
    }
    return out;
}

std::string toBytes(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        // Pairs must be tested before escapes, as a pair's low half can lie in the escape range:
        // D83D DC80 is U+1F480, not a stray byte 80.
        if (isHighSurrogate(c) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
            const char32_t high = char32_t{c} - char32_t{0xD800};
            const char32_t low = char32_t{text[i + 1]} - char32_t{0xDC00};
            appendUtf8(out, 0x10000 + (high << 10) + low);
            ++i;
        } else if (isEscapedByte(c)) {
            out.push_back(static_cast<char>(static_cast<unsigned char>(c - escapedByteBase)));
        } else if (isHighSurrogate(c) || isLowSurrogate(c)) {
            out.push_back('?');
        } else {
            appendUtf8(out, c);
        }
    }
    return out;
}

}  // namespace winsvc

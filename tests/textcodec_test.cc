#include "winsvc/textcodec.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using winsvc::fromBytes;
using winsvc::toBytes;

// Each byte of `bytes` as the unit that stands for it.
std::u16string escaped(std::string_view bytes) {
    std::u16string text;
    for (const char c : bytes) text.push_back(static_cast<char16_t>(winsvc::escapedByteBase + static_cast<unsigned char>(c)));
    return text;
}

TEST(TextCodec, DecodesUtf8AndEscapesEveryOtherByte) {
    const struct {
        const char* what;
        std::string bytes;
        std::u16string text;
    } cases[] = {
        {"ASCII", "WUDFx.dll", u"WUDFx.dll"},
        {"two, three and four bytes", "\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80", u"\u00e9\u2028\U0001F600"},
        {"the largest scalar value", "\xf4\x8f\xbf\xbf", u"\U0010FFFF"},
        // Above U+10FFFF is not UTF-8: each byte travels as itself.
        {"above U+10FFFF", "\xf4\x90\x80\x80", u"\xdcf4\xdc90\xdc80\xdc80"},
        {"an overlong slash", "\xc0\xaf", u"\xdcc0\xdcaf"},
        {"an encoded surrogate", "\xed\xa0\x80", u"\xdced\xdca0\xdc80"},
        {"a lone continuation byte", "a\x80" "b", u"a\xdc80" u"b"},
        {"a sequence cut short by the end", "x\xe2\x80", u"x\xdce2\xdc80"},
        {"a sequence cut short by ASCII", "\xe2\x80z", u"\xdce2\xdc80z"},
        {"bytes F8 to FF never start a sequence", "\xf8\xff", u"\xdcf8\xdcff"},
        {"empty", "", u""},
        {"a NUL byte", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
        // Only the bytes of the sequence that is not UTF-8 are escaped; the
        // whole sequence after them is decoded.
        {"a cut three-byte sequence, then a whole one", "\xe2\x82\xe2\x82\xac", u"\xdce2\xdc82\u20ac"},
        {"a cut four-byte sequence, then a whole one", "\xf0\x9f\x98\xf0\x9f\x98\x80", u"\xdcf0\xdc9f\xdc98\U0001F600"},
        {"an overlong U+0000, then U+0080", "\xc0\x80\xc2\x80", u"\xdcc0\xdc80\u0080"},
        {"an encoded surrogate, then U+D7FF", "\xed\xbf\xbf\xed\x9f\xbf", u"\xdced\xdcbf\xdcbf\ud7ff"},
        {"a lead byte cut short by another lead byte", "\xc2\xc2\x80", u"\xdcc2\u0080"},
        {"a continuation byte too many", "\xc2\x80\x80", u"\u0080\xdc80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(fromBytes(c.bytes), c.text);
        // Whatever the bytes, they come back as they were.
        EXPECT_EQ(toBytes(fromBytes(c.bytes)), c.bytes);
    }
}

// The first and last scalar value that UTF-8 writes in one, two, three and
// four bytes, and those on either side of the surrogates.
TEST(TextCodec, RoundTripsTheFirstAndLastScalarValueOfEachLength) {
    const struct {
        const char* what;
        std::string bytes;
        std::u16string text;
    } cases[] = {
        {"U+0000", std::string(1, '\0'), std::u16string(1, u'\0')},
        {"U+007F", "\x7f", u"\u007f"},
        {"U+0080", "\xc2\x80", u"\u0080"},
        {"U+07FF", "\xdf\xbf", u"\u07ff"},
        {"U+0800", "\xe0\xa0\x80", u"\u0800"},
        {"U+D7FF", "\xed\x9f\xbf", u"\ud7ff"},
        {"U+E000", "\xee\x80\x80", u"\ue000"},
        {"U+FFFF", "\xef\xbf\xbf", u"\uffff"},
        {"U+10000", "\xf0\x90\x80\x80", u"\U00010000"},
        {"U+10FFFF", "\xf4\x8f\xbf\xbf", u"\U0010FFFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(fromBytes(c.bytes), c.text);
        EXPECT_EQ(toBytes(c.text), c.bytes);
    }
}

// A sequence that is not the shortest UTF-8 of a scalar value travels byte
// by byte, every byte of it escaped.
TEST(TextCodec, EscapesEachByteOfASequenceThatIsNoScalarValue) {
    struct Case {
        std::string what;
        std::string bytes;
    };
    std::vector<Case> cases = {
        // Overlong: the smallest and the largest of each length.
        {"overlong U+0000 in two bytes", "\xc0\x80"},
        {"overlong U+007F in two bytes", "\xc1\xbf"},
        {"overlong U+0000 in three bytes", "\xe0\x80\x80"},
        {"overlong U+07FF in three bytes", "\xe0\x9f\xbf"},
        {"overlong U+0000 in four bytes", "\xf0\x80\x80\x80"},
        {"overlong U+FFFF in four bytes", "\xf0\x8f\xbf\xbf"},
        // Surrogates: the first and last high and low one.
        {"U+D800", "\xed\xa0\x80"},
        {"U+DBFF", "\xed\xaf\xbf"},
        {"U+DC00", "\xed\xb0\x80"},
        {"U+DFFF", "\xed\xbf\xbf"},
        // Above U+10FFFF.
        {"U+110000", "\xf4\x90\x80\x80"},
        {"U+1FFFFF", "\xf7\xbf\xbf\xbf"},
        // Cut short by the end, one byte before a whole sequence.
        {"U+0080 cut short", "\xc2"},
        {"U+0800 cut short", "\xe0\xa0"},
        {"U+FFFF cut short", "\xef\xbf"},
        {"U+10000 cut short", "\xf0\x90\x80"},
        {"U+10FFFF cut short", "\xf4\x8f\xbf"},
        {"continuation bytes alone", "\x80\xbf"},
    };
    // F5 to FF lead no sequence, whatever follows them.
    for (unsigned lead = 0xF5; lead <= 0xFF; ++lead) {
        for (const char* continuation : {"\x80\x80\x80", "\x8f\xbf\xbf", "\xbf\xbf\xbf\xbf\xbf"}) {
            cases.push_back({"lead byte " + std::to_string(lead), static_cast<char>(lead) + std::string(continuation)});
        }
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(fromBytes(c.bytes), escaped(c.bytes));
        EXPECT_EQ(toBytes(escaped(c.bytes)), c.bytes);
    }
}

// glibc's iconv as the judge of what is UTF-8: it too refuses overlong
// forms, encoded surrogates and values above U+10FFFF.
struct CloseConverter {
    void operator()(void* converter) const { iconv_close(static_cast<iconv_t>(converter)); }
};
using Converter = std::unique_ptr<void, CloseConverter>;

Converter converter(const char* to, const char* from) {
    const iconv_t made = iconv_open(to, from);
    EXPECT_NE(made, reinterpret_cast<iconv_t>(-1)) << from << " to " << to;
    return Converter(made == reinterpret_cast<iconv_t>(-1) ? nullptr : made);
}

// All of `in` converted, or nothing when the converter refuses any of it.
std::optional<std::string> convertAll(const Converter& with, std::string_view in) {
    std::string out(4 * in.size() + 4, '\0');
    char* input = const_cast<char*>(in.data());
    std::size_t inputLeft = in.size();
    char* output = out.data();
    std::size_t outputLeft = out.size();
    iconv(static_cast<iconv_t>(with.get()), nullptr, nullptr, nullptr, nullptr);
    if (iconv(static_cast<iconv_t>(with.get()), &input, &inputLeft, &output, &outputLeft) == static_cast<std::size_t>(-1))
        return std::nullopt;
    out.resize(out.size() - outputLeft);
    return out;
}

std::u16string fromUtf16le(const std::string& bytes) {
    std::u16string text;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                             static_cast<unsigned char>(bytes[i + 1]) << 8));
    }
    return text;
}

// Every scalar value, as iconv writes it in UTF-8 and in UTF-16, decodes
// and encodes as iconv does.
TEST(TextCodec, EveryScalarValueRoundTripsAsIconvWritesIt) {
    const Converter toUtf8 = converter("UTF-8", "UTF-32LE"), toUtf16 = converter("UTF-16LE", "UTF-32LE");
    ASSERT_TRUE(toUtf8 && toUtf16);
    std::string utf32;
    for (char32_t value = 0; value <= 0x10FFFF; ++value) {
        if (value == 0xD800) value = 0xE000;
        for (int shift = 0; shift < 32; shift += 8) utf32.push_back(static_cast<char>(value >> shift & 0xFF));
    }
    const std::optional<std::string> utf8 = convertAll(toUtf8, utf32), utf16 = convertAll(toUtf16, utf32);
    ASSERT_TRUE(utf8 && utf16);
    const std::u16string text = fromUtf16le(*utf16);
    ASSERT_EQ(text.size(), 0x10000 - 0x800 + 2 * 0x100000);
    // Compared whole, and only on a difference value by value, to name it.
    if (fromBytes(*utf8) == text && toBytes(text) == *utf8) return;
    for (std::size_t at = 0; at < utf32.size(); at += 4) {
        const std::string_view one(utf32.data() + at, 4);
        const std::optional<std::string> bytes = convertAll(toUtf8, one), units = convertAll(toUtf16, one);
        ASSERT_TRUE(bytes && units);
        ASSERT_EQ(fromBytes(*bytes), fromUtf16le(*units)) << "at byte " << at << " of the UTF-32 text";
        ASSERT_EQ(toBytes(fromUtf16le(*units)), *bytes) << "at byte " << at << " of the UTF-32 text";
    }
}

// Every lead byte, followed by three bytes from either side of each bound
// that decides a sequence's second, third and fourth byte, decoded as iconv
// decodes it: a sequence iconv takes is decoded, and each byte at which it
// finds none is escaped.
TEST(TextCodec, EveryLeadByteBeforeBoundaryBytesDecodesAsIconvDecodes) {
    const Converter toUtf32 = converter("UTF-32LE", "UTF-8");
    ASSERT_TRUE(toUtf32);
    const iconv_t judge = static_cast<iconv_t>(toUtf32.get());
    // What iconv makes of `bytes`, one character at a time: a scalar value
    // where it finds one, else the byte it stopped at, escaped.
    const auto judged = [judge](const std::string& bytes) {
        std::u16string text;
        for (std::size_t i = 0; i < bytes.size();) {
            unsigned char value[4] = {};
            char* input = const_cast<char*>(bytes.data() + i);
            std::size_t inputLeft = bytes.size() - i;
            char* output = reinterpret_cast<char*>(value);
            std::size_t outputLeft = sizeof value;
            iconv(judge, nullptr, nullptr, nullptr, nullptr);
            // Room for one character: the call stops after it with E2BIG.
            iconv(judge, &input, &inputLeft, &output, &outputLeft);
            const std::size_t taken = bytes.size() - i - inputLeft;
            if (outputLeft != 0 || taken == 0) {
                text += escaped(bytes.substr(i, 1));
                ++i;
                continue;
            }
            const char32_t scalar = char32_t{value[0]} | char32_t{value[1]} << 8 | char32_t{value[2]} << 16 |
                                    char32_t{value[3]} << 24;
            if (scalar < 0x10000) {
                text.push_back(static_cast<char16_t>(scalar));
            } else {
                text.push_back(static_cast<char16_t>(0xD800 + ((scalar - 0x10000) >> 10)));
                text.push_back(static_cast<char16_t>(0xDC00 + ((scalar - 0x10000) & 0x3FF)));
            }
            i += taken;
        }
        return text;
    };
    // Either side of 0x80 and 0xC0, which bound the continuation bytes, and
    // of 0x90 and 0xA0, which bound them after E0, ED, F0 and F4.
    const unsigned char boundaries[] = {0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0};
    std::size_t decoded = 0;
    for (unsigned lead = 0; lead < 256; ++lead) {
        for (const unsigned char second : boundaries) {
            for (const unsigned char third : boundaries) {
                for (const unsigned char fourth : boundaries) {
                    const std::string bytes{static_cast<char>(lead), static_cast<char>(second), static_cast<char>(third),
                                            static_cast<char>(fourth)};
                    const std::u16string expected = judged(bytes);
                    ASSERT_EQ(fromBytes(bytes), expected) << std::hex << lead << " " << unsigned{second} << " "
                                                          << unsigned{third} << " " << unsigned{fourth};
                    ASSERT_EQ(toBytes(expected), bytes);
                    if (!winsvc::isEscapedByte(expected[0])) ++decoded;
                }
            }
        }
    }
    // The judge took sequences of each length; an iconv that refused all
    // would escape every byte, as a broken decoder might.
    EXPECT_GT(decoded, 256u * 8 * 8 * 8 / 2);
}

TEST(TextCodec, EveryByteAndEveryPairOfBytesComesBackUnchanged) {
    for (unsigned first = 0; first < 256; ++first) {
        for (unsigned second = 0; second < 256; ++second) {
            const std::string bytes{static_cast<char>(first), static_cast<char>(second)};
            ASSERT_EQ(toBytes(fromBytes(bytes)), bytes) << first << " " << second;
        }
    }
}

TEST(TextCodec, LoneSurrogatesThatStandForNoByteBecomeQuestionMarks) {
    const struct {
        std::u16string text;
        std::string bytes;
    } cases[] = {
        {u"\xd83d", "?"},            // a high surrogate with nothing after it
        {u"\xd83dx", "?x"},
        {u"12.\xde00", "12.?"},      // the low half of a pair whose high half was overwritten
        {u"\xdc7f", "?"},            // just below the escaped bytes
        {u"\xdd00", "?"},            // just above them
        {u"\xdc80\xdcff", "\x80\xff"},
        {u"\xd83d\xde00", "\xf0\x9f\x98\x80"},
        // After a high surrogate, a unit in the escaped bytes' range is the
        // pair's low half: U+1F480 and U+10FCFF.
        {u"\xd83d\xdc80", "\xf0\x9f\x92\x80"},
        {u"\xdbff\xdcff", "\xf4\x8f\xb3\xbf"},
        // The first and last of each half, alone.
        {u"\xd800", "?"},
        {u"\xdbff", "?"},
        {u"\xdc00", "?"},
        {u"\xdfff", "?"},
        // A low half before a high half is no pair.
        {u"\xde00\xd83d", "??"},
    };
    for (const auto& c : cases) EXPECT_EQ(toBytes(c.text), c.bytes);
}

}  // namespace

#include "winsvc/textcodec.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using winsvc::fromBytes;
using winsvc::toBytes;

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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(fromBytes(c.bytes), c.text);
        // Whatever the bytes, they come back as they were.
        EXPECT_EQ(toBytes(fromBytes(c.bytes)), c.bytes);
    }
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
    };
    for (const auto& c : cases) EXPECT_EQ(toBytes(c.text), c.bytes);
}

}  // namespace

// The reading of an image's URL, and of a server's Content-Range and ETag.
#include "imagereader/httpsurl.h"

#include <gtest/gtest.h>

#include <string>

namespace winsvc {
namespace {

// Table-driven checks of four parsers and one display function that take text from a user or a
// server. Each parser returns its verdict and writes what it read into objects the caller passes
// in, so the tests look at the verdict first and at the parts only after a success. The URL tests
// feed one parsed result on to the function that shows it, to prove that path, query and fragment
// stay out of what is displayed. The tests share no state and can run in any order.
struct UrlCase {
    const char* text;
    UrlProblem problem;
    // Expected in lower case whatever the input's case, and with the brackets kept around an IPv6
    // address.
    const char* host;
    unsigned port;
    // The text up to the first '#', its letter case and percent escapes unchanged.
    const char* fetched;
    // What follows the first '#', without the '#' itself; empty when the URL has none.
    const char* inside;
};

TEST(ImageUrl, ReadsTheHostPortAndFragmentAndRefusesWhatALineCouldLeak) {
    const UrlCase cases[] = {
        {"https://127.0.0.1:8443/d/gpt.img?X-Amz-Signature=ab%2Fc#/3/Windows", UrlProblem::none, "127.0.0.1", 8443,
         "https://127.0.0.1:8443/d/gpt.img?X-Amz-Signature=ab%2Fc", "/3/Windows"},
        // A query's slashes and a '#' inside it: the first '#' ends the URL.
        {"HTTPS://Bucket.Example/a?sig=x/y/z#/2", UrlProblem::none, "bucket.example", 443,
         "HTTPS://Bucket.Example/a?sig=x/y/z", "/2"},
        {"https://host?q=1", UrlProblem::none, "host", 443, "https://host?q=1", ""},
        {"https://[::1]:9443/x", UrlProblem::none, "[::1]", 9443, "https://[::1]:9443/x", ""},
        {"https://user:pw@host/x", UrlProblem::credentials, "", 443, "", ""},
        {"https://user@host/x", UrlProblem::credentials, "", 443, "", ""},
        {"http://host/x", UrlProblem::notHttps, "", 443, "", ""},
        {"ftp://host/x", UrlProblem::notHttps, "", 443, "", ""},
        {"https:///x", UrlProblem::noHost, "", 443, "", ""},
        {"https://ho_st/x", UrlProblem::noHost, "", 443, "", ""},
        {"https://[::1/x", UrlProblem::noHost, "", 443, "", ""},
        {"https://host:0/x", UrlProblem::badPort, "", 443, "", ""},
        {"https://host:65536/x", UrlProblem::badPort, "", 443, "", ""},
        {"https://host:/x", UrlProblem::badPort, "", 443, "", ""},
        {"https://host:+443/x", UrlProblem::badPort, "", 443, "", ""},
        {"https://host/a b", UrlProblem::badCharacter, "", 443, "", ""},
        {"https://host/a\x1b[2J", UrlProblem::badCharacter, "", 443, "", ""},
        {"https://host/\xc3\xa9", UrlProblem::badCharacter, "", 443, "", ""},
    };
    for (const UrlCase& each : cases) {
        SCOPED_TRACE(each.text);
        ImageUrl url;
        EXPECT_EQ(parseImageUrl(each.text, url), each.problem);
        // A refused row stops here, so the host, port and strings in such rows are placeholders
        // that nothing compares.
        if (each.problem != UrlProblem::none) continue;
        EXPECT_EQ(url.host, each.host);
        EXPECT_EQ(url.port, each.port);
        EXPECT_EQ(url.fetched, each.fetched);
        EXPECT_EQ(url.inside, each.inside);
    }
    ImageUrl url;
    // The prefix alone is 10 characters, so this text is 10 over the limit though each character
    // in it is allowed.
    EXPECT_EQ(parseImageUrl(std::string("https://h/") + std::string(imageUrlLimit, 'a'), url), UrlProblem::tooLong);
}

TEST(ImageUrl, IsShownByItsHostAlone) {
    ImageUrl url;
    ASSERT_EQ(parseImageUrl("https://Store.Example/k/disk.img?sig=secret#/2/Windows", url), UrlProblem::none);
    EXPECT_EQ(urlShownName(url), "https://store.example");
    // The same object is parsed into again, so the host and port of the first URL must be
    // replaced. The port is shown here because 8443 is not the default 443, which the first name
    // leaves out.
    ASSERT_EQ(parseImageUrl("https://127.0.0.1:8443/k?sig=secret", url), UrlProblem::none);
    EXPECT_EQ(urlShownName(url), "https://127.0.0.1:8443");
    EXPECT_TRUE(namesImageByUrl("hTtPs://x"));
    // Plain http counts as a URL here although parseImageUrl refuses it with notHttps.
    EXPECT_TRUE(namesImageByUrl("http://x"));
    EXPECT_FALSE(namesImageByUrl("https:/x"));
    EXPECT_FALSE(namesImageByUrl("/mnt/https://x"));
}

TEST(ContentRange, TakesOnlyARangeInsideItsSize) {
    struct Case {
        const char* value;
        bool read;
        // Both ends are inclusive: 5-5/6 is the single last byte of six, while 0-20/20 is refused
        // because the last valid offset is 19.
        std::uint64_t first, last, size;
    };
    const Case cases[] = {
        {"bytes 0-131071/20971520", true, 0, 131071, 20971520},
        {" bytes 5-5/6\r\n", true, 5, 5, 6},
        {"bytes 18446744073709551614-18446744073709551614/9223372036854775807", false, 0, 0, 0},
        {"bytes 0-9999999999999999999/9999999999999999999", false, 0, 0, 0},  // 19 digits, last not inside
        {"bytes 0-1/99999999999999999999", false, 0, 0, 0},                   // 20 digits
        {"bytes 10-5/20", false, 0, 0, 0},
        {"bytes 0-20/20", false, 0, 0, 0},
        {"bytes */20", false, 0, 0, 0},
        {"bytes 0-5/*", false, 0, 0, 0},
        {"bytes -1-5/20", false, 0, 0, 0},
        {"items 0-5/20", false, 0, 0, 0},
        {"bytes 0-5/20/30", false, 0, 0, 0},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.value);
        ContentRange range;
        // A wrong verdict ends the whole test, so later rows are not tried.
        ASSERT_EQ(parseContentRange(each.value, range), each.read);
        if (!each.read) continue;
        EXPECT_EQ(range.first, each.first);
        EXPECT_EQ(range.last, each.last);
        EXPECT_EQ(range.size, each.size);
    }
}

TEST(Etag, IsAQuotedPrintableTokenOfBoundedLength) {
    std::string etag;
    // Starts as true so that the check for false below proves the parser wrote it.
    bool weak = true;
    ASSERT_TRUE(parseEtag(" \"6945e1a0-1400000\"\r\n", etag, weak));
    EXPECT_EQ(etag, "\"6945e1a0-1400000\"");
    EXPECT_FALSE(weak);
    ASSERT_TRUE(parseEtag("W/\"x\"", etag, weak));
    EXPECT_TRUE(weak);
    for (const char* bad : {"6945e1a0", "\"a\"b\"", "\"a b\"", "\"\x7f\"", "\"", "W/x"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parseEtag(bad, etag, weak));
    }
    // The limit counts the two quotes: etagLimit - 2 letters make exactly etagLimit characters,
    // and one letter more is refused.
    EXPECT_TRUE(parseEtag("\"" + std::string(etagLimit - 2, 'a') + "\"", etag, weak));
    EXPECT_FALSE(parseEtag("\"" + std::string(etagLimit - 1, 'a') + "\"", etag, weak));
}

}  // namespace
}  // namespace winsvc

// An image named by an https:// URL in windir, and what its server's
// answers say of it. Both are read before anything is fetched: the URL by
// the program, which gives it to the fetcher alone (fetcher.h), and the
// headers by the fetcher, which trusts no server.
//
// The URL is the secret (a presigned URL's query is its signature): it is
// never printed, and a line about it names its host alone (urlShownName).
// What follows a '#' is never sent to a server: there it names, as after
// a local image, a volume and a path on it ("#/3/Windows").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace winsvc {

// Whether windir names an image by URL: it begins "https://" (or "http://",
// which is refused, but not taken for a host path) in any case.
bool namesImageByUrl(std::string_view windir);

struct ImageUrl {
    std::string fetched;   // the URL without its fragment: what the fetcher asks for
    std::string host;      // as written, lower-cased: a name or an address
    std::uint16_t port = 443;
    std::string inside;    // the fragment: a path in the image, "" for the image itself
};

enum class UrlProblem : unsigned char { none, notHttps, credentials, noHost, badPort, badCharacter, tooLong };

// The longest URL read: presigned URLs run to a few thousand bytes.
constexpr std::size_t imageUrlLimit = std::size_t{16} * 1024;

// Reads `text` as an image's URL: https only, a host of letters, digits,
// '.', '-' (or an IPv6 address in brackets), a port of 1 to 65535, no
// `user:password@` (a secret of its own that a line could show), no
// control character, space or byte past ASCII anywhere.
UrlProblem parseImageUrl(std::string_view text, ImageUrl& url);

// What a line says of each problem, to a user.
const char* urlProblemText(UrlProblem problem);

// The name the lines on standard error give the image: "https://HOST", or
// "https://HOST:PORT" for a port that is not 443.
std::string urlShownName(const ImageUrl& url);

// A Content-Range header's value, "bytes FIRST-LAST/SIZE": false for any
// other form, for a range that ends before it begins or not inside SIZE,
// and for numbers of more than 19 digits.
struct ContentRange {
    std::uint64_t first = 0, last = 0, size = 0;
};
bool parseContentRange(std::string_view value, ContentRange& range);

// An ETag header's value as it must be sent back in If-Match: at most
// etagLimit printable ASCII bytes, in double quotes, with W/ before them
// for a weak one (which If-Match never matches: the image then is not
// pinned, and a rewrite shows only as a changed size). Surrounding spaces
// are taken away. False for anything else.
constexpr std::size_t etagLimit = 256;
bool parseEtag(std::string_view value, std::string& etag, bool& weak);

// Overwrites the bytes of a string holding a secret before it is freed.
void wipe(std::string& secret) noexcept;
void wipe(std::u16string& secret) noexcept;

}  // namespace winsvc

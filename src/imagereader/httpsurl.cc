/*
 * Parses and checks the text that decides which image is fetched and which bytes arrived: the URL
 * itself, then the server's Content-Range and ETag values. The parsers take a view, report failure
 * by their return value and throw nothing of their own for bad input. They share the small helpers
 * at the top and no state, so calls may come in any order. The rest turns a parsed URL or its
 * problem into text fit to print, and overwrites strings that held a secret.
 */
#include "httpsurl.h"

#include <string.h>

#include <algorithm>
#include <cctype>

namespace winsvc {

namespace {

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    // The size test must come first: std::equal reads prefix.size() characters of text without a
    // bound of its own.
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

char lowered(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool hostCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

bool addressCharacter(char c) { return (c >= 'a' && c <= 'f') || (c >= '0' && c <= '9') || c == ':' || c == '.'; }

// Decimal digits of at most 19, into `value`: no sign, no space.
bool parseDecimal(std::string_view digits, std::uint64_t& value) {
    // Nineteen nines are still below 2^64, so the loop cannot overflow. On failure value may hold
    // the digits read so far.
    if (digits.empty() || digits.size() > 19) return false;
    value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
}

// Line ends are cut only at the back, where a raw header line carries its CR LF.
std::string_view trimmed(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' ||
                              value.back() == '\n'))
        value.remove_suffix(1);
    return value;
}

}  // namespace

bool namesImageByUrl(std::string_view windir) {
    return startsWithIgnoringCase(windir, "https://") || startsWithIgnoringCase(windir, "http://");
}

// Fills url completely only when it returns none; after a later failure url.inside may already be
// set, so callers must go by the result.
UrlProblem parseImageUrl(std::string_view text, ImageUrl& url) {
    url = ImageUrl{};
    if (text.size() > imageUrlLimit) return UrlProblem::tooLong;
    if (std::any_of(text.begin(), text.end(), [](char c) {
            return static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F;
        }))
        return UrlProblem::badCharacter;
    if (!startsWithIgnoringCase(text, "https://")) return UrlProblem::notHttps;
    // The fragment is cut before the host is looked for, so an '@' or ':' within it is never taken
    // for part of the authority. It goes to url.inside, not to url.fetched.
    const std::size_t hash = text.find('#');
    const std::string_view fetched = text.substr(0, hash);
    if (hash != std::string_view::npos) url.inside = std::string(text.substr(hash + 1));
    std::string_view rest = fetched.substr(8);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
    if (authority.find('@') != std::string_view::npos) return UrlProblem::credentials;
    std::string_view host, port;
    // A bracketed address has colons of its own, so the port is sought only after the ']':
    // "[::1]:8443" gives host "[::1]" and port "8443".
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return UrlProblem::noHost;
        host = authority.substr(0, close + 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty() && after.front() != ':') return UrlProblem::noHost;
        if (!after.empty()) port = after.substr(1);
        if (host.size() < 3 || !std::all_of(host.begin() + 1, host.end() - 1, [](char c) { return addressCharacter(lowered(c)); }))
            return UrlProblem::noHost;
    } else {
        const std::size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
        if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) { return hostCharacter(lowered(c)); }))
            return UrlProblem::noHost;
    }
    if (host.empty()) return UrlProblem::noHost;
    // A last ']' means that the colons are the address's and no port was given. "host:" does enter
    // here, and its empty port is refused.
    if (authority.find(':') != std::string_view::npos && authority.back() != ']') {
        std::uint64_t number = 0;
        if (!parseDecimal(port, number) || number == 0 || number > 65535) return UrlProblem::badPort;
        url.port = static_cast<std::uint16_t>(number);
    }
    // Only the host is lowered; url.fetched keeps its case, since paths and queries may depend on
    // it.
    url.host.resize(host.size());
    std::transform(host.begin(), host.end(), url.host.begin(), lowered);
    url.fetched = std::string(fetched);
    return UrlProblem::none;
}

const char* urlProblemText(UrlProblem problem) {
    switch (problem) {
    case UrlProblem::none: return "";
    case UrlProblem::notHttps: return "an image by URL is read over HTTPS only";
    case UrlProblem::credentials:
        return "a URL holding a user name or password is refused; give a presigned URL, or one the server needs no password for";
    case UrlProblem::noHost: return "the URL names no host Kestrane can reach";
    case UrlProblem::badPort: return "the URL's port is not a number from 1 to 65535";
    case UrlProblem::badCharacter: return "the URL holds a space, a control character or a byte past ASCII";
    case UrlProblem::tooLong: return "the URL is longer than Kestrane reads";
    }
    return "";
}

// Leaves out path, query and fragment, as a presigned URL carries its signature in the query.
std::string urlShownName(const ImageUrl& url) {
    std::string shown = "https://" + url.host;
    if (url.port != 443) shown += ":" + std::to_string(url.port);
    return shown;
}

bool parseContentRange(std::string_view value, ContentRange& range) {
    value = trimmed(value);
    if (!startsWithIgnoringCase(value, "bytes ")) return false;
    value.remove_prefix(6);
    const std::size_t dash = value.find('-'), slash = value.find('/');
    // With the slash known to follow the dash, the length slash - dash - 1 below cannot wrap
    // around.
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return false;
    ContentRange parsed;
    if (!parseDecimal(value.substr(0, dash), parsed.first) ||
        !parseDecimal(value.substr(dash + 1, slash - dash - 1), parsed.last) ||
        !parseDecimal(value.substr(slash + 1), parsed.size))
        return false;
    if (parsed.last < parsed.first || parsed.last >= parsed.size) return false;
    range = parsed;
    return true;
}

// etag is written only on success and keeps its quotes and any W/ prefix; weak is set even on
// failure.
bool parseEtag(std::string_view value, std::string& etag, bool& weak) {
    value = trimmed(value);
    weak = value.substr(0, 2) == "W/";
    const std::string_view quoted = weak ? value.substr(2) : value;
    // Two characters at least, or a lone quote would pass as both ends and size() - 2 would wrap.
    if (quoted.size() < 2 || quoted.size() > etagLimit || quoted.front() != '"' || quoted.back() != '"') return false;
    const std::string_view token = quoted.substr(1, quoted.size() - 2);
    if (std::any_of(token.begin(), token.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E || c == '"';
        }))
        return false;
    etag = std::string(value);
    return true;
}

// explicit_bzero is used because a compiler may drop a plain memset of memory about to be
// discarded. It must precede clear(), which sets the size to 0.
void wipe(std::string& secret) noexcept {
    if (!secret.empty()) ::explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

void wipe(std::u16string& secret) noexcept {
    // size() counts char16_t units, not bytes, hence the factor.
    if (!secret.empty()) ::explicit_bzero(secret.data(), secret.size() * sizeof(char16_t));
    secret.clear();
}

}  // namespace winsvc

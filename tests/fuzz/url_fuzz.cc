// libFuzzer target: what the program and the fetcher read of untrusted
// text and messages for an image named by URL: the URL itself (windir),
// a server's Content-Range and ETag, the fetcher's replies to the reader
// and its notes to the program.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "imagereader/fetchprotocol.h"
#include "imagereader/httpsurl.h"

namespace {

void require(bool holds) {
    if (!holds) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    winsvc::ImageUrl url;
    if (winsvc::parseImageUrl(text, url) == winsvc::UrlProblem::none) {
        // What a line shows is the host alone: no path, query or password.
        const std::string shown = winsvc::urlShownName(url);
        require(!url.host.empty() && shown.rfind("https://", 0) == 0);
        require(shown.find_first_of("/?#@", 8) == std::string::npos);
        require(url.fetched.size() <= text.size() && url.fetched.find('#') == std::string::npos);
    }
    winsvc::ContentRange range;
    if (winsvc::parseContentRange(text, range)) require(range.first <= range.last && range.last < range.size);
    std::string etag;
    bool weak = false;
    if (winsvc::parseEtag(text, etag, weak)) require(etag.size() <= winsvc::etagLimit + 2 && etag.back() == '"');
    // A reply to a request whose number and length the input's first bytes give.
    if (size >= 12) {
        winsvc::BlockRequest request{};
        std::memcpy(&request.sequence, data, 8);
        std::uint32_t length = 0;
        std::memcpy(&length, data + 8, 4);
        request.length = length % (winsvc::blockReadLimit + 1);
        std::vector<unsigned char> buffer(request.length);
        const long long got = winsvc::takeBlockReply(data + 12, size - 12, request, buffer.data());
        require(got == -1 || static_cast<std::size_t>(got) == request.length);
    }
    winsvc::FetchNote note{};
    if (winsvc::noteIn(data, size, note)) require(note.cause <= winsvc::lastFetchCause);
    return 0;
}

// The two ends of the fetcher (fetcher.h) that are not the fetcher: the
// reader's block reads through it, and the text the program makes of its
// notes. A build without libcurl's headers has these too, with
// fetcher-none.cc in place of the fetcher itself.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "fetcher.h"
#include "imagecontainer.h"

namespace winsvc {

static_assert(readAheadLimit <= aheadLimit, "a read ahead is one request of the fetcher's");

namespace {

// Sends `request` and takes its reply's bytes into `buffer`: their count,
// or -1 (takeBlockReply).
long long askFetcher(const FetcherLink& link, const BlockRequest& request, void* buffer) {
    ssize_t n;
    do n = ::send(link.socket, &request, sizeof request, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof request)) return -1;
    // The reply lands in a buffer of its own: a fetcher gone wrong may send
    // more than asked, which MSG_TRUNC shows and nothing copies.
    std::vector<unsigned char> reply(sizeof(BlockReply) + blockReadLimit);
    do n = ::recv(link.socket, reply.data(), reply.size(), MSG_TRUNC);
    while (n < 0 && errno == EINTR);
    if (n < 0 || static_cast<std::size_t>(n) > reply.size()) return -1;
    return takeBlockReply(reply.data(), static_cast<std::size_t>(n), request, buffer);
}

}  // namespace

long long readThroughFetcher(void* context, std::uint64_t offset, void* buffer, std::size_t length) {
    auto& link = *static_cast<FetcherLink*>(context);
    if (offset >= link.size) return 0;
    length = static_cast<std::size_t>(std::min<std::uint64_t>({length, blockReadLimit, link.size - offset}));
    return askFetcher(link, BlockRequest{++link.sequence, offset, static_cast<std::uint32_t>(length), 0}, buffer);
}

bool readAheadThroughFetcher(void* context, std::uint64_t offset, std::size_t length) {
    auto& link = *static_cast<FetcherLink*>(context);
    if (offset >= link.size || length == 0) return true;
    length = static_cast<std::size_t>(std::min<std::uint64_t>({length, aheadLimit, link.size - offset}));
    return askFetcher(link, BlockRequest{++link.sequence, offset, 0, static_cast<std::uint32_t>(length)}, nullptr) == 0;
}

std::string noteText(const FetchNote& note) {
    const std::string status = "HTTP " + std::to_string(note.httpStatus);
    switch (note.cause) {
    case FetchCause::ready: return "";
    case FetchCause::libraryMissing:
        return std::string(curlSoname) + " is not installed (Debian package " + curlPackage + ")";
    case FetchCause::notBuilt:
        return "this build of Kestrane reads no image by URL: it was built without libcurl's headers "
               "(Debian package libcurl4-openssl-dev)";
    case FetchCause::caUnreadable: return "the CA certificates (SSL_CERT_FILE, or the system's) cannot be read";
    case FetchCause::connect: return "no connection to the server";
    case FetchCause::certificate: return "the server's certificate or its name did not verify";
    case FetchCause::timedOut: return "the server did not answer within the time";
    case FetchCause::status: return "the server answered " + status;
    case FetchCause::redirected: return "the server redirects (" + status + "), and Kestrane follows no redirect";
    case FetchCause::rangeIgnored:
        return "the server ignores range requests (HTTP 200, the whole image), which Kestrane needs";
    case FetchCause::tooLong: return "the server sent more than asked";
    case FetchCause::badRange: return "the server's answer is not the range asked (" + status + ")";
    case FetchCause::changed: return "the image changed on the server while it was read (" + status + ")";
    case FetchCause::transport: return "the transfer failed (libcurl error " + std::to_string(note.detail) + ")";
    }
    return "";
}

}  // namespace winsvc

// What the image reader and the fetcher (fetcher.h) say to each other, and
// what the fetcher tells the program, and the checks each end makes of
// what it receives: neither trusts the other. Both ends are one program,
// so the records travel as they lie in memory, over SOCK_SEQPACKET pairs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace winsvc {

// The reader's request for `length` bytes at `offset`, and the fetcher's
// reply, with the bytes after it. Both ends are one program, so the
// records travel as they lie in memory, over a SOCK_SEQPACKET pair.
//
// A request of no bytes with `ahead` set says that the reader will soon
// read the `ahead` bytes at `offset` (an NTFS index, in the tree's order,
// not the order it lies in): the fetcher brings what of them it lacks in
// one request to the server, and replies with no bytes.
struct BlockRequest {
    std::uint64_t sequence;  // counts from 1; the reply carries it back
    std::uint64_t offset;
    std::uint32_t length;    // at most blockReadLimit
    std::uint32_t ahead;     // with length 0: at most aheadLimit
};
struct BlockReply {
    std::uint64_t sequence;
    std::uint32_t failed;   // 0: the bytes follow, as many as asked but at the image's end
    std::uint32_t length;
};
static_assert(sizeof(BlockRequest) == 24 && sizeof(BlockReply) == 16);

constexpr std::size_t blockReadLimit = std::size_t{64} * 1024;
constexpr std::size_t aheadLimit = std::size_t{1024} * 1024;

// What the fetcher tells the program: once that the image is ready (its
// size) or not, and later, once, why a read failed. Numbers only.
enum class FetchCause : std::uint32_t {
    ready = 0,
    libraryMissing,  // libcurl is not installed
    caUnreadable,    // SSL_CERT_FILE, or the system's store, cannot be read
    connect,         // no connection (refused, no route, the name not found)
    certificate,     // the server's certificate or host name did not verify
    timedOut,        // no whole answer within the time
    status,          // an HTTP status that is no answer to a range (403, 404, 416, 5xx)
    redirected,      // 3xx: not followed
    rangeIgnored,    // 200: the whole image offered, stopped at once
    tooLong,         // more bytes than asked
    badRange,        // no Content-Range, or one that is not the range asked
    changed,         // 412, or another ETag or size: the image was rewritten
    transport,       // any other failure of the transfer; `detail` is libcurl's code
    notBuilt,        // a build without libcurl's headers (fetcher-none.cc)
};
constexpr FetchCause lastFetchCause = FetchCause::notBuilt;

struct FetchNote {
    FetchCause cause;
    std::uint32_t httpStatus;  // 0 where none came
    std::uint64_t size;        // ready: the image's size
    std::uint32_t detail;      // transport: libcurl's code
    std::uint32_t unused;
};
static_assert(sizeof(FetchNote) == 24);

// The bytes of `reply` (`length` bytes, as the socket gave them) that
// answer `request`, copied into `buffer`: their count, or -1 for a reply
// that answers another request, says it failed, or holds another count of
// bytes than it says or than were asked.
inline long long takeBlockReply(const unsigned char* reply, std::size_t length, const BlockRequest& request,
                                void* buffer) {
    if (length < sizeof(BlockReply)) return -1;
    BlockReply answer{};
    std::memcpy(&answer, reply, sizeof answer);
    const std::size_t got = length - sizeof answer;
    if (answer.sequence != request.sequence || answer.failed != 0 || answer.length != got || got != request.length)
        return -1;
    if (got > 0) std::memcpy(buffer, reply + sizeof answer, got);
    return static_cast<long long>(got);
}

// What the program makes of a note's bytes: false for a message that is
// not one whole FetchNote of a known cause.
inline bool noteIn(const unsigned char* bytes, std::size_t length, FetchNote& note) {
    if (length != sizeof note) return false;
    std::memcpy(&note, bytes, sizeof note);
    return static_cast<std::uint32_t>(note.cause) <= static_cast<std::uint32_t>(lastFetchCause);
}

}  // namespace winsvc

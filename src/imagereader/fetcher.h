// The fetcher: a third process, beside the program and its image reader
// (imageserver.h), for an image named by an https:// URL (httpsurl.h).
//
// Why a process of its own: the reader parses hostile bytes and may reach
// no network and no file; the fetcher reaches one server and parses none
// of the image's bytes. It holds the network and nothing else: after its
// first answer it opens no file (the CA certificates are read into memory
// before, and the host's address kept), starts no program, keeps no
// capability, and its seccomp filter and Landlock rules (imagesandbox.h)
// allow it sockets of the internet families and, where Landlock has
// network rules, a TCP connection to the URL's port alone.
//
// Who knows the URL: the program, which takes it from windir only (never
// from an argument, which any user may read in /proc) and wipes its copy
// once the fetcher is started, and the fetcher. The reader never sees it:
// it asks for bytes by offset. Nothing writes the URL anywhere; a line on
// standard error names the host and the HTTP status, and the program
// writes it from the numbers the fetcher sends (FetchNote), never from
// text a server chose.
//
// Over the wire: HTTPS only, the certificate and host name always checked
// (the system's store, or the CA file SSL_CERT_FILE names), no redirect
// followed, the image's size from the first answer's Content-Range, its
// ETag then pinned with If-Match so that an image rewritten mid-read fails
// rather than mixing two versions, an answer longer than asked stopped at
// its first byte too many (a server that ignores Range must not send the
// whole disk), and every request within the time the program gives.
// Reads are shaped for round trips: blocks of 128 KiB, a run of
// consecutive misses asking for up to 8 blocks at once, a cache of 32.
//
// Neither end trusts the other: the reader checks every reply as the
// program checks the reader's (numbered, no longer than asked), and the
// fetcher answers only well-formed requests inside the image.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fetchprotocol.h"

namespace winsvc {

// The fetcher's sizes, in bytes: a block, the most blocks one request asks
// for, and the cache.
constexpr std::size_t fetchBlockSize = std::size_t{128} * 1024;
constexpr std::size_t fetchRunLimit = 8;
constexpr std::size_t fetchCacheBlocks = 32;

// The soname of libcurl, loaded with dlopen by the fetcher alone: the
// program needs no network library to print a report, and a host without
// libcurl reads every image but those named by URL. Its Debian package:
constexpr const char* curlSoname = "libcurl.so.4";
constexpr const char* curlPackage = "libcurl4";

// Runs in the child of a fork: `reader` is its end of the pair with the
// reader, `notes` its end of the pair with the program, `url` what to
// fetch (without its fragment), wiped here once libcurl holds it, `port`
// the URL's, `milliseconds` the time it may take in all. Never returns.
[[noreturn]] void runFetcher(int reader, int notes, std::string& url, std::uint16_t port, int milliseconds,
                             pid_t program);

// The reader's side: up to `length` bytes at `offset` of the image behind
// the fetcher at `context` (a FetcherLink), as a ByteReader
// (boundedread.h); -1 for a reply that is not the answer to this request,
// or is longer than asked, or a failure.
struct FetcherLink {
    int socket = -1;
    std::uint64_t size = 0;
    std::uint64_t sequence = 0;
};
long long readThroughFetcher(void* context, std::uint64_t offset, void* buffer, std::size_t length);

// Tells the fetcher that the `length` bytes at `offset` (at most
// aheadLimit) will soon be read, and waits while it brings them: false
// for a reply that is not the answer, or a failure.
bool readAheadThroughFetcher(void* context, std::uint64_t offset, std::size_t length);

// The cause a line about a note gives: "the server answered HTTP 403", ...
std::string noteText(const FetchNote& note);

}  // namespace winsvc

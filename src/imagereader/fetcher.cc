#include "fetcher.h"

#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "httpsurl.h"
#include "imagecontainer.h"
#include "imagefaults.h"
#include "imagesandbox.h"

namespace winsvc {

namespace {

using Clock = std::chrono::steady_clock;

// libcurl's calls, as dlopen found them.
struct Curl {
    decltype(&curl_global_init) globalInit = nullptr;
    decltype(&curl_easy_init) init = nullptr;
    decltype(&curl_easy_setopt) setopt = nullptr;
    decltype(&curl_easy_perform) perform = nullptr;
    decltype(&curl_easy_getinfo) getinfo = nullptr;
    decltype(&curl_slist_append) append = nullptr;
    decltype(&curl_slist_free_all) freeList = nullptr;
    decltype(&curl_version_info) versionInfo = nullptr;
};

bool loadCurl(Curl& curl) {
    void* library = ::dlopen(curlSoname, ownLibraryFlags());
    return library != nullptr && librarySymbol(library, "curl_global_init", curl.globalInit) &&
           librarySymbol(library, "curl_easy_init", curl.init) && librarySymbol(library, "curl_easy_setopt", curl.setopt) &&
           librarySymbol(library, "curl_easy_perform", curl.perform) &&
           librarySymbol(library, "curl_easy_getinfo", curl.getinfo) &&
           librarySymbol(library, "curl_slist_append", curl.append) &&
           librarySymbol(library, "curl_slist_free_all", curl.freeList) &&
           librarySymbol(library, "curl_version_info", curl.versionInfo);
}

// The most a CA file may hold: Debian's whole store is about 200 KiB.
constexpr std::size_t caFileLimit = std::size_t{4} << 20;

// The CA certificates, read whole into memory before the sandbox: every
// connection libcurl makes later, a second one after the server closed
// the first among them, verifies against these without opening a file.
bool readCaFile(const char* path, std::string& pem) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    struct stat info {};
    bool read = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
                static_cast<std::uint64_t>(info.st_size) <= caFileLimit;
    if (read) {
        pem.resize(static_cast<std::size_t>(info.st_size));
        std::size_t done = 0;
        while (read && done < pem.size()) {
            const ssize_t n = ::read(fd, pem.data() + done, pem.size() - done);
            if (n < 0 && errno == EINTR) continue;
            read = n > 0;
            if (read) done += static_cast<std::size_t>(n);
        }
    }
    ::close(fd);
    return read;
}

// One block of the image kept in memory.
struct CachedBlock {
    std::uint64_t number = ~std::uint64_t{0};
    std::uint64_t lastUse = 0;
    std::vector<unsigned char> bytes;
};

// One transfer's state, as libcurl's callbacks fill it.
struct Transfer {
    unsigned char* into = nullptr;
    std::size_t expected = 0;  // the bytes asked for
    std::size_t received = 0;
    bool tooLong = false;
    bool notRange = false;     // the body of an answer that is no 206: not taken
    long status = 0;
    bool haveRange = false;
    ContentRange range;
    bool haveEtag = false;
    std::string etag;
    bool weakEtag = false;
};

struct Fetcher {
    Curl curl;
    CURL* easy = nullptr;
    std::string caFile;
    char error[CURL_ERROR_SIZE] = {};
    std::uint64_t size = 0;
    std::string etag;  // pinned after the first answer; empty for a server that gives none (or a weak one)
    Clock::time_point deadline;
    std::vector<CachedBlock> cache;
    std::uint64_t uses = 0;
    std::uint64_t lastRunEnd = ~std::uint64_t{0};  // the block after the last run fetched
    std::size_t lastRun = 0;
    Transfer transfer;
    FetchNote failure{};  // the first failure, told to the program once
    bool failed = false;
    bool told = false;
};

// A header line as libcurl hands it: its name, and its value if it is
// `name` (without regard to case).
bool headerValue(std::string_view line, std::string_view name, std::string_view& value) {
    if (line.size() <= name.size() || line[name.size()] != ':') return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
    value = line.substr(name.size() + 1);
    return true;
}

// The header lines of an answer, a status line first; a longer line than
// any header we read is ignored.
std::size_t takeHeader(char* bytes, std::size_t size, std::size_t count, void* context) {
    auto& transfer = *static_cast<Transfer*>(context);
    const std::size_t length = size * count;
    if (length > 8192) return length;
    const std::string_view line(bytes, length);
    std::string_view value;
    if (line.substr(0, 5) == "HTTP/") {
        // A new answer (after a 100 Continue, say): what the last said is forgotten.
        transfer.haveRange = transfer.haveEtag = false;
    } else if (headerValue(line, "content-range", value)) {
        transfer.haveRange = parseContentRange(value, transfer.range);
    } else if (headerValue(line, "etag", value)) {
        transfer.haveEtag = parseEtag(value, transfer.etag, transfer.weakEtag);
    }
    return length;
}

std::size_t takeBody(char* bytes, std::size_t size, std::size_t count, void* context) {
    auto& fetcher = *static_cast<Fetcher*>(context);
    Transfer& transfer = fetcher.transfer;
    const std::size_t length = size * count;
    long status = 0;
    fetcher.curl.getinfo(fetcher.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status != 206) {
        // A 200 is the whole image: not one byte more of it is taken.
        transfer.notRange = true;
        return 0;
    }
    if (length > transfer.expected - transfer.received) {
        transfer.tooLong = true;
        return 0;
    }
    std::memcpy(transfer.into + transfer.received, bytes, length);
    transfer.received += length;
    return length;
}

int millisecondsLeft(const Fetcher& fetcher) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(fetcher.deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

FetchNote noteOf(FetchCause cause, long status = 0, std::uint32_t detail = 0) {
    return FetchNote{cause, static_cast<std::uint32_t>(status < 0 || status > 999 ? 0 : status), 0, detail, 0};
}

// The note for a transfer that did not bring the range asked.
FetchNote failureOf(const Fetcher& fetcher, CURLcode code) {
    const Transfer& transfer = fetcher.transfer;
    if (transfer.tooLong) return noteOf(FetchCause::tooLong, transfer.status);
    if (transfer.notRange && transfer.status == 200) return noteOf(FetchCause::rangeIgnored, 200);
    if (transfer.status == 412) return noteOf(FetchCause::changed, 412);
    if (transfer.status >= 300 && transfer.status < 400) return noteOf(FetchCause::redirected, transfer.status);
    if (transfer.status != 0 && transfer.status != 206) return noteOf(FetchCause::status, transfer.status);
    switch (code) {
    case CURLE_OK: return noteOf(FetchCause::badRange, transfer.status);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT: return noteOf(FetchCause::connect);
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CONNECT_ERROR: return noteOf(FetchCause::certificate);
    case CURLE_OPERATION_TIMEDOUT: return noteOf(FetchCause::timedOut);
    default: return noteOf(FetchCause::transport, 0, static_cast<std::uint32_t>(code));
    }
}

// The options every request has: set once, on the one handle whose
// connection is kept alive from request to request.
bool setUp(Fetcher& fetcher, const std::string& url) {
    Curl& curl = fetcher.curl;
    CURL* easy = fetcher.easy;
    curl_blob ca{fetcher.caFile.data(), fetcher.caFile.size(), CURL_BLOB_NOCOPY};
    bool set = curl.setopt(easy, CURLOPT_URL, url.c_str()) == CURLE_OK;
    set = set && curl.setopt(easy, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK;
    set = set && curl.setopt(easy, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
    set = set && curl.setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
    set = set && curl.setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
    set = set && curl.setopt(easy, CURLOPT_CAINFO_BLOB, &ca) == CURLE_OK;
    set = set && curl.setopt(easy, CURLOPT_CAPATH, nullptr) == CURLE_OK;
    set = set && curl.setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    set = set && curl.setopt(easy, CURLOPT_NOPROXY, "*") == CURLE_OK;
    set = set && curl.setopt(easy, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED)) == CURLE_OK;
    set = set && curl.setopt(easy, CURLOPT_ACCEPT_ENCODING, nullptr) == CURLE_OK;
    set = set && curl.setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS)) == CURLE_OK;
    // Names resolved once, at the first request, are kept for the run.
    set = set && curl.setopt(easy, CURLOPT_DNS_CACHE_TIMEOUT, -1L) == CURLE_OK;
    set = set && curl.setopt(easy, CURLOPT_HEADERFUNCTION, takeHeader) == CURLE_OK;
    set = set && curl.setopt(easy, CURLOPT_HEADERDATA, &fetcher.transfer) == CURLE_OK;
    set = set && curl.setopt(easy, CURLOPT_WRITEFUNCTION, takeBody) == CURLE_OK;
    set = set && curl.setopt(easy, CURLOPT_WRITEDATA, &fetcher) == CURLE_OK;
    set = set && curl.setopt(easy, CURLOPT_ERRORBUFFER, fetcher.error) == CURLE_OK;
    return set;
}

// Bytes `first` to `last` of the image, into `into`, as one request. The
// first answer gives the image's size and ETag, which every later one must
// keep. False, with the failure noted, for anything but exactly that.
bool fetchRange(Fetcher& fetcher, std::uint64_t first, std::uint64_t last, unsigned char* into) {
    const int left = millisecondsLeft(fetcher);
    if (left == 0) {
        fetcher.failure = noteOf(FetchCause::timedOut);
        return false;
    }
    Curl& curl = fetcher.curl;
    fetcher.transfer = Transfer{};
    fetcher.transfer.into = into;
    fetcher.transfer.expected = static_cast<std::size_t>(last - first + 1);
    const std::string range = std::to_string(first) + "-" + std::to_string(last);
    curl_slist* headers = nullptr;
    if (!fetcher.etag.empty()) {
        const std::string ifMatch = "If-Match: " + fetcher.etag;
        headers = curl.append(nullptr, ifMatch.c_str());
        if (headers == nullptr) {
            fetcher.failure = noteOf(FetchCause::transport);
            return false;
        }
    }
    curl.setopt(fetcher.easy, CURLOPT_RANGE, range.c_str());
    curl.setopt(fetcher.easy, CURLOPT_HTTPHEADER, headers);
    curl.setopt(fetcher.easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    curl.setopt(fetcher.easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(left));
    const CURLcode code = curl.perform(fetcher.easy);
    curl.setopt(fetcher.easy, CURLOPT_HTTPHEADER, nullptr);
    if (headers != nullptr) curl.freeList(headers);
    Transfer& transfer = fetcher.transfer;
    curl.getinfo(fetcher.easy, CURLINFO_RESPONSE_CODE, &transfer.status);
    const bool whole = code == CURLE_OK && transfer.status == 206 && transfer.haveRange &&
                       transfer.received == transfer.expected && transfer.range.first == first &&
                       transfer.range.last == last;
    if (!whole) {
        fetcher.failure = failureOf(fetcher, code);
        return false;
    }
    if (fetcher.size == 0) {
        fetcher.size = transfer.range.size;
        if (transfer.haveEtag && !transfer.weakEtag) fetcher.etag = transfer.etag;
        return true;
    }
    if (transfer.range.size != fetcher.size || (!fetcher.etag.empty() && (!transfer.haveEtag || transfer.etag != fetcher.etag))) {
        fetcher.failure = noteOf(FetchCause::changed, transfer.status);
        return false;
    }
    return true;
}

CachedBlock* cachedBlock(Fetcher& fetcher, std::uint64_t number) {
    const auto found = std::find_if(fetcher.cache.begin(), fetcher.cache.end(),
                                    [number](const CachedBlock& block) { return block.number == number; });
    return found == fetcher.cache.end() ? nullptr : &*found;
}

CachedBlock& freeSlot(Fetcher& fetcher) {
    if (fetcher.cache.size() < fetchCacheBlocks) return fetcher.cache.emplace_back();
    return *std::min_element(fetcher.cache.begin(), fetcher.cache.end(),
                             [](const CachedBlock& a, const CachedBlock& b) { return a.lastUse < b.lastUse; });
}

std::uint64_t blockCount(const Fetcher& fetcher) { return (fetcher.size + fetchBlockSize - 1) / fetchBlockSize; }

// Fetches the block `number`, which is not cached, and after it as many
// of the next as the reads' pattern earns: a miss right after the last
// run fetched doubles the run (the NTFS library reads the MFT and an
// index a run at a time), any other miss fetches one block.
bool fetchBlocksFrom(Fetcher& fetcher, std::uint64_t number) {
    std::size_t run = number == fetcher.lastRunEnd ? std::min(fetcher.lastRun * 2, fetchRunLimit) : 1;
    std::size_t count = 1;
    while (count < run && number + count < blockCount(fetcher) && cachedBlock(fetcher, number + count) == nullptr)
        ++count;
    const std::uint64_t first = number * fetchBlockSize;
    const std::uint64_t end = std::min<std::uint64_t>((number + count) * fetchBlockSize, fetcher.size);
    std::vector<unsigned char> bytes(static_cast<std::size_t>(end - first));
    if (!fetchRange(fetcher, first, end - 1, bytes.data())) return false;
    for (std::size_t i = 0; i < count; ++i) {
        CachedBlock& slot = freeSlot(fetcher);
        slot.number = number + i;
        slot.lastUse = ++fetcher.uses;
        const std::size_t from = i * fetchBlockSize;
        const std::size_t length = std::min(fetchBlockSize, bytes.size() - from);
        slot.bytes.assign(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                          bytes.begin() + static_cast<std::ptrdiff_t>(from + length));
    }
    fetcher.lastRunEnd = number + count;
    fetcher.lastRun = count;
    return true;
}

// The blocks of the `length` bytes at `offset` that are not cached, as one
// request from the first missing to the last (those cached between them
// are fetched again: one request costs less than two round trips). At
// most fetchRunLimit blocks: `length` is at most aheadLimit.
bool fetchAhead(Fetcher& fetcher, std::uint64_t offset, std::size_t length) {
    if (length == 0 || offset >= fetcher.size) return true;
    std::uint64_t first = offset / fetchBlockSize;
    // The length clipped to the image before it is added: no sum wraps.
    const std::uint64_t end = offset + std::min<std::uint64_t>(length, fetcher.size - offset);
    std::uint64_t last = std::min<std::uint64_t>((end - 1) / fetchBlockSize, first + fetchRunLimit - 1);
    while (first <= last && cachedBlock(fetcher, first) != nullptr) ++first;
    while (last > first && cachedBlock(fetcher, last) != nullptr) --last;
    if (first > last) return true;
    const std::uint64_t from = first * fetchBlockSize;
    const std::uint64_t to = std::min<std::uint64_t>((last + 1) * fetchBlockSize, fetcher.size);
    std::vector<unsigned char> bytes(static_cast<std::size_t>(to - from));
    if (!fetchRange(fetcher, from, to - 1, bytes.data())) return false;
    for (std::uint64_t number = first; number <= last; ++number) {
        CachedBlock* cached = cachedBlock(fetcher, number);
        CachedBlock& slot = cached != nullptr ? *cached : freeSlot(fetcher);
        slot.number = number;
        slot.lastUse = ++fetcher.uses;
        const auto at = static_cast<std::size_t>((number - first) * fetchBlockSize);
        const std::size_t size = std::min(fetchBlockSize, bytes.size() - at);
        slot.bytes.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                          bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
    }
    return true;
}

// `length` bytes at `offset`, inside the image, into `into`.
bool readImage(Fetcher& fetcher, std::uint64_t offset, unsigned char* into, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
        const std::uint64_t at = offset + done;
        const std::uint64_t number = at / fetchBlockSize;
        CachedBlock* block = cachedBlock(fetcher, number);
        if (block == nullptr) {
            if (!fetchBlocksFrom(fetcher, number)) return false;
            block = cachedBlock(fetcher, number);
            if (block == nullptr) return false;
        }
        block->lastUse = ++fetcher.uses;
        const std::size_t within = static_cast<std::size_t>(at - number * fetchBlockSize);
        if (within >= block->bytes.size()) return false;
        const std::size_t count = std::min(length - done, block->bytes.size() - within);
        std::memcpy(into + done, block->bytes.data() + within, count);
        done += count;
    }
    return true;
}

bool sendMessage(int socket, const void* bytes, std::size_t length) {
    ssize_t n;
    do n = ::send(socket, bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(length);
}

void tellProgram(Fetcher& fetcher, int notes) {
    if (fetcher.told) return;
    fetcher.told = true;
    sendMessage(notes, &fetcher.failure, sizeof fetcher.failure);
}

// The first request: the image's first blocks, which hold its partition
// table and, for a bare volume, its boot sector. It gives the size and
// the ETag, and it is made before the sandbox, which opens no file: the
// name is resolved, and libcurl's own set-up done, now.
bool firstFetch(Fetcher& fetcher) {
    // The size is not known yet: the first block is asked for, and a
    // smaller image answers with less, which Content-Range says.
    std::vector<unsigned char> bytes(fetchBlockSize);
    fetcher.size = 0;
    const bool fetched = fetchRange(fetcher, 0, fetchBlockSize - 1, bytes.data());
    if (!fetched) {
        // An image shorter than a block: the server answers with all of it.
        const Transfer& transfer = fetcher.transfer;
        if (!(transfer.status == 206 && transfer.haveRange && transfer.range.first == 0 &&
              transfer.range.last + 1 == transfer.range.size && transfer.received == transfer.range.size))
            return false;
        fetcher.size = transfer.range.size;
        if (transfer.haveEtag && !transfer.weakEtag) fetcher.etag = transfer.etag;
        bytes.resize(static_cast<std::size_t>(fetcher.size));
    }
    CachedBlock& slot = freeSlot(fetcher);
    slot.number = 0;
    slot.lastUse = ++fetcher.uses;
    slot.bytes = std::move(bytes);
    fetcher.lastRunEnd = 1;
    fetcher.lastRun = 1;
    return true;
}

// Answers the reader's requests until it closes its end, or the time is
// up. A request that is not whole, asks for more than a reply holds or
// reaches past the image is answered as failed; so is every one after
// a failure of the transfer, which is told to the program once.
void serveReader(Fetcher& fetcher, int reader, int notes) {
    std::vector<unsigned char> reply(sizeof(BlockReply) + blockReadLimit);
    for (;;) {
        const int left = millisecondsLeft(fetcher);
        if (left == 0) return;
        pollfd ready{reader, POLLIN, 0};
        const int polled = ::poll(&ready, 1, left);
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return;
        BlockRequest request{};
        ssize_t n;
        do n = ::recv(reader, &request, sizeof request, MSG_DONTWAIT | MSG_TRUNC);
        while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return;
        BlockReply answer{request.sequence, 1, 0};
        const bool wellFormed = n == static_cast<ssize_t>(sizeof request) && request.length <= blockReadLimit &&
                                request.offset <= fetcher.size && request.ahead <= aheadLimit &&
                                (request.ahead == 0 || request.length == 0);
        if (wellFormed && !fetcher.failed && request.ahead != 0) {
            if (fetchAhead(fetcher, request.offset, request.ahead)) {
                answer.failed = 0;
            } else {
                fetcher.failed = true;
                tellProgram(fetcher, notes);
            }
        } else if (wellFormed && !fetcher.failed) {
            const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(request.length, fetcher.size - request.offset));
            if (readImage(fetcher, request.offset, reply.data() + sizeof answer, length)) {
                answer.failed = 0;
                answer.length = static_cast<std::uint32_t>(length);
            } else {
                fetcher.failed = true;
                tellProgram(fetcher, notes);
            }
        }
        std::memcpy(reply.data(), &answer, sizeof answer);
        if (!sendMessage(reader, reply.data(), sizeof answer + answer.length) && errno != EAGAIN) return;
    }
}

}  // namespace

void runFetcher(int reader, int notes, std::string& url, std::uint16_t port, int milliseconds, pid_t program) {
    beginProgramChild(reader, notes, program);
    ::signal(SIGPIPE, SIG_IGN);
    auto fetcher = std::make_unique<Fetcher>();
    fetcher->deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    FetchNote note{};
    if (!loadCurl(fetcher->curl) || fetcher->curl.globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK ||
        (fetcher->easy = fetcher->curl.init()) == nullptr) {
        wipe(url);
        note = noteOf(FetchCause::libraryMissing);
        sendMessage(notes, &note, sizeof note);
        ::_exit(0);
    }
    const char* named = std::getenv("SSL_CERT_FILE");
    const curl_version_info_data* version = fetcher->curl.versionInfo(CURLVERSION_NOW);
    const char* store = named != nullptr && named[0] != '\0' ? named : version != nullptr ? version->cainfo : nullptr;
    if (store == nullptr || !readCaFile(store, fetcher->caFile)) {
        wipe(url);
        note = noteOf(FetchCause::caUnreadable);
        sendMessage(notes, &note, sizeof note);
        ::_exit(0);
    }
    // libcurl copies the URL: this copy is wiped at once. (libcurl's own
    // copy lives in this process alone.)
    const bool set = setUp(*fetcher, url);
    wipe(url);
    if (!set) {
        note = noteOf(FetchCause::transport);
        sendMessage(notes, &note, sizeof note);
        ::_exit(0);
    }
    if (!firstFetch(*fetcher)) {
        sendMessage(notes, &fetcher->failure, sizeof fetcher->failure);
        ::_exit(0);
    }
    if (!enterFetcherSandbox(port)) ::_exit(1);
    probeFetcherSandbox(program, port);
    note = noteOf(FetchCause::ready);
    note.size = fetcher->size;
    if (!sendMessage(notes, &note, sizeof note)) ::_exit(0);
    serveReader(*fetcher, reader, notes);
    ::_exit(0);
}

}  // namespace winsvc

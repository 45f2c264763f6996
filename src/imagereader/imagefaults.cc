#include "imagefaults.h"

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace winsvc {

namespace {

std::string& chosenFault() {
    static std::string fault;
    return fault;
}

[[noreturn]] void sleepForEver() {
    for (;;) {
        const timespec second{1, 0};
        ::nanosleep(&second, nullptr);
    }
}

bool sendMessage(int socket, const std::string& message) {
    ssize_t n;
    do n = ::send(socket, message.data(), message.size(), MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(message.size());
}

ImageReply recordOf(const std::string& answer) {
    ImageReply reply{};
    std::memcpy(&reply, answer.data(), std::min(sizeof reply, answer.size()));
    return reply;
}

void setRecord(std::string& answer, const ImageReply& reply) {
    if (answer.size() < sizeof reply) answer.resize(sizeof reply);
    std::memcpy(answer.data(), &reply, sizeof reply);
}

void appendEntry(std::string& message, const std::string& name) {
    message.push_back('-');
    message.push_back(static_cast<char>(name.size() & 0xFF));
    message.push_back(static_cast<char>(name.size() >> 8));
    message.append(name);
}

// A name that begins with what the listing asked for and ends in ".dll",
// `length` bytes long: the sort of name a search for libraries keeps.
std::string matchingName(const std::string& prefix, std::uint64_t number, std::size_t length) {
    std::string name = prefix + std::to_string(number);
    if (name.size() + 4 < length) name.append(length - 4 - name.size(), 'a');
    return name + ".dll";
}

}  // namespace

void chooseReaderFault() {
    const char* fault = std::getenv("KESTRANE_READER_FAULT");
    chosenFault() = fault == nullptr ? "" : fault;
}

bool readerFaultIs(const char* fault) { return chosenFault() == fault; }

bool libraryHiddenOnPurpose(const char* soname) {
    const std::string& fault = chosenFault();
    return fault.rfind("missing:", 0) == 0 && fault.compare(8, std::string::npos, soname) == 0;
}

void failOnPurpose(FaultPoint point) {
    const std::string& fault = chosenFault();
    if ((point == FaultPoint::start && fault == "crash-starting") ||
        (point == FaultPoint::read && fault == "crash-reading"))
        __builtin_trap();
    if (point == FaultPoint::read && fault == "hang-reading") sleepForEver();
}

namespace {

// One line on standard error (kept open for these faults) for each request
// a fault answers wrongly: how many came tells whether the program saw the
// fault at once or waited for its time to run out.
void countAnswered() {
    constexpr char line[] = "answered on purpose\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line, sizeof line - 1);
}

}  // namespace

bool answerOnPurpose(int socket, const ImageRequest& asked, std::string_view name, std::string& answer) {
    const std::string& fault = chosenFault();
    if (fault == "long-head" && asked.operation == ImageOperation::openFile &&
        recordOf(answer).status == ImageStatus::done) {
        countAnswered();
        answer.resize(sizeof(ImageReply) + asked.length + 1, 'M');
        return false;
    }
    if (fault == "empty-read" && asked.operation == ImageOperation::openFile) {
        // Without the file's head, which is no wrong answer, its bytes are asked for.
        answer.resize(sizeof(ImageReply));
        return false;
    }
    if (fault == "empty-read" && asked.operation == ImageOperation::read) {
        countAnswered();
        answer.resize(sizeof(ImageReply));
        return false;
    }
    if (fault == "answers-close" && asked.operation == ImageOperation::close) {
        // A close needs no answer: one sent all the same comes where the
        // program waits for the next request's.
        countAnswered();
        sendMessage(socket, answer);
        return true;
    }
    if (asked.operation != ImageOperation::list) return false;
    static bool listedBefore = false;
    const bool first = !listedBefore;
    listedBefore = true;
    // The faults' own entries begin with what the listing asked for.
    const std::string prefix(name);
    ImageReply reply = recordOf(answer);
    if (fault == "listing-stalls") {
        countAnswered();
        reply.ended = 0;
        reply.size = asked.offset;
        answer.resize(sizeof reply);
        setRecord(answer, reply);
        return false;
    }
    if (fault == "endless-listing" && name == "WUDFx") {
        reply.status = ImageStatus::done;
        reply.ended = 0;
        std::string message(sizeof reply, '\0');
        std::uint64_t number = asked.offset;
        while (message.size() + 3 + 200 <= imageMessageLimit) appendEntry(message, matchingName(prefix, number++, 200));
        reply.size = number;
        setRecord(message, reply);
        answer = message;
        return false;
    }
    if (fault == "several-replies") {
        // The search for UMDF libraries answered twice: first by a reply
        // to the request before, with a library more, then truly.
        if (name != "WUDFx") return false;
        std::string stale = answer;
        ImageReply earlier = recordOf(stale);
        --earlier.sequence;
        setRecord(stale, earlier);
        appendEntry(stale, "WUDFx99999.dll");
        sendMessage(socket, stale);
        sendMessage(socket, answer);
        return true;
    }
    if (!first) return false;
    if (fault == "short-reply") {
        answer.resize(sizeof reply - 8);
        return false;
    }
    if (fault == "long-reply") {
        // Entries up to the message's limit exactly, so that a cut made
        // there still reads as a whole listing, and one more past it.
        while (imageMessageLimit - answer.size() >= 3 + 100 + 3 + 10)
            appendEntry(answer, matchingName(prefix, answer.size(), 100));
        const std::size_t room = imageMessageLimit - answer.size();
        if (room >= 3 + 10) appendEntry(answer, matchingName(prefix, 1, room - 3));
        appendEntry(answer, matchingName(prefix, 2, 1000));
        return false;
    }
    if (fault == "exits-after-reply") {
        sendMessage(socket, answer);
        ::_exit(0);
    }
    if (fault == "stops-reading") {
        // Each reply answers a request not yet sent, and the next one asks
        // for more; the requests pile up unread until the program's end of
        // the socket is full.
        for (std::uint64_t ahead = 0;; ++ahead) {
            ImageReply forged{};
            forged.status = ImageStatus::done;
            forged.sequence = asked.sequence + ahead;
            forged.size = asked.offset + ahead + 1;
            std::string message(sizeof forged, '\0');
            setRecord(message, forged);
            appendEntry(message, matchingName(prefix, ahead, 20));
            if (!sendMessage(socket, message)) sleepForEver();
        }
    }
    return false;
}

}  // namespace winsvc

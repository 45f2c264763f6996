#include "imagefs.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "winsvc/diagnostic.h"
#include "winsvc/hostfs.h"
#include "imagecontainer.h"
#include "imageprotocol.h"
#include "fetcher.h"
#include "httpsurl.h"
#include "imageserver.h"
#include "imagesignatures.h"

namespace winsvc {

namespace {

using Clock = std::chrono::steady_clock;

// After SIGKILL, how long a reader may take to be reaped. One in
// uninterruptible sleep (its image on a file system whose reads never
// answer) dies only when its read ends, which may be never: it is left to
// be reaped later, or by init once the program has exited.
constexpr int reapMilliseconds = 250;

// Never destroyed: a session may end as the program exits.
std::vector<pid_t>& unreapedReaders() {
    static auto* readers = new std::vector<pid_t>;
    return *readers;
}

// Whether `reader` has been reaped, or was never ours to reap.
bool reaped(pid_t reader) {
    pid_t n;
    do n = ::waitpid(reader, nullptr, WNOHANG);
    while (n < 0 && errno == EINTR);
    return n != 0;
}

// Reaps the readers left before that have died since.
void reapLeftReaders() {
    std::vector<pid_t>& left = unreapedReaders();
    left.erase(std::remove_if(left.begin(), left.end(), reaped), left.end());
}

// Waits until `reader` has ended, or `milliseconds` have passed, woken by
// its end itself; false where the kernel has no pidfd_open (before 5.3).
bool awaitEnd(pid_t reader, int milliseconds) {
    const int ended = static_cast<int>(::syscall(SYS_pidfd_open, reader, 0));
    if (ended < 0) return false;
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd ready{ended, POLLIN, 0};
        if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) >= 0 || errno != EINTR) break;
    }
    ::close(ended);
    return true;
}

// Kills a reader and reaps it, waiting no longer than reapMilliseconds.
void endReader(pid_t reader) {
    ::kill(reader, SIGKILL);
    if (awaitEnd(reader, reapMilliseconds)) {
        if (!reaped(reader)) unreapedReaders().push_back(reader);
        return;
    }
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(reapMilliseconds);
    while (!reaped(reader)) {
        if (Clock::now() >= until) {
            unreapedReaders().push_back(reader);
            break;
        }
        const timespec pause{0, 1000000};
        ::nanosleep(&pause, nullptr);
    }
}

// How long a reader that has gone wrong is given to be seen dead, before it
// is taken for one alive that answered what no reader of ours would: one
// that crashed has closed its socket a moment before it can be reaped.
constexpr int deathMilliseconds = 100;

// Whether `reader` ends within deathMilliseconds, reaped, with its wait status.
bool diedOnItsOwn(pid_t reader, int& status) {
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(deathMilliseconds);
    for (;;) {
        pid_t n;
        do n = ::waitpid(reader, &status, WNOHANG);
        while (n < 0 && errno == EINTR);
        if (n == reader) return true;
        if (n < 0 || Clock::now() >= until) return false;
        const timespec pause{0, 1000000};
        ::nanosleep(&pause, nullptr);
    }
}

// What the reader said of the image in its first message (imageprotocol.h).
struct ImageFindings {
    ImageCause cause = ImageCause::none;
    std::uint32_t detail = 0;
    std::uint32_t volumes = 0, windowsVolumes = 0, windowsVolume = 0, otherWindowsVolume = 0;
    std::vector<ImageVolumeForm> unreadable;
    std::string text;  // sanitised
};

// How much of the reader's text a line holds.
constexpr std::size_t readerTextLimit = 240;

// One image and the child that reads it.
struct ImageSession {
    FileStamp file;  // the image file's identity, size and last change
    std::uint64_t device = 0;
    pid_t child = -1;
    int socket = -1;
    // An image named by URL: its fetcher, and the socket on which it tells
    // the program why a read failed (fetcher.h).
    pid_t fetcher = -1;
    int fetcherNotes = -1;
    bool usable = false;
    std::uint64_t sequence = 0;  // the last request's
    DirectoryHandle hostParent;  // the host directory that holds the image
    // A reply's room, imageMessageLimit bytes, left as allocated: a reply
    // touches only the pages it fills.
    std::unique_ptr<unsigned char[]> buffer;
    std::string shownName;  // the image as the user named it, for the lines on standard error
    ImageFindings findings;

    ImageSession() = default;
    ImageSession(const ImageSession&) = delete;
    ImageSession& operator=(const ImageSession&) = delete;
    ~ImageSession() {
        end();
        closeDirectory(hostParent);
    }

    // At the run's end: the reader and the fetcher are killed and left to
    // be reaped later (reapLeftReaders), by the next run or, once the
    // program has exited, by init; a report waits for no child's death.
    void leave() {
        usable = false;
        if (socket >= 0) ::close(socket);
        socket = -1;
        if (fetcherNotes >= 0) ::close(fetcherNotes);
        fetcherNotes = -1;
        for (pid_t* process : {&child, &fetcher}) {
            if (*process <= 0) continue;
            ::kill(*process, SIGKILL);
            try {
                unreapedReaders().push_back(*process);
            } catch (const std::bad_alloc&) {
                endReader(*process);
            }
            *process = -1;
        }
    }

    void end() {
        usable = false;
        if (socket >= 0) ::close(socket);
        socket = -1;
        if (child > 0) endReader(child);
        child = -1;
        if (fetcherNotes >= 0) ::close(fetcherNotes);
        fetcherNotes = -1;
        if (fetcher > 0) endReader(fetcher);
        fetcher = -1;
    }
};

// A run enters one image, the one its windir names, and reads it again and
// again, each path from the top: the image last entered is kept, with its
// reader, until the run ends. Another image entered replaces it; the
// handles still open on the one replaced keep its reader until they close.
struct ImageSessions {
    std::shared_ptr<ImageSession> last;
    std::optional<Clock::time_point> deadline;
    std::string windir;            // as the run was given it, to name images after
    std::vector<FileStamp> told;   // the images a line has been written for this run
    std::optional<cpu_set_t> processorsBefore;  // the program's own, until the run's end (keepToOneProcessor)
};

ImageSessions& imageSessions() {
    static ImageSessions sessions;
    return sessions;
}

// The most the entries of one listing may hold. A System32 holds a few
// thousand names of some twenty bytes; these leave ten times the entries
// and a hundred times the bytes, and keep what a hostile image or reader
// can have the program store for a listing to a few MiB.
constexpr std::size_t listingEntryLimit = 65536;
constexpr std::size_t listingByteLimit = std::size_t{4} << 20;

void closeImageId(ImageSession& session, std::uint32_t id) noexcept;

// A directory the reader holds open by its id, closed there when the last
// handle on it is: the handles "." gives share it.
struct ReaderDirectory {
    std::shared_ptr<ImageSession> session;
    std::uint32_t id;
    ReaderDirectory(std::shared_ptr<ImageSession> of, std::uint32_t opened) : session(std::move(of)), id(opened) {}
    ReaderDirectory(const ReaderDirectory&) = delete;
    ReaderDirectory& operator=(const ReaderDirectory&) = delete;
    ~ReaderDirectory() { closeImageId(*session, id); }
};

struct ImageDirectory {
    std::shared_ptr<ImageSession> session;
    std::uint32_t id;
    std::uint32_t volume;
    std::uint64_t key;
    std::shared_ptr<ReaderDirectory> open;  // null for the top, which is never closed
};

struct ImageFile {
    std::shared_ptr<ImageSession> session;
    std::uint32_t id;
    std::string head;  // the file's first bytes, sent with the open
};

// The bytes an open asks for with the file: enough for the headers of a PE
// file, which are read first, and each read of which would be a round trip.
constexpr std::uint32_t fileHeadBytes = 4096;

// The image held by the entry `name`, as the user named it: windir up to the
// first component that is `name`, or `name` alone when windir does not
// spell it so (reached through "..", or matched without regard to case).
std::string shownNameOf(std::string_view name) {
    const std::string& windir = imageSessions().windir;
    std::size_t begin = 0;
    while (begin <= windir.size()) {
        std::size_t end = windir.find_first_of("/\\", begin);
        if (end == std::string::npos) end = windir.size();
        if (std::string_view(windir).substr(begin, end - begin) == name) return windir.substr(0, end);
        begin = end + 1;
    }
    return std::string(name);
}

// Writes the one line of the run for the image `file`, named `shown`,
// unless one has been written for it.
void tell(const FileStamp& file, const std::string& shown, const std::string& cause) {
    std::vector<FileStamp>& told = imageSessions().told;
    if (std::find(told.begin(), told.end(), file) != told.end()) return;
    told.push_back(file);
    writeDiagnostic(escapedForLine(shown) + ": " + cause);
}

// What the fetcher of an image named by URL has said went wrong since it
// was ready (fetcher.h), if anything: why the reader's reads failed.
std::optional<std::string> fetcherCause(const ImageSession& session) {
    if (session.fetcherNotes < 0) return std::nullopt;
    unsigned char bytes[sizeof(FetchNote) + 1];
    ssize_t n;
    do n = ::recv(session.fetcherNotes, bytes, sizeof bytes, MSG_DONTWAIT | MSG_TRUNC);
    while (n < 0 && errno == EINTR);
    FetchNote note{};
    if (n <= 0 || !noteIn(bytes, static_cast<std::size_t>(n), note) || note.cause == FetchCause::ready)
        return std::nullopt;
    return "not read whole: " + noteText(note) + "; the report lacks what it had not read";
}

// The fetcher's cause, where it has one, comes before the reader's: the
// reader saw only reads that failed.
void tell(const ImageSession& session, const std::string& cause) {
    const std::optional<std::string> fetched = fetcherCause(session);
    tell(session.file, session.shownName, fetched ? *fetched : cause);
}

int millisecondsLeft() {
    const std::optional<Clock::time_point>& deadline = imageSessions().deadline;
    if (!deadline) return imageTimeBudgetMilliseconds;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// Waits until the socket is ready for `events`, or the run's time for
// images is up.
bool waitFor(int socket, short events) {
    for (;;) {
        const int left = millisecondsLeft();
        if (left == 0) return false;
        pollfd ready{socket, events, 0};
        const int polled = ::poll(&ready, 1, left);
        if (polled < 0 && errno == EINTR) continue;
        return polled > 0 && (ready.revents & events) != 0;
    }
}

// Ends a reader that did not answer in time, died, or answered what no
// reader of ours would, saying which.
void lose(ImageSession& session) {
    if (!session.usable) return;
    const bool timedOut = millisecondsLeft() == 0;
    int status = 0;
    const bool died = !timedOut && session.child > 0 && diedOnItsOwn(session.child, status);
    if (died) session.child = -1;
    session.end();
    std::string cause;
    if (timedOut)
        cause = "its reader was ended at the time limit of " + std::to_string(imageTimeBudgetMilliseconds / 1000) +
                " s the images of a run are given";
    else if (died && WIFSIGNALED(status))
        cause = "its reader crashed (signal " + std::to_string(WTERMSIG(status)) + ")";
    else if (died)
        cause = "its reader stopped (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
    else
        cause = "its reader answered what no reader of Kestrane's would, and was ended";
    tell(session, cause + "; the report lacks what it had not read");
}

// Sends a request whole, or not at all: a reader that has stopped reading
// fills the socket, and the program then waits no longer than its time.
bool sendRequest(ImageSession& session, std::string_view message) {
    for (;;) {
        const ssize_t sent = ::send(session.socket, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) return static_cast<std::size_t>(sent) == message.size();
        if (errno == EINTR) continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || !waitFor(session.socket, POLLOUT)) return false;
    }
}

// Waits for the child's answer to the request numbered `sequence` (0: its
// first message), until the run's time for images is up. A message too
// short to hold a reply, longer than any may be, or answering another
// request is the child gone wrong.
bool receive(ImageSession& session, std::uint64_t sequence, std::size_t& length) {
    for (;;) {
        // Waited for first: an answer is hardly ever there as the request
        // leaves, and a receive tried before would fail once a request.
        if (!waitFor(session.socket, POLLIN)) return false;
        const ssize_t n =
            ::recv(session.socket, session.buffer.get(), imageMessageLimit, MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n < static_cast<ssize_t>(sizeof(ImageReply)) || static_cast<std::size_t>(n) > imageMessageLimit)
            return false;
        ImageReply reply;
        std::memcpy(&reply, session.buffer.get(), sizeof reply);
        if (reply.sequence != sequence) return false;
        length = static_cast<std::size_t>(n);
        return true;
    }
}

// The message of a request, numbered the next of the session's.
std::string requestMessage(ImageSession& session, ImageOperation operation, std::uint32_t id, std::uint64_t offset,
                           std::uint32_t length, std::string_view name) {
    const ImageRequest request{operation, id, ++session.sequence, offset, length,
                               static_cast<std::uint32_t>(name.size())};
    std::string message(sizeof request, '\0');
    std::memcpy(message.data(), &request, sizeof request);
    message.append(name);
    return message;
}

// One request and its answer; false, and the child ended, when it does
// not answer in time or answers what no child of ours would.
bool ask(ImageSession& session, ImageOperation operation, std::uint32_t id, std::uint64_t offset,
         std::uint32_t length, std::string_view name, ImageReply& reply, std::string* payload = nullptr) {
    if (!session.usable) return false;
    if (name.size() > imageNameLimit) return false;
    const std::string message = requestMessage(session, operation, id, offset, length, name);
    std::size_t received = 0;
    // A reader that answers at once is never waited for: the time is
    // looked at here too.
    if (millisecondsLeft() == 0 || !sendRequest(session, message) || !receive(session, session.sequence, received)) {
        lose(session);
        return false;
    }
    std::memcpy(&reply, session.buffer.get(), sizeof reply);
    if (payload != nullptr)
        payload->assign(reinterpret_cast<const char*>(session.buffer.get()) + sizeof reply, received - sizeof reply);
    return true;
}

OpenResult openResultOf(ImageStatus status) {
    switch (status) {
    case ImageStatus::done:
        return OpenResult::opened;
    case ImageStatus::missing:
        return OpenResult::missing;
    default:
        return OpenResult::failed;
    }
}

extern const SourceMethods imageMethods;

// A volume's number as the top names it (imageserver.cc's rule): decimal
// digits, no sign, no leading zero.
std::optional<std::uint32_t> volumeNumberIn(std::string_view name) {
    if (name.empty() || name.size() > 5 || name[0] == '0') return std::nullopt;
    std::uint32_t number = 0;
    for (const char digit : name) {
        if (digit < '0' || digit > '9') return std::nullopt;
        number = number * 10 + static_cast<std::uint32_t>(digit - '0');
    }
    return number;
}

bool isWim(const ImageFindings& findings) { return findings.detail == 1; }

// "partition 3", or "image 3" of a WIM.
std::string volumeName(const ImageFindings& findings, std::uint32_t number) {
    return (isWim(findings) ? "image " : "partition ") + std::to_string(number);
}

// What an unreadable volume is, for a line: its form's words, after its
// number when the image has more than one volume.
std::string unreadableCause(const ImageFindings& findings, const ImageVolumeForm& volume) {
    const char* form = formDescription(volume.form);
    const std::string what = form != nullptr ? form : "not an NTFS volume Kestrane can read";
    return findings.volumes > 1 && volume.volume != 0 ? volumeName(findings, volume.volume) + " is " + what : what;
}

// What a lookup at the top of the image, of `name`, tells the user, now
// that it has come back `result` from volume `volume`: why a volume named
// by number could not be entered, which volume stands for the image's
// Windows directory when several could, or that none holds Windows.
void tellOfTop(const ImageSession& session, std::string_view name, OpenResult result, std::uint32_t volume) {
    const ImageFindings& found = session.findings;
    if (name == "." || name == "..") return;
    if (const std::optional<std::uint32_t> number = volumeNumberIn(name)) {
        if (result == OpenResult::opened) return;
        const auto unreadable = std::find_if(found.unreadable.begin(), found.unreadable.end(),
                                             [&](const ImageVolumeForm& each) { return each.volume == *number; });
        tell(session, unreadable != found.unreadable.end()
                          ? unreadableCause(found, *unreadable)
                          : "it has no " + volumeName(found, *number));
        return;
    }
    if (result == OpenResult::opened && found.windowsVolumes > 1 &&
        (volume == found.windowsVolume || volume == found.otherWindowsVolume)) {
        const std::uint32_t other = volume == found.windowsVolume ? found.otherWindowsVolume : found.windowsVolume;
        tell(session, "reporting " + volumeName(found, volume) + ", \"\\Windows\", of the " +
                          std::to_string(found.windowsVolumes) + " that hold Windows; name another as " +
                          escapedForLine(session.shownName) + "/" + std::to_string(other) + "/Windows");
    } else if (result == OpenResult::missing && found.windowsVolumes == 0) {
        tell(session, isWim(found) ? "no image of the WIM holds \\Windows: it holds no Windows installation"
                                   : "no volume holds \\Windows\\System32: it holds no Windows installation");
    }
}

ImageDirectory& directoryOf(const DirectoryHandle& handle) { return *static_cast<ImageDirectory*>(handle.state); }

// The listing in the child's replies, a part at a time; with a `prefix`,
// only the entries that begin with it but for case, and perhaps others.
// It fails past the bounds on what a listing may hold; a reply that cannot
// be read, or a part of a listing not ended that holds no entry or does
// not advance, is the child gone wrong, and ends it.
bool listImageBeginning(const DirectoryHandle& directory, std::string_view prefix, EntryVisitor visit,
                        void* context) {
    ImageDirectory& held = directoryOf(directory);
    ImageSession& session = *held.session;
    std::uint64_t next = 0;
    std::size_t entries = 0, bytes = 0;
    std::string payload;
    for (;;) {
        ImageReply reply{};
        if (!ask(session, ImageOperation::list, held.id, next, 0, prefix, reply, &payload) ||
            reply.status != ImageStatus::done)
            return false;
        for (std::size_t at = 0; at < payload.size();) {
            std::size_t length = 0;
            if (payload.size() - at >= 3)
                length = static_cast<unsigned char>(payload[at + 1]) |
                         std::size_t{static_cast<unsigned char>(payload[at + 2])} << 8;
            if (payload.size() - at < 3 || payload.size() - at - 3 < length || length > imageNameLimit) {
                lose(session);
                return false;
            }
            if (++entries > listingEntryLimit || (bytes += length) > listingByteLimit) return false;
            const EntryKind kind = payload[at] == 'd' ? EntryKind::directory : EntryKind::file;
            if (!visit(context, std::string_view(payload).substr(at + 3, length), kind)) return true;
            at += 3 + length;
        }
        if (reply.ended != 0) return true;
        if (payload.empty() || reply.size <= next) {
            lose(session);
            return false;
        }
        next = reply.size;
    }
}

bool listImage(const DirectoryHandle& directory, EntryVisitor visit, void* context) {
    return listImageBeginning(directory, {}, visit, context);
}

OpenResult openImageDirectory(const DirectoryHandle& parent, std::string_view name, DirectoryHandle& child) {
    ImageDirectory& held = directoryOf(parent);
    if (name == ".." && held.id == imageTopId) {
        // Out of the image, into the directory that holds it.
        const DirectoryHandle& host = held.session->hostParent;
        return host.methods == nullptr ? OpenResult::failed : host.methods->openDirectory(host, ".", child);
    }
    if (name == ".") {
        // The same directory: a handle of its own on the reader's id, asked of no one.
        if (held.id != imageTopId && !held.session->usable) return OpenResult::failed;
        child = DirectoryHandle{&imageMethods, -1, new ImageDirectory(held)};
        return OpenResult::opened;
    }
    ImageReply reply{};
    if (!ask(*held.session, ImageOperation::openDirectory, held.id, 0, 0, name, reply)) return OpenResult::failed;
    const OpenResult result = openResultOf(reply.status);
    if (held.id == imageTopId) tellOfTop(*held.session, name, result, reply.volume);
    if (result == OpenResult::opened)
        child = DirectoryHandle{&imageMethods, -1,
                                new ImageDirectory{held.session, reply.id, reply.volume, reply.key,
                                                   std::make_shared<ReaderDirectory>(held.session, reply.id)}};
    return result;
}

FileStamp stampIn(const ImageSession& session, std::uint32_t volume, std::uint64_t key, std::uint64_t size) {
    FileStamp stamp;
    stamp.device = session.device | volume;
    stamp.inode = key;
    stamp.size = size;
    stamp.changedSeconds = session.file.changedSeconds;
    stamp.changedNanoseconds = session.file.changedNanoseconds;
    return stamp;
}

// A close is sent and not waited for: the reader answers none. One it
// answers all the same is read in place of the next request's reply, and
// its sequence number ends the reader there.
void closeImageId(ImageSession& session, std::uint32_t id) noexcept {
    if (id == imageTopId || !session.usable) return;
    const ImageRequest request{ImageOperation::close, id, ++session.sequence, 0, 0, 0};
    char message[sizeof request];
    std::memcpy(message, &request, sizeof request);
    if (millisecondsLeft() != 0 && sendRequest(session, std::string_view(message, sizeof message))) return;
    try {
        lose(session);
    } catch (...) {
        session.end();  // untold: no memory left to say why
    }
}

OpenResult openImageFile(const DirectoryHandle& parent, std::string_view name, const FileStamp* known,
                         FileHandle& file) {
    ImageDirectory& held = directoryOf(parent);
    ImageReply reply{};
    // Asked for even where the file may be the one `known` describes: which
    // it is, only the reply tells.
    std::string head;
    if (!ask(*held.session, ImageOperation::openFile, held.id, 0, fileHeadBytes, name, reply, &head))
        return OpenResult::failed;
    const OpenResult result = openResultOf(reply.status);
    if (held.id == imageTopId) tellOfTop(*held.session, name, result, reply.volume);
    if (result != OpenResult::opened) return result;
    if (head.size() > fileHeadBytes || head.size() > reply.size) {
        lose(*held.session);
        return OpenResult::failed;
    }
    const FileStamp stamp = stampIn(*held.session, reply.volume, reply.key, reply.size);
    if (known != nullptr && *known == stamp) {
        closeImageId(*held.session, reply.id);
        return OpenResult::unchanged;
    }
    file = FileHandle{&imageMethods, -1, new ImageFile{held.session, reply.id, std::move(head)}, stamp};
    return OpenResult::opened;
}

bool isImageDirectory(const DirectoryHandle& parent, std::string_view name) {
    const ImageDirectory& held = directoryOf(parent);
    ImageReply reply{};
    return ask(*held.session, ImageOperation::isDirectory, held.id, 0, 0, name, reply) &&
           reply.status == ImageStatus::done;
}

bool stampImage(const DirectoryHandle& directory, DirectoryStamp& stamp) {
    const ImageDirectory& held = directoryOf(directory);
    if (!held.session->usable) return false;
    const FileStamp file = stampIn(*held.session, held.volume, held.key, 0);
    stamp = DirectoryStamp{file.device, file.inode, file.changedSeconds, file.changedNanoseconds};
    return true;
}

long long readImageAt(const FileHandle& file, std::uint64_t offset, void* buffer, std::size_t length) {
    const ImageFile& held = *static_cast<const ImageFile*>(file.state);
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    if (!held.session->usable) return -1;
    if (offset < held.head.size()) {
        done = static_cast<std::size_t>(std::min<std::uint64_t>(length, held.head.size() - offset));
        std::memcpy(out, held.head.data() + offset, done);
    }
    // A head that is the whole file leaves nothing past it to ask for.
    if (held.head.size() == file.stamp.size) return static_cast<long long>(done);
    std::string payload;
    while (done < length) {
        const std::size_t asked = std::min(length - done, imagePayloadLimit);
        ImageReply reply{};
        if (!ask(*held.session, ImageOperation::read, held.id, offset + done, static_cast<std::uint32_t>(asked), {},
                 reply, &payload) ||
            reply.status != ImageStatus::done || payload.size() > asked)
            return done > 0 ? static_cast<long long>(done) : -1;
        if (payload.empty()) break;
        std::copy(payload.begin(), payload.end(), out + done);
        done += payload.size();
    }
    return static_cast<long long>(done);
}

void closeImageDirectory(DirectoryHandle& directory) {
    // The reader's id closes with the last handle on it.
    delete static_cast<ImageDirectory*>(directory.state);
}

void closeImageFile(FileHandle& file) {
    auto* held = static_cast<ImageFile*>(file.state);
    closeImageId(*held->session, held->id);
    delete held;
}

const SourceMethods imageMethods = {
    listImage,  openImageDirectory, openImageFile,       isImageDirectory,
    stampImage, readImageAt,        closeImageDirectory, closeImageFile, listImageBeginning,
};

// A device number of its own for each volume of each image, clear of the
// host's, which are small.
std::uint64_t deviceOf(const struct stat& info) {
    std::uint64_t mixed = static_cast<std::uint64_t>(info.st_dev) * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(info.st_ino);
    mixed ^= mixed >> 31;
    mixed *= 0xBF58476D1CE4E5B9ull;
    return (mixed | 0x8000000000000000ull) & ~std::uint64_t{0xFFFF};
}

bool mayHoldImage(const struct stat& info) {
    return (S_ISREG(info.st_mode) && info.st_size >= static_cast<off_t>(smallestImage)) || S_ISBLK(info.st_mode);
}

// The first message's payload, as far as it can be read; a reader that
// sends less says nothing of the image.
ImageFindings findingsIn(std::string_view payload) {
    ImageFindings findings;
    ImageHello hello{};
    if (payload.size() < sizeof hello) return findings;
    std::memcpy(&hello, payload.data(), sizeof hello);
    payload.remove_prefix(sizeof hello);
    if (hello.volumesListed > imageVolumesListedLimit || payload.size() / sizeof(ImageVolumeForm) < hello.volumesListed)
        return findings;
    findings.cause = hello.cause;
    findings.detail = hello.detail;
    findings.volumes = hello.volumes;
    findings.windowsVolumes = hello.windowsVolumes;
    findings.windowsVolume = hello.windowsVolume;
    findings.otherWindowsVolume = hello.otherWindowsVolume;
    findings.unreadable.resize(hello.volumesListed);
    if (hello.volumesListed > 0)
        std::memcpy(findings.unreadable.data(), payload.data(), hello.volumesListed * sizeof(ImageVolumeForm));
    payload.remove_prefix(hello.volumesListed * sizeof(ImageVolumeForm));
    findings.text = sanitisedForLine(payload.substr(0, std::min<std::size_t>(hello.textLength, imageHelloTextLimit)),
                                     readerTextLimit);
    return findings;
}

// What the first message says that a user must hear at once: why the image
// could not be opened, or, when no volume holds Windows, why a volume that
// might have could not be read.
void tellOfHello(const ImageSession& session, bool opened) {
    const ImageFindings& found = session.findings;
    if (!opened) {
        if (found.cause == ImageCause::libraryMissing && found.detail <= static_cast<std::uint32_t>(lastImageLibrary)) {
            const auto library = static_cast<ImageLibrary>(found.detail);
            tell(session, std::string("not read: ") + sonameOf(library) + " is not installed (Debian package " +
                              packageOf(library) + ")");
        } else {
            tell(session, "not read: " + (found.text.empty() ? std::string("its reader could not open it") : found.text));
        }
        return;
    }
    if (found.windowsVolumes != 0) return;
    const auto known = std::find_if(found.unreadable.begin(), found.unreadable.end(), [](const ImageVolumeForm& each) {
        return formDescription(each.form) != nullptr;
    });
    if (known != found.unreadable.end()) tell(session, unreadableCause(found, *known));
    else if (found.unreadable.size() >= found.volumes)
        tell(session, "not a disk image Kestrane reads: it holds no NTFS volume, and no other form Kestrane knows");
}

void awaitHello(ImageSession& session);

// Keeps the program, and the readers it starts from now on, on the
// processor it runs on, until the run's end. The program waits while its
// reader works, and the reader while the program does: on one processor
// each request's wake-up is one there, where on two it crosses between
// them. And a process that has run on one processor alone ends without
// asking the others to forget its page tables: under a hypervisor that
// was about a tenth of a batch's processor time.
void keepToOneProcessor(ImageSessions& sessions) {
    if (sessions.processorsBefore) return;
    const int processor = ::sched_getcpu();
    cpu_set_t before;
    if (processor < 0 || ::sched_getaffinity(0, sizeof before, &before) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<std::size_t>(processor), &one);
    if (::sched_setaffinity(0, sizeof one, &one) == 0) sessions.processorsBefore = before;
}

void restoreProcessors(ImageSessions& sessions) {
    if (sessions.processorsBefore) ::sched_setaffinity(0, sizeof *sessions.processorsBefore, &*sessions.processorsBefore);
    sessions.processorsBefore.reset();
}

// Starts the child that reads the image open at `image`, named `name` in
// the host directory `parent`, and waits for it to say whether it can.
void startReader(ImageSession& session, const DirectoryHandle& parent, std::string_view name, int image) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
    const std::string copy(name);
    const pid_t program = ::getpid();
    keepToOneProcessor(imageSessions());
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pair[0]);
        // The libraries open the image, and any files beside it, by name.
        if (parent.fd != AT_FDCWD && ::fchdir(parent.fd) != 0) ::_exit(1);
        runImageServer(pair[1], image, copy, program);
    }
    ::close(pair[1]);
    if (child < 0) {
        ::close(pair[0]);
        return;
    }
    session.child = child;
    session.socket = pair[0];
    awaitHello(session);
}

// Waits for a reader just started to say whether it opened its image.
void awaitHello(ImageSession& session) {
    session.buffer.reset(new unsigned char[imageMessageLimit]);
    session.usable = true;
    std::size_t length = 0;
    ImageReply hello{};
    if (!receive(session, 0, length)) {
        lose(session);
        return;
    }
    std::memcpy(&hello, session.buffer.get(), sizeof hello);
    session.findings = findingsIn(std::string_view(reinterpret_cast<const char*>(session.buffer.get()) + sizeof hello,
                                                   length - sizeof hello));
    const bool opened = hello.status == ImageStatus::done;
    tellOfHello(session, opened);
    if (!opened) session.end();
}

std::shared_ptr<ImageSession> sessionFor(const DirectoryHandle& parent, std::string_view name,
                                         const struct stat& info) {
    ImageSessions& sessions = imageSessions();
    const FileStamp identity = hostFileStamp(info);
    if (sessions.last && sessions.last->file == identity) return sessions.last;
    if (!sessions.deadline) sessions.deadline = Clock::now() + std::chrono::milliseconds(imageTimeBudgetMilliseconds);
    auto session = std::make_shared<ImageSession>();
    session->file = identity;
    session->device = deviceOf(info);
    session->shownName = shownNameOf(name);
    const std::string copy(name);
    int image;
    do image = ::openat(parent.fd, copy.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    while (image < 0 && errno == EINTR);
    if (image < 0 && errno == EACCES)
        tell(*session, "permission denied: run Kestrane as a user who may read the image, or make a copy it may read");
    else if (image < 0)
        tell(*session, std::string("cannot be opened: ") + std::strerror(errno));
    struct stat opened {};
    if (image >= 0 && ::fstat(image, &opened) == 0 && mayHoldImage(opened) && opened.st_dev == info.st_dev &&
        opened.st_ino == info.st_ino &&
        parent.methods->openDirectory(parent, ".", session->hostParent) == OpenResult::opened)
        startReader(*session, parent, name, image);
    if (image >= 0) ::close(image);
    sessions.last = session;
    return session;
}

// Wipes windir's value where the environment holds it: a reader forked
// from the program would find it there (and in /proc/PID/environ).
void forgetWindir() {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        if (std::strncmp(*entry, "windir=", 7) == 0) ::explicit_bzero(*entry + 7, std::strlen(*entry + 7));
}

// Waits for the fetcher's first note (fetcher.h): whether the image can be
// fetched, and its size.
bool awaitFetcher(ImageSession& session, FetchNote& note) {
    unsigned char bytes[sizeof(FetchNote) + 1];
    for (;;) {
        const ssize_t n = ::recv(session.fetcherNotes, bytes, sizeof bytes, MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(session.fetcherNotes, POLLIN)) return false;
            continue;
        }
        return n > 0 && noteIn(bytes, static_cast<std::size_t>(n), note);
    }
}

// What the fetcher says of a failure since it was ready, if anything: said
// as the run ends, once.
void tellOfFetcher(const ImageSession& session) {
    if (const std::optional<std::string> cause = fetcherCause(session)) tell(session.file, session.shownName, *cause);
}

// How long before the run's time for images the fetcher gives up a request.
constexpr int fetcherMarginMilliseconds = 1500;

// The fetcher of `url`, then the reader over it. `url` is wiped in the
// program once the fetcher holds it, before the reader is started.
void startFetchedReader(ImageSession& session, ImageUrl& url) {
    int fetched[2], notes[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fetched) != 0) return;
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, notes) != 0) {
        ::close(fetched[0]);
        ::close(fetched[1]);
        return;
    }
    const pid_t program = ::getpid();
    // The fetcher ends within the run's time for images, leaving the
    // program time to hear why from it and from the reader: a slow machine
    // (a sanitizer build under load took more than half a second) must not
    // let the program's own limit come first and hide the server's silence.
    const int milliseconds = std::max(0, millisecondsLeft() - fetcherMarginMilliseconds);
    const pid_t fetcher = ::fork();
    if (fetcher == 0) {
        ::close(fetched[0]);
        ::close(notes[0]);
        runFetcher(fetched[1], notes[1], url.fetched, url.port, milliseconds, program);
    }
    wipe(url.fetched);
    ::close(fetched[1]);
    ::close(notes[1]);
    if (fetcher < 0) {
        ::close(fetched[0]);
        ::close(notes[0]);
        return;
    }
    session.fetcher = fetcher;
    session.fetcherNotes = notes[0];
    FetchNote note{};
    if (!awaitFetcher(session, note)) {
        ::close(fetched[0]);
        tell(session, millisecondsLeft() == 0 ? "not read: the server did not answer within the time"
                                              : "not read: its fetcher ended without a word");
        session.end();
        return;
    }
    if (note.cause != FetchCause::ready) {
        ::close(fetched[0]);
        tell(session, "not read: " + noteText(note));
        session.end();
        return;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        ::close(fetched[0]);
        session.end();
        return;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pair[0]);
        forgetWindir();
        runFetchedImageServer(pair[1], fetched[0], note.size, program);
    }
    ::close(pair[1]);
    ::close(fetched[0]);
    if (child < 0) {
        ::close(pair[0]);
        session.end();
        return;
    }
    session.child = child;
    session.socket = pair[0];
    awaitHello(session);
}

// The program's environment keeps the URL, where only its owner may read
// it; a core would write it out. From here on none is written: the
// program's core limit is 0, and it is made not dumpable, which also keeps
// a core from a handler that core_pattern pipes it to (unless the system
// is set, by fs.suid_dumpable=2, to dump such processes for root alone).
// The reader and the fetcher do the same for themselves.
void writeNoCore() {
    rlimit core{};
    if (::getrlimit(RLIMIT_CORE, &core) == 0) {
        core.rlim_cur = 0;
        ::setrlimit(RLIMIT_CORE, &core);
    }
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace

OpenResult enterImageByUrl(std::string& text, DirectoryHandle& top) {
    writeNoCore();
    ImageUrl url;
    try {
        const UrlProblem problem = parseImageUrl(text, url);
        wipe(text);
        ImageSessions& sessions = imageSessions();
        if (!sessions.deadline)
            sessions.deadline = Clock::now() + std::chrono::milliseconds(imageTimeBudgetMilliseconds);
        auto session = std::make_shared<ImageSession>();
        // Its identity, for the one line a run: the host's, as no file is there.
        session->file.device = std::hash<std::string>{}(url.host) | 0x8000000000000000ull;
        session->device = session->file.device & ~std::uint64_t{0xFFFF};
        session->shownName = problem == UrlProblem::none ? urlShownName(url) : "https://";
        sessions.last = session;
        if (problem != UrlProblem::none) {
            tell(*session, std::string("not read: ") + urlProblemText(problem));
            wipe(url.fetched);
            return OpenResult::failed;
        }
        startFetchedReader(*session, url);
        wipe(url.fetched);
        if (!session->usable) return OpenResult::failed;
        top = DirectoryHandle{&imageMethods, -1, new ImageDirectory{session, imageTopId, 0, 0, nullptr}};
        return OpenResult::opened;
    } catch (...) {
        wipe(text);
        wipe(url.fetched);
        return OpenResult::failed;
    }
}

OpenResult enterImage(const DirectoryHandle& parent, std::string_view name, DirectoryHandle& top) {
    try {
        const std::string copy(name);
        struct stat info {};
        if (::fstatat(parent.fd, copy.c_str(), &info, 0) != 0) return OpenResult::failed;
        if (!mayHoldImage(info)) {
            if (S_ISREG(info.st_mode))
                tell(hostFileStamp(info), shownNameOf(name),
                     "a file of " + std::to_string(info.st_size) + " bytes, too small to be a disk image");
            return OpenResult::failed;
        }
        std::shared_ptr<ImageSession> session = sessionFor(parent, name, info);
        if (!session->usable) return OpenResult::failed;
        top = DirectoryHandle{&imageMethods, -1, new ImageDirectory{session, imageTopId, 0, 0, nullptr}};
        return OpenResult::opened;
    } catch (...) {
        return OpenResult::failed;
    }
}

void closeImages() {
    ImageSessions& sessions = imageSessions();
    if (sessions.last) {
        tellOfFetcher(*sessions.last);
        sessions.last->leave();
    }
    sessions.last.reset();
    sessions.deadline.reset();
    sessions.windir.clear();
    sessions.told.clear();
    reapLeftReaders();
    restoreProcessors(sessions);
}

void nameImagesAfter(std::string_view windir) {
    try {
        if (namesImageByUrl(windir)) windir = {};  // a URL is its own name (urlShownName)
        imageSessions().windir = windir;
    } catch (...) {
        imageSessions().windir.clear();
    }
}

}  // namespace winsvc

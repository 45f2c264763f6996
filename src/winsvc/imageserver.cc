#include "imageserver.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <vector>

#include "imageprotocol.h"
#include "imagesandbox.h"
#include "textcodec.h"

namespace winsvc {

using NodeRef = std::shared_ptr<ImageNode>;

// A directory or file the program holds open. A directory inside the image
// may stand for the same path on several volumes: a path given without a
// volume's number resolves on the first volume where it resolves, so each
// step keeps every volume where it still does, first things first.
struct Open {
    bool top = false;
    std::vector<NodeRef> candidates;
    bool parentIsTop = false;
    std::vector<NodeRef> parent;
};

struct ImageOpens {
    std::vector<std::optional<Open>> opens;
};

namespace {

constexpr std::size_t openLimit = 4096;

NodeRef share(ImageTree& tree, ImageNode node) {
    return NodeRef(new ImageNode(std::move(node)), [&tree](ImageNode* held) {
        releaseNode(tree, *held);
        delete held;
    });
}

// A volume's number as the top names it: decimal digits, no sign, no leading zero.
std::optional<unsigned> volumeNumberIn(std::u16string_view name) {
    if (name.empty() || name.size() > 5 || name[0] == u'0') return std::nullopt;
    unsigned number = 0;
    for (const char16_t unit : name) {
        if (unit < u'0' || unit > u'9') return std::nullopt;
        number = number * 10 + static_cast<unsigned>(unit - u'0');
    }
    return number;
}

// The places that a name looked up in the top may lie in: each volume's
// root, in order, then the image's Windows directory, so that the image
// itself stands for its Windows directory and a path inside it for itself.
std::vector<NodeRef> topPlaces(ImageTree& tree) {
    std::vector<NodeRef> places;
    for (const unsigned number : volumeNumbers(tree)) {
        ImageNode root;
        if (volumeRoot(tree, number, root)) places.push_back(share(tree, std::move(root)));
    }
    if (const ImageNode* windows = windowsDirectory(tree)) {
        // A second handle on it, as the tree keeps its own.
        ImageNode copy;
        ImageNode root;
        if (volumeRoot(tree, windows->volume, root)) {
            if (childNode(tree, root, u"Windows", copy) == OpenResult::opened) places.push_back(share(tree, std::move(copy)));
            releaseNode(tree, root);
        }
    }
    return places;
}

// Where `name` resolves from `open`: every place that holds an entry of that
// name, of the kind wanted; `sawOther` when one holds it as the other kind.
std::vector<NodeRef> resolve(ImageTree& tree, const Open& open, std::u16string_view name, bool wantDirectory,
                             bool& sawOther, bool& failed) {
    std::vector<NodeRef> found;
    if (open.top) {
        if (const std::optional<unsigned> number = volumeNumberIn(name)) {
            ImageNode root;
            if (wantDirectory && volumeRoot(tree, *number, root)) found.push_back(share(tree, std::move(root)));
            if (!found.empty()) return found;
        }
    }
    const std::vector<NodeRef> places = open.top ? topPlaces(tree) : open.candidates;
    for (const NodeRef& place : places) {
        ImageNode child;
        const OpenResult result = childNode(tree, *place, name, child);
        if (result == OpenResult::failed) failed = true;
        if (result != OpenResult::opened) continue;
        if (child.directory == wantDirectory) found.push_back(share(tree, std::move(child)));
        else sawOther = true, releaseNode(tree, child);
        // A file is the first one found; it needs no others.
        if (!wantDirectory && !found.empty()) break;
    }
    return found;
}

std::uint32_t store(ImageOpens& opens, Open open) {
    for (std::size_t i = 1; i < opens.opens.size(); ++i) {
        if (!opens.opens[i]) {
            opens.opens[i] = std::move(open);
            return static_cast<std::uint32_t>(i);
        }
    }
    if (opens.opens.size() >= openLimit) return 0;
    if (opens.opens.empty()) opens.opens.emplace_back();  // the top's place
    opens.opens.push_back(std::move(open));
    return static_cast<std::uint32_t>(opens.opens.size() - 1);
}

Open* openOf(ImageOpens& opens, std::uint32_t id) {
    static Open top{true, {}, false, {}};
    if (id == imageTopId) return &top;
    if (id >= opens.opens.size() || !opens.opens[id]) return nullptr;
    return &*opens.opens[id];
}

void describe(const Open& open, ImageReply& reply) {
    if (open.top || open.candidates.empty()) return;
    const ImageNode& first = *open.candidates.front();
    reply.volume = first.volume;
    reply.key = first.key;
    reply.size = first.size;
}

void answerOpen(ImageTree& tree, ImageOpens& opens, const Open& from, std::u16string_view name, bool wantDirectory,
                ImageReply& reply) {
    Open opened;
    if (wantDirectory && name == u".") {
        opened = from;
    } else if (wantDirectory && name == u"..") {
        opened.top = from.parentIsTop;
        opened.candidates = from.parent;
        // Above that, the volume's root climbs to the top.
        opened.parentIsTop = true;
        if (!opened.top && opened.candidates.empty()) opened.top = true;
    } else {
        bool sawOther = false, failed = false;
        opened.candidates = resolve(tree, from, name, wantDirectory, sawOther, failed);
        if (opened.candidates.empty()) {
            reply.status = sawOther || failed ? ImageStatus::failed : ImageStatus::missing;
            return;
        }
        opened.parentIsTop = from.top;
        opened.parent = from.candidates;
    }
    describe(opened, reply);
    const bool isTop = opened.top;
    reply.id = isTop ? imageTopId : store(opens, std::move(opened));
    reply.status = isTop || reply.id != imageTopId ? ImageStatus::done : ImageStatus::failed;
}

void appendEntry(std::string& payload, std::string_view name, bool isDirectory) {
    payload.push_back(isDirectory ? 'd' : '-');
    payload.push_back(static_cast<char>(name.size() & 0xFF));
    payload.push_back(static_cast<char>(name.size() >> 8));
    payload.append(name);
}

void answerList(ImageTree& tree, const Open& open, std::uint64_t first, ImageReply& reply, std::string& payload) {
    std::uint64_t next = first;
    bool ended = true;
    if (open.top) {
        const std::vector<unsigned> numbers = volumeNumbers(tree);
        for (; next < numbers.size(); ++next) appendEntry(payload, std::to_string(numbers[next]), true);
    } else if (open.candidates.empty() || !open.candidates.front()->directory) {
        reply.status = ImageStatus::failed;
        return;
    } else {
        const bool read = listNode(tree, *open.candidates.front(), static_cast<std::size_t>(first),
                                   [&](std::u16string_view name, bool isDirectory) {
                                       const std::string bytes = toBytes(name);
                                       if (bytes.size() > 0xFFFF) return true;
                                       if (payload.size() + 3 + bytes.size() > imagePayloadLimit) {
                                           ended = false;
                                           return false;
                                       }
                                       appendEntry(payload, bytes, isDirectory);
                                       ++next;
                                       return true;
                                   });
        if (!read) {
            payload.clear();
            reply.status = ImageStatus::failed;
            return;
        }
    }
    reply.size = next;
    reply.ended = ended ? 1 : 0;
}

void answerRead(ImageTree& tree, const Open& open, std::uint64_t offset, std::size_t length, ImageReply& reply,
                std::string& payload) {
    if (open.top || open.candidates.empty() || open.candidates.front()->directory) {
        reply.status = ImageStatus::failed;
        return;
    }
    payload.resize(std::min(length, imagePayloadLimit));
    const long long n = readNode(tree, *open.candidates.front(), offset, payload.data(), payload.size());
    if (n < 0) {
        payload.clear();
        reply.status = ImageStatus::failed;
        return;
    }
    payload.resize(static_cast<std::size_t>(n));
}

bool sendAll(int socket, const std::string& message) {
    ssize_t n;
    do n = ::send(socket, message.data(), message.size(), MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(message.size());
}

std::string replyMessage(const ImageReply& reply, const std::string& payload) {
    std::string message(sizeof reply, '\0');
    std::memcpy(message.data(), &reply, sizeof reply);
    return message + payload;
}

// Every descriptor but those kept, and standard input, output and error
// made /dev/null: nothing the child does may reach the report's output.
bool keepOnly(int socket, int image) {
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return false;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fd != null && ::dup2(null, fd) < 0) return false;
    }
    const long most = ::sysconf(_SC_OPEN_MAX);
    const int last = most > 0 && most < 65536 ? static_cast<int>(most) : 65536;
    for (int fd = 3; fd < last; ++fd) {
        if (fd != socket && fd != image) ::close(fd);
    }
    return true;
}

}  // namespace

ImageOpens* beginImageOpens() { return new ImageOpens; }

void endImageOpens(ImageTree&, ImageOpens* opens) { delete opens; }

void answerImageRequest(ImageTree& tree, ImageOpens& opens, const unsigned char* request, std::size_t length,
                        std::string& answer) {
    ImageReply reply{};
    std::string payload;
    ImageRequest asked{};
    if (length < sizeof asked) {
        reply.status = ImageStatus::failed;
        answer = replyMessage(reply, payload);
        return;
    }
    std::memcpy(&asked, request, sizeof asked);
    const std::size_t nameLength = length - sizeof asked;
    Open* open = openOf(opens, asked.id);
    if (open == nullptr || asked.nameLength != nameLength || nameLength > imageNameLimit) {
        reply.status = ImageStatus::failed;
        answer = replyMessage(reply, payload);
        return;
    }
    const std::u16string name =
        fromBytes(std::string_view(reinterpret_cast<const char*>(request + sizeof asked), nameLength));
    reply.status = ImageStatus::done;
    try {
        switch (asked.operation) {
        case ImageOperation::openDirectory:
        case ImageOperation::openFile:
            answerOpen(tree, opens, *open, name, asked.operation == ImageOperation::openDirectory, reply);
            break;
        case ImageOperation::isDirectory: {
            bool sawOther = false, failed = false;
            reply.status = resolve(tree, *open, name, true, sawOther, failed).empty() ? ImageStatus::missing
                                                                                    : ImageStatus::done;
            break;
        }
        case ImageOperation::list:
            answerList(tree, *open, asked.offset, reply, payload);
            break;
        case ImageOperation::read:
            answerRead(tree, *open, asked.offset, asked.length, reply, payload);
            break;
        case ImageOperation::close:
            if (asked.id != imageTopId) opens.opens[asked.id].reset();
            break;
        default:
            reply.status = ImageStatus::failed;
        }
    } catch (...) {
        payload.clear();
        reply.status = ImageStatus::failed;
    }
    answer = replyMessage(reply, payload);
}

namespace {

// A reader that fails on purpose, built only for the tests that show a
// reader's death or silence costs the report nothing but its answers:
// KESTRANE_READER_FAULT is 1 to crash, 2 to hang, at the first read of a
// file; 3 to crash before saying whether it can read the image.
enum class FaultPoint { start, read };

void failOnPurpose([[maybe_unused]] FaultPoint point) {
#ifdef KESTRANE_READER_FAULT
    constexpr int fault = KESTRANE_READER_FAULT;
    if ((point == FaultPoint::read && fault == 1) || (point == FaultPoint::start && fault == 3)) __builtin_trap();
    while (point == FaultPoint::read && fault == 2) {
        const timespec second{1, 0};
        ::nanosleep(&second, nullptr);
    }
#endif
}

}  // namespace

void runImageServer(int socket, int image, const std::string& name) {
    // Ends with the program, whatever it is doing then.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    ImageReply hello{};
    ImageTree tree;
    std::string why;
    if (!keepOnly(socket, image)) ::_exit(1);
    // Opening needs the file system: the image's other files (an E01's
    // segments, a VMDK's extents) and the libraries. Then it is given up.
    const bool opened = openImageTree(image, name, tree, why);
    if (!enterImageSandbox()) ::_exit(1);
    failOnPurpose(FaultPoint::start);
    hello.status = opened ? ImageStatus::done : ImageStatus::failed;
    if (!sendAll(socket, replyMessage(hello, {})) || !opened) ::_exit(0);
    ImageOpens* opens = beginImageOpens();
    std::vector<unsigned char> request(imageMessageLimit);
    std::string answer;
    for (;;) {
        ssize_t n;
        do n = ::recv(socket, request.data(), request.size(), 0);
        while (n < 0 && errno == EINTR);
        if (n <= 0) break;
        ImageRequest asked{};
        std::memcpy(&asked, request.data(), std::min(sizeof asked, static_cast<std::size_t>(n)));
        if (asked.operation == ImageOperation::read) failOnPurpose(FaultPoint::read);
        answerImageRequest(tree, *opens, request.data(), static_cast<std::size_t>(n), answer);
        if (!sendAll(socket, answer)) break;
    }
    ::_exit(0);
}

}  // namespace winsvc

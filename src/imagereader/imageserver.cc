#include "imageserver.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "fetcher.h"
#include "imagefaults.h"
#include "imageprotocol.h"
#include "imagesandbox.h"
#include "imagesignatures.h"
#include "partitiontable.h"
#include "winsvc/textcodec.h"
#include "winsvc/winnames.h"

namespace winsvc {

using NodeRef = std::shared_ptr<ImageNode>;

// A directory or file the program holds open, and the directory it was
// found in (for ".."). The top is the image itself: its volumes by number,
// and any other name as it resolves on the first volume, in order, where
// it does, or failing that in the image's Windows directory; what lies
// below is then on that one volume.
struct Open {
    bool top = false;
    NodeRef node;
    bool parentIsTop = false;
    NodeRef parent;
};

// A directory found before, kept with its node: each path the program looks
// up starts again from the top, and a directory's node keeps the names read
// from its index, which a lookup would otherwise read again.
struct FoundDirectory {
    bool fromTop;
    unsigned volume;
    std::uint64_t key;   // of the directory it was found in
    std::u16string name; // upper-cased
    NodeRef node, parent;
};

struct ImageOpens {
    std::vector<std::optional<Open>> opens;
    std::vector<FoundDirectory> found;  // the most recent last
};

namespace {

constexpr std::size_t openLimit = 4096;
constexpr std::size_t foundLimit = 16;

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

// The entry `name` of the kind wanted in `place`: opened, missing, or
// failed (one of the other kind there, or an unreadable directory).
OpenResult findIn(ImageTree& tree, const ImageNode& place, std::u16string_view name, bool wantDirectory,
                  NodeRef& found) {
    ImageNode child;
    const OpenResult result = childNode(tree, place, name, child);
    if (result != OpenResult::opened) return result;
    if (child.directory != wantDirectory) {
        releaseNode(tree, child);
        return OpenResult::failed;
    }
    found = share(tree, std::move(child));
    return OpenResult::opened;
}

// Where `name` resolves from the top: the first volume whose root holds it,
// else the image's Windows directory, so that the image itself stands for
// that directory. `from` is set to where it was found.
OpenResult resolveAtTop(ImageTree& tree, std::u16string_view name, bool wantDirectory, NodeRef& found,
                        NodeRef& from) {
    if (const std::optional<unsigned> number = volumeNumberIn(name)) {
        ImageNode root;
        if (wantDirectory && volumeRoot(tree, *number, root)) {
            found = share(tree, std::move(root));
            return OpenResult::opened;
        }
    }
    OpenResult result = OpenResult::missing;
    for (const unsigned number : volumeNumbers(tree)) {
        ImageNode root;
        if (!volumeRoot(tree, number, root)) continue;
        NodeRef place = share(tree, std::move(root));
        const OpenResult here = findIn(tree, *place, name, wantDirectory, found);
        if (here == OpenResult::opened) {
            from = place;
            return here;
        }
        if (here == OpenResult::failed) result = here;
    }
    if (const ImageNode* windows = windowsDirectory(tree)) {
        // A handle of its own on it: the tree keeps its own.
        ImageNode root, copy;
        if (volumeRoot(tree, windows->volume, root) && childNode(tree, root, u"Windows", copy) == OpenResult::opened) {
            NodeRef place = share(tree, std::move(copy));
            // System32, found when the Windows directory was, is not looked up again.
            ImageNode system;
            const bool kept = wantDirectory && takeSystemDirectory(tree, name, system);
            if (kept) found = share(tree, std::move(system));
            const OpenResult here = kept ? OpenResult::opened : findIn(tree, *place, name, wantDirectory, found);
            if (here == OpenResult::opened) from = place;
            if (here != OpenResult::missing) result = here;
        }
        releaseNode(tree, root);
    }
    return result;
}

std::uint32_t store(ImageOpens& opens, Open open) {
    for (std::size_t i = 1; i < opens.opens.size(); ++i) {
        if (!opens.opens[i]) {
            opens.opens[i] = std::move(open);
            return static_cast<std::uint32_t>(i);
        }
    }
    if (opens.opens.size() >= openLimit) return imageTopId;
    if (opens.opens.empty()) opens.opens.emplace_back();  // the top's place
    opens.opens.push_back(std::move(open));
    return static_cast<std::uint32_t>(opens.opens.size() - 1);
}

Open* openOf(ImageOpens& opens, std::uint32_t id) {
    static Open top{true, nullptr, false, nullptr};
    if (id == imageTopId) return &top;
    if (id >= opens.opens.size() || !opens.opens[id]) return nullptr;
    return &*opens.opens[id];
}

OpenResult resolve(ImageTree& tree, ImageOpens& opens, const Open& from, std::u16string_view name,
                   bool wantDirectory, Open& opened) {
    if (!from.top && !from.node) return OpenResult::failed;
    const unsigned volume = from.top ? 0 : from.node->volume;
    const std::uint64_t key = from.top ? 0 : from.node->key;
    const std::u16string folded = upcased(name);
    if (wantDirectory) {
        const auto known = std::find_if(opens.found.begin(), opens.found.end(), [&](const FoundDirectory& found) {
            return found.fromTop == from.top && found.volume == volume && found.key == key && found.name == folded;
        });
        if (known != opens.found.end()) {
            opened.node = known->node;
            opened.parent = known->parent;
            opened.parentIsTop = !opened.parent;
            return OpenResult::opened;
        }
    }
    OpenResult result;
    if (from.top) {
        result = resolveAtTop(tree, name, wantDirectory, opened.node, opened.parent);
    } else {
        opened.parent = from.node;
        result = findIn(tree, *from.node, name, wantDirectory, opened.node);
    }
    // A volume's root, named by its number, lies in the top; anything else
    // in the directory it was found in.
    opened.parentIsTop = !opened.parent;
    if (result == OpenResult::opened && wantDirectory) {
        if (opens.found.size() >= foundLimit) opens.found.erase(opens.found.begin());
        opens.found.push_back({from.top, volume, key, folded, opened.node, opened.parent});
    }
    return result;
}

ImageStatus statusOf(OpenResult result) {
    return result == OpenResult::opened    ? ImageStatus::done
           : result == OpenResult::missing ? ImageStatus::missing
                                           : ImageStatus::failed;
}

void answerOpen(ImageTree& tree, ImageOpens& opens, const Open& from, std::u16string_view name, bool wantDirectory,
                ImageReply& reply) {
    Open opened;
    if (wantDirectory && name == u".") {
        opened = from;
    } else if (wantDirectory && name == u"..") {
        // The directory it was found in; above that, the top.
        opened.top = from.parentIsTop || !from.parent;
        opened.node = opened.top ? nullptr : from.parent;
        opened.parentIsTop = true;
    } else {
        const OpenResult result = resolve(tree, opens, from, name, wantDirectory, opened);
        reply.status = statusOf(result);
        if (result != OpenResult::opened) return;
    }
    if (opened.node) {
        reply.volume = opened.node->volume;
        reply.key = opened.node->key;
        reply.size = opened.node->size;
    }
    const bool isTop = opened.top;
    reply.id = isTop ? imageTopId : store(opens, std::move(opened));
    reply.status = isTop || reply.id != imageTopId ? ImageStatus::done : ImageStatus::failed;
}

// The first `length` bytes of the file just opened as `reply.id`, as a read
// of them answers; none where they cannot be read, which a read then says.
void answerHead(ImageTree& tree, ImageOpens& opens, const ImageReply& reply, std::size_t length, std::string& payload) {
    const Open* file = openOf(opens, reply.id);
    if (file == nullptr || file->top || !file->node || file->node->directory) return;
    failOnPurpose(FaultPoint::read);
    payload.resize(std::min(length, imagePayloadLimit));
    const long long n = readNode(tree, *file->node, 0, payload.data(), payload.size());
    payload.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
}

void appendEntry(std::string& payload, std::string_view name, bool isDirectory) {
    payload.push_back(isDirectory ? 'd' : '-');
    payload.push_back(static_cast<char>(name.size() & 0xFF));
    payload.push_back(static_cast<char>(name.size() >> 8));
    payload.append(name);
}

void answerList(ImageTree& tree, const Open& open, std::uint64_t first, std::u16string_view prefix, ImageReply& reply,
                std::string& payload) {
    std::uint64_t next = first;
    bool ended = true;
    if (open.top) {
        const std::vector<unsigned> numbers = volumeNumbers(tree);
        for (; next < numbers.size(); ++next) appendEntry(payload, std::to_string(numbers[next]), true);
    } else if (!open.node || !open.node->directory) {
        reply.status = ImageStatus::failed;
        return;
    } else {
        const bool read = listNode(tree, *open.node, static_cast<std::size_t>(first), prefix,
                                   [&](std::size_t index, std::u16string_view name, bool isDirectory) {
                                       // No NTFS or WIM name comes near the limit; one
                                       // that does could not fit a reply of its own.
                                       const std::string bytes = toBytes(name);
                                       if (bytes.size() > imageNameLimit) return true;
                                       if (payload.size() + 3 + bytes.size() > imagePayloadLimit) {
                                           ended = false;
                                           next = index;
                                           return false;
                                       }
                                       appendEntry(payload, bytes, isDirectory);
                                       next = index + 1;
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
    if (open.top || !open.node || open.node->directory) {
        reply.status = ImageStatus::failed;
        return;
    }
    payload.resize(std::min(length, imagePayloadLimit));
    const long long n = readNode(tree, *open.node, offset, payload.data(), payload.size());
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

// The first of the libraries an image of `kind` needs that is not loaded,
// as loadImageLibraries left them: one not installed. (One another library
// needs may be loaded as its dependency all the same: then the test build's
// hiding of it says so.)
std::optional<ImageLibrary> missingLibrary(ContainerKind kind) {
    for (const ImageLibrary library : librariesFor(kind)) {
        if (libraryHiddenOnPurpose(sonameOf(library))) return library;
        void* loaded = ::dlopen(sonameOf(library), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
        if (loaded == nullptr) return library;
        ::dlclose(loaded);
    }
    return std::nullopt;
}

long long readTreeDisk(void* container, std::uint64_t offset, void* buffer, std::size_t length) {
    return readContainer(*static_cast<Container*>(container), offset, buffer, length);
}

// The form the first bytes of a disk's volume say, `length` bytes at `offset`.
ImageForm formAt(Container& container, std::uint64_t offset, std::uint64_t length) {
    std::vector<unsigned char> head(static_cast<std::size_t>(std::min<std::uint64_t>(length, formProbeBytes)));
    std::size_t got = 0;
    while (got < head.size()) {
        const long long n = readContainer(container, offset + got, head.data() + got, head.size() - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return formOfBytes(head.data(), got);
}

// The volumes of a disk that cannot be read, each with the form its type
// or its first bytes say; or the disk itself (volume 0), when its own first
// bytes say a form: a bare volume's boot sector ends as an MBR does, and
// what the table seems to hold is then no partition at all.
// The disk's own form is looked for only when `wholeToo`: when no volume
// holds Windows.
std::vector<ImageVolumeForm> unreadableVolumes(ImageTree& tree, bool wholeToo) {
    std::vector<ImageVolumeForm> forms;
    if (tree.wimlib != nullptr) return forms;
    const ImageForm whole = wholeToo ? formAt(tree.container, 0, tree.container.size) : ImageForm::unknown;
    if (whole != ImageForm::unknown) return {{0, static_cast<std::uint32_t>(whole)}};
    PartitionTable table;
    if (!readPartitionTable(readTreeDisk, &tree.container, tree.container.size, tree.container.sectorSize, table))
        return forms;
    if (table.scheme == PartitionScheme::none)
        table.partitions.push_back(Partition{1, 0, tree.container.size, 0, {}, false});
    for (const Partition& partition : table.partitions) {
        if (isExtendedPartitionType(partition.mbrType) || forms.size() >= imageVolumesListedLimit) continue;
        ImageNode root;
        if (volumeRoot(tree, partition.number, root)) {
            releaseNode(tree, root);
            continue;
        }
        ImageForm form = formOfPartition(partition);
        if (form == ImageForm::unknown) form = formAt(tree.container, partition.offset, partition.length);
        forms.push_back({partition.number, static_cast<std::uint32_t>(form)});
    }
    return forms;
}

// The first message's payload (imageprotocol.h): what the reader could not
// open, or the volumes it cannot read and those that hold Windows.
std::string helloPayload(ImageTree& tree, bool opened, const std::optional<ImageLibrary>& missing,
                         const std::string& why) {
    ImageHello hello{};
    std::vector<ImageVolumeForm> forms;
    std::string text;
    if (!opened && missing) {
        hello.cause = ImageCause::libraryMissing;
        hello.detail = static_cast<std::uint32_t>(*missing);
    } else if (!opened) {
        hello.cause = ImageCause::notOpened;
        text = why.substr(0, imageHelloTextLimit);
    } else {
        hello.detail = tree.wimlib != nullptr ? 1 : 0;
        const std::vector<unsigned> holding = volumesHoldingWindows(tree);
        hello.volumes = static_cast<std::uint32_t>(volumeNumbers(tree).size());
        hello.windowsVolumes = static_cast<std::uint32_t>(holding.size());
        hello.windowsVolume = holding.empty() ? 0 : holding[0];
        hello.otherWindowsVolume = holding.size() < 2 ? 0 : holding[1];
        forms = unreadableVolumes(tree, holding.empty());
    }
    hello.volumesListed = static_cast<std::uint32_t>(forms.size());
    hello.textLength = static_cast<std::uint32_t>(text.size());
    std::string payload(sizeof hello + forms.size() * sizeof(ImageVolumeForm), '\0');
    std::memcpy(payload.data(), &hello, sizeof hello);
    if (!forms.empty()) std::memcpy(payload.data() + sizeof hello, forms.data(), forms.size() * sizeof(ImageVolumeForm));
    return payload + text;
}

// The forms an image named by URL may take: each read alone, from the one
// file the URL names.
constexpr std::array fetchedKinds = {ContainerKind::raw, ContainerKind::vhd, ContainerKind::vhdx,
                                     ContainerKind::vmdk, ContainerKind::qcow, ContainerKind::vdi};

const char* kindName(ContainerKind kind) {
    switch (kind) {
    case ContainerKind::raw: return "raw disk";
    case ContainerKind::vhd: return "VHD";
    case ContainerKind::vhdx: return "VHDX";
    case ContainerKind::vmdk: return "VMDK";
    case ContainerKind::qcow: return "QCOW2";
    case ContainerKind::ewf: return "E01";
    case ContainerKind::vdi: return "VDI";
    case ContainerKind::wim: return "WIM";
    }
    return "form it does not read";
}

}  // namespace

std::shared_ptr<ImageOpens> newImageOpens() { return std::make_shared<ImageOpens>(); }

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
    reply.sequence = asked.sequence;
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
            answerOpen(tree, opens, *open, name, true, reply);
            break;
        case ImageOperation::openFile:
            answerOpen(tree, opens, *open, name, false, reply);
            if (reply.status == ImageStatus::done && asked.length != 0)
                answerHead(tree, opens, reply, asked.length, payload);
            break;
        case ImageOperation::isDirectory: {
            Open found;
            reply.status = resolve(tree, opens, *open, name, true, found) == OpenResult::opened ? ImageStatus::done
                                                                                         : ImageStatus::missing;
            break;
        }
        case ImageOperation::list:
            answerList(tree, *open, asked.offset, name, reply, payload);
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

// Answers the program's requests until it closes its end.
[[noreturn]] void serveRequests(int socket, ImageTree& tree) {
    ImageOpens opens;
    // Left as allocated: a request touches only the pages it fills.
    const std::unique_ptr<unsigned char[]> received(new unsigned char[imageMessageLimit]);
    unsigned char* const request = received.get();
    std::string answer;
    for (;;) {
        ssize_t n;
        do n = ::recv(socket, request, imageMessageLimit, 0);
        while (n < 0 && errno == EINTR);
        if (n <= 0) break;
        const auto length = static_cast<std::size_t>(n);
        ImageRequest asked{};
        std::memcpy(&asked, request, std::min(sizeof asked, length));
        if (asked.operation == ImageOperation::read) failOnPurpose(FaultPoint::read);
        answerImageRequest(tree, opens, request, length, answer);
        const std::string_view askedName =
            length > sizeof asked ? std::string_view(reinterpret_cast<const char*>(request) + sizeof asked,
                                                     length - sizeof asked)
                                  : std::string_view();
        if (answerOnPurpose(socket, asked, askedName, answer)) continue;
        // The program waits for no answer to a close (imageprotocol.h).
        if (asked.operation == ImageOperation::close) continue;
        if (!sendAll(socket, answer)) break;
    }
    ::_exit(0);
}

// The first message, whether the image opened and what it holds, then, if
// it did, the answers to the program's requests until it closes its end.
[[noreturn]] void answerHelloThenServe(int socket, ImageTree& tree, bool opened,
                                       const std::optional<ImageLibrary>& missing, const std::string& why) {
    ImageReply hello{};
    hello.status = opened ? ImageStatus::done : ImageStatus::failed;
    std::string payload;
    try {
        payload = helloPayload(tree, opened, missing, why);
    } catch (...) {
        payload.clear();
    }
    if (!sendAll(socket, replyMessage(hello, payload)) || !opened) ::_exit(0);
    serveRequests(socket, tree);
}

}  // namespace

void runImageServer(int socket, int image, const std::string& name, pid_t program) {
    beginProgramChild(socket, image, program);
    ImageTree tree;
    std::string why;
    // Opening needs the libraries, loaded first, and the image's files:
    // read with no other right, and then not even that.
    const ContainerKind kind = imageKind(image);
    loadImageLibraries(kind);
    const std::optional<ImageLibrary> missing = missingLibrary(kind);
    std::vector<NamedFile> named;
    const bool checked = findNamedFiles(kind, image, name, named, why);
    std::vector<int> grants(named.size());
    std::transform(named.begin(), named.end(), grants.begin(), [](const NamedFile& file) { return file.fd; });
    if (!enterOpeningSandbox(image, grants)) ::_exit(1);
    probeSandbox(SandboxStep::opening, socket, image, name.c_str(), program);
    const bool opened = checked && openImageTree(image, named, kind, tree, why);
    if (!enterImageSandbox()) ::_exit(1);
    probeSandbox(SandboxStep::open, socket, image, name.c_str(), program);
    failOnPurpose(FaultPoint::start);
    answerHelloThenServe(socket, tree, opened, missing, why);
}

void runFetchedImageServer(int socket, int fetcher, std::uint64_t size, pid_t program) {
    beginProgramChild(socket, fetcher, program);
    ImageTree tree;
    std::string why;
    // The form is known only from the image's bytes, read in the sandbox:
    // the libraries of every form read over HTTPS are loaded before it.
    std::array<std::optional<ImageLibrary>, fetchedKinds.size()> missingOf;
    for (std::size_t i = 0; i < fetchedKinds.size(); ++i) {
        loadImageLibraries(fetchedKinds[i]);
        missingOf[i] = missingLibrary(fetchedKinds[i]);
    }
    if (!enterImageSandbox()) ::_exit(1);
    FetcherLink link{fetcher, size, 0};
    const ContainerKind kind = detectContainerIn(readThroughFetcher, &link, size);
    const auto fetched = std::find(fetchedKinds.begin(), fetchedKinds.end(), kind);
    std::optional<ImageLibrary> missing;
    bool opened = false;
    if (fetched == fetchedKinds.end()) {
        why = "over HTTPS Kestrane reads raw disks and volumes, VHD, VHDX, VMDK, QCOW2 and VDI images; this is " +
              std::string(kind == ContainerKind::ewf ? "an " : "a ") + kindName(kind);
    } else {
        missing = missingOf[static_cast<std::size_t>(fetched - fetchedKinds.begin())];
        opened = !missing && openImageTreeOver(kind, readThroughFetcher, &link, size, tree, why, readAheadThroughFetcher);
    }
    answerHelloThenServe(socket, tree, opened, missing, why);
}

}  // namespace winsvc

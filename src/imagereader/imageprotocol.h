// What the program and its image reader (imageserver.h) say to each other,
// one message each way per request (but a close, which is not answered)
// over a local SOCK_SEQPACKET socket. Both
// ends are the same program, so the records travel as they lie in memory.
// The reader is not trusted to keep to this: a reply that is not whole, is
// longer than a message may be, or answers another request than the one
// just sent ends the reader (imagefs.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace winsvc {

enum class ImageOperation : std::uint32_t {
    openDirectory = 1,  // `name` in directory `id`: a new directory's id
    openFile,           // `name` in directory `id`: a new file's id and size, and its first bytes, as many
                        // as a read at 0 of `length` gives (none for 0), so that its headers need no read
    list,               // the entries of directory `id` from the `offset`th on, as many as fit; with a
                        // `name`, those beginning with it without regard to case, and perhaps others
    isDirectory,        // whether `name` in directory `id` is one
    read,               // up to `length` bytes of file `id` at `offset`
    close,              // directory or file `id`, which is not used again; no reply: the next
                        // reply answers the next request, and one to a close ends the reader
};

// The top of an image: its volumes by number, and the paths that resolve on them.
constexpr std::uint32_t imageTopId = 0;

// Both records are laid out without padding, so that every byte sent is one set.
struct ImageRequest {
    ImageOperation operation;
    std::uint32_t id;
    std::uint64_t sequence;  // counts the requests from 1; the reply carries it back
    std::uint64_t offset;
    std::uint32_t length;
    std::uint32_t nameLength;  // the name's bytes follow
};

// As OpenResult: opened (or done, or yes), missing (or no), failed.
enum class ImageStatus : std::uint32_t { done = 0, missing = 1, failed = 2 };

// The first message the reader sends, before any request, says whether it
// opened the image, and what it found that it cannot read; its sequence is 0.
struct ImageReply {
    ImageStatus status;
    std::uint32_t id;
    std::uint64_t sequence;  // the request's
    std::uint64_t key;       // what tells the directory or file from others of its volume
    std::uint64_t size;      // a file's length; for a listing, the `offset` that asks for the rest
    std::uint32_t volume;    // the volume it lies on; 0 for the top
    std::uint32_t ended;     // a listing: whether it reached the last entry
};
// The first message's payload: an ImageHello, the volumes it lists
// (ImageHello::volumesListed of ImageVolumeForm), and then its text, the
// rest of the message. The program reads none of it past what the message
// holds, and prints the text only sanitised (one line, printable UTF-8).
enum class ImageCause : std::uint32_t {
    none = 0,        // opened: the volumes listed say what could not be read
    notOpened,       // the text says why (a broken chain, a missing segment, a name that is a link...)
    libraryMissing,  // `detail` is the ImageLibrary (imagecontainer.h) that is not installed
};

struct ImageHello {
    ImageCause cause;
    std::uint32_t detail;          // libraryMissing: the library; opened: 1 for a WIM, whose volumes are its images
    std::uint32_t volumes;         // how many the image has
    std::uint32_t windowsVolumes;  // how many of them hold \Windows\System32 (a WIM's images: \Windows)
    std::uint32_t windowsVolume;   // the first that does, which the top's Windows directory is; 0 for none
    std::uint32_t otherWindowsVolume;  // the next that does; 0 for none
    std::uint32_t volumesListed;   // at most imageVolumesListedLimit
    std::uint32_t textLength;      // the text's bytes, after the volumes
};

// A volume that could not be read, and the form its signature or type says
// (imagesignatures.h); volume 0 is the image itself, when no volume holds
// Windows and its own first bytes say a form.
struct ImageVolumeForm {
    std::uint32_t volume;
    std::uint32_t form;
};

constexpr std::uint32_t imageVolumesListedLimit = 128;
constexpr std::size_t imageHelloTextLimit = 512;

// A listing's payload: for each entry a kind byte ('d' or '-'), the name's
// length in two bytes, and its bytes, at most imageNameLimit of them, so
// that every reply of a listing not ended holds at least one entry; a
// read's, and an opened file's: the bytes read.

static_assert(sizeof(ImageRequest) == 32 && sizeof(ImageReply) == 40);
static_assert(sizeof(ImageHello) == 32 && sizeof(ImageVolumeForm) == 8);

constexpr std::size_t imageMessageLimit = std::size_t{64} * 1024;
constexpr std::size_t imagePayloadLimit = imageMessageLimit - sizeof(ImageReply);
constexpr std::size_t imageNameLimit = 4096;

}  // namespace winsvc

// The volumes of an image and the files on them, as the image reader's
// child process sees them (imageserver.h): the partitions of a disk
// (partitiontable.h), each read as NTFS by libntfs-3g (imagentfs.h), or the images of a WIM
// or ESD, read by wimlib. Names are UTF-16, as the volume holds them.
//
// Every byte comes from the image, which is untrusted: the libraries parse
// it, in a process that has given up every right it does not need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "winsvc/dirsource.h"
#include "imagecontainer.h"
#include "imagesandbox.h"

namespace winsvc {

// A file or directory on one of the image's volumes.
struct ImageNode {
    unsigned volume = 0;      // its volume's number, from 1
    void* entry = nullptr;    // NTFS: the file as imagentfs.cc holds it, released with releaseNode
    std::string path;         // WIM: its path in the image, "/" for the root
    std::uint64_t key = 0;    // what tells it from the other files of its volume
    bool directory = false;
    std::uint64_t size = 0;   // a file's length in bytes
};

struct NtfsLibrary;
struct WimLibrary;

struct ImageVolume {
    unsigned number = 0;
    std::uint64_t offset = 0, length = 0;  // on the disk
    enum class State : unsigned char { untried, open, unreadable } state = State::untried;
    void* volume = nullptr;  // libntfs-3g's volume, mounted
    void* io = nullptr;      // the device it reads through, which unmounting frees
    struct Range {
        Container* container;
        std::uint64_t offset, length, position;
    } range{};
};

struct ImageTree {
    Container container;
    const NtfsLibrary* ntfs = nullptr;
    const WimLibrary* wimlib = nullptr;
    void* wim = nullptr;  // wimlib's WIMStruct
    // WIM: the one memory file a file read is unpacked into, made while the
    // image is opened, and the file it holds (volume and path), if any.
    int scratch = -1;
    unsigned scratchVolume = 0;
    std::string scratchPath;
    bool scratchHeld = false;
    std::vector<ImageVolume> volumes;
    // WIM: the names in each image's root, listed when one is first looked
    // up there (wimlib unpacks an image's tree afresh each time it turns to
    // that image from another, so names missing from every root are told
    // without turning to it); `complete` unless the root held too many.
    struct WimRootNames {
        unsigned volume = 0;
        bool complete = false;
        std::vector<std::u16string> names;
    };
    std::vector<WimRootNames> wimRoots;
    bool windowsSought = false, windowsFound = false;
    ImageNode windows;  // see windowsDirectory
    // NTFS: \Windows\system32, as windowsDirectory found it there, until
    // the lookup of it is answered with it (takeSystemDirectory).
    bool systemKept = false;
    ImageNode system;
};

// What the image in `fd` is, by its signature.
ContainerKind imageKind(int fd);

// Loads the libraries that an image of that kind is read with, and those
// they need, so that opening it reads no file but the image's own.
void loadImageLibraries(ContainerKind kind);

// Opens the image in `fd`, of that kind, with the files it names beside it
// (findNamedFiles): everything that must open a file or make one in
// memory. Reading its volumes may then happen without that right. False,
// with `why`, when it is no image this can read.
bool openImageTree(int fd, const std::vector<NamedFile>& named, ContainerKind kind, ImageTree& tree,
                   std::string& why);

// Opens the image of `kind`, `size` bytes long, that `read` gives from
// `context` (a fetcher's, fetcher.h), which must outlive the tree: a raw
// disk or volume, or a container alone (openContainerOver). False, with
// `why`, as above.
bool openImageTreeOver(ContainerKind kind, ByteReader read, void* context, std::uint64_t size, ImageTree& tree,
                       std::string& why, ReadAhead ahead = nullptr);

// Releases all that openImageTree holds. (The reader leaves that to its exit.)
void closeImageTree(ImageTree& tree);

// The root directory of volume `number`; false when there is no such volume
// or it cannot be read.
bool volumeRoot(ImageTree& tree, unsigned number, ImageNode& root);

// The numbers of the image's volumes, in order (whether or not each reads).
std::vector<unsigned> volumeNumbers(ImageTree& tree);

// The entry of `directory` named `name`: the one spelled so, or else one
// equal to it without regard to case.
OpenResult childNode(ImageTree& tree, const ImageNode& directory, std::u16string_view name, ImageNode& child);

// Calls visit(index, name, isDirectory) for each entry of `directory` from
// the `first`th on, until it returns false; false when the directory cannot
// be read. With a `prefix`, it may leave out the entries whose names do not
// begin with it without regard to case: an NTFS directory's names are read
// from its index once and kept with its node, and those few are picked out
// of them. The index given is where a later call takes up from.
template <class Visit>
bool listNode(ImageTree& tree, const ImageNode& directory, std::size_t first, std::u16string_view prefix,
              Visit visit);

// Up to `length` bytes of the file at `offset`: the count, 0 at its end, -1 on error.
long long readNode(ImageTree& tree, ImageNode& file, std::uint64_t offset, void* buffer, std::size_t length);

void releaseNode(ImageTree& tree, ImageNode& node);

// \Windows of the first volume, in order, that holds \Windows\System32; for a
// WIM, of the first image that holds \Windows. Null when none does.
const ImageNode* windowsDirectory(ImageTree& tree);

// The name the report looks the system directory up by ("%windir%\system32"),
// and windowsDirectory by it too, so that what it found answers that lookup.
constexpr std::u16string_view systemDirectoryName = u"system32";

// The Windows directory's systemDirectoryName as windowsDirectory found it,
// into `system`, the caller's to release, for a lookup of `name` in the
// Windows directory: a name spelled otherwise may be another entry (one
// spelled so wins over one equal but for case). Once only; false when it
// was not kept, or has been taken.
bool takeSystemDirectory(ImageTree& tree, std::u16string_view name, ImageNode& system);

// The volumes, in order, that windowsDirectory could choose: those that
// hold \Windows\System32 (a WIM's images that hold \Windows), the first
// being its choice. More than one make the choice worth telling a user.
std::vector<unsigned> volumesHoldingWindows(ImageTree& tree);

// The most a file in a WIM may hold to be read: it is unpacked whole into
// memory (wimlib unpacks a file only whole), and no memory file of the
// reader may grow past the size its sandbox allows any file.
constexpr std::uint64_t wimFileLimit = readerFileSizeLimit;

// --- The template's plumbing ----------------------------------------------

using NodeVisitor = bool (*)(void* context, std::size_t index, std::u16string_view name, bool isDirectory);
bool visitNodeEntries(ImageTree& tree, const ImageNode& directory, std::size_t first, std::u16string_view prefix,
                      NodeVisitor visit, void* context);

template <class Visit>
bool listNode(ImageTree& tree, const ImageNode& directory, std::size_t first, std::u16string_view prefix,
              Visit visit) {
    return visitNodeEntries(tree, directory, first, prefix,
                            [](void* context, std::size_t index, std::u16string_view name, bool isDirectory) {
                                return (*static_cast<Visit*>(context))(index, name, isDirectory);
                            },
                            &visit);
}

}  // namespace winsvc

// NTFS volumes of a disk, read by libntfs-3g as a library: the volume is
// mounted read-only over a device of our own, whose reads go to the disk's
// block cache (imagecontainer.h), so that mounting opens no file. A
// directory is listed from its index alone, in one walk kept with its node;
// a file's data is read through the library, which unpacks LZNT1 and reads
// sparse runs as zeros; a file that Windows' overlay filter compressed is
// unpacked by wimlib's decompressors (imagewof.h).
//
// libntfs-3g and wimlib are loaded with dlopen, in the reader only, before
// its sandbox closes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "imagetree.h"

namespace winsvc {

// The functions used of libntfs-3g and of wimlib's decompressors.
struct NtfsLibrary;

struct NtfsLibraryDeleter {
    void operator()(const NtfsLibrary* library) const;
};
using NtfsLibraryHandle = std::unique_ptr<NtfsLibrary, NtfsLibraryDeleter>;

// Both libraries, loaded; null, with `why`, when one is missing.
NtfsLibraryHandle loadNtfsLibrary(std::string& why);

// Mounts the NTFS volume of `volume.range` read-only; false when it holds
// none the library reads.
bool mountNtfsVolume(const NtfsLibrary& ntfs, ImageVolume& volume);
void unmountNtfsVolume(const NtfsLibrary& ntfs, ImageVolume& volume);

bool ntfsRootNode(const NtfsLibrary& ntfs, const ImageVolume& volume, ImageNode& root);

// As childNode (imagetree.h): the name spelled so, else one equal to it
// without regard to case; a short (8.3) name is no entry of its own.
OpenResult ntfsChildNode(const NtfsLibrary& ntfs, const ImageNode& directory, std::u16string_view name,
                         ImageNode& child);

// As listNode: every name of the index but the short ones and those of
// the volume's own files, each hard link's names each once.
bool ntfsListNode(const NtfsLibrary& ntfs, const ImageNode& directory, std::size_t first,
                  std::u16string_view prefix, NodeVisitor visit, void* context);

long long ntfsReadNode(const NtfsLibrary& ntfs, const ImageNode& file, std::uint64_t offset, void* buffer,
                       std::size_t length);

void ntfsReleaseNode(const NtfsLibrary& ntfs, ImageNode& node);

}  // namespace winsvc

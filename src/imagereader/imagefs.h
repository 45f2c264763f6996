// Images as a source of directories (dirsource.h): a host file or block
// device that holds a disk image (raw, VHD, VHDX, VMDK, QCOW2, E01) or a
// WIM is entered like a directory. Its top lists its volumes by number (a
// disk's partitions as its table numbers them, a WIM's images by index); a
// name that is not a number resolves on the first volume where it
// resolves, and on the image's Windows directory after them, so that the
// image itself stands for that directory. The image is opened for reading
// only, and parsed by a child process that holds no rights it does not
// need (imageserver.h); a child that dies, does not answer in time, or
// answers what no reader of ours would, costs only the operations that
// needed it. A listing of a directory in an image fails past 65536 entries
// or 4 MiB of names, which no Windows directory the report reads comes
// near.
#pragma once

#include <string>
#include <string_view>

#include "winsvc/dirsource.h"

namespace winsvc {

// Enters the image held by the entry `name` of the host directory `parent`:
// opened with its top in `top`, or failed when it holds no image that can
// be read, or is neither a regular file nor a block device.
OpenResult enterImage(const DirectoryHandle& parent, std::string_view name, DirectoryHandle& top);

// Enters the image that `url` names (httpsurl.h), windir as the run was
// given it: fetched by a process of its own (fetcher.h), read by the
// reader, with its top in `top`. `url` is wiped, whatever comes of it.
// Failed, with a line on standard error naming the host, when the URL is
// refused or the image cannot be read.
OpenResult enterImageByUrl(std::string& url, DirectoryHandle& top);

// Ends the image reader, and forgets the image; the handles still open on
// it fail from then on. A run calls it at its start and its end. A reader
// that cannot be reaped at once (asleep in a read that never returns) is
// not waited for.
void closeImages();

// The windir of the run, as it was given, after which images are named in
// the lines on standard error (winsvc/diagnostic.h) that say why one was
// not read, or not read whole; closeImages forgets it. Each image gets one
// line a run at most, written when the program learns the cause: on
// entering it (a form not read, a file missing beside it, a library not
// installed, permission denied, no Windows on any volume), on looking up a
// volume that cannot be read, or when its reader dies or is ended at the
// time limit. A run that reads the image as asked writes none.
void nameImagesAfter(std::string_view windir);

// The time a run's images may take from the first one it enters, in
// milliseconds; after it, their readers are ended, and what they have not
// answered fails. It leaves the run time to write its report within its
// 10 s, whatever a reader does.
constexpr int imageTimeBudgetMilliseconds = 8000;

}  // namespace winsvc

// What the image reader's child process gives up, in two steps.
//
// Before a library opens the image (and reads its headers and tables), the
// child drops every capability and keeps only the calls that read and
// write descriptors it holds, manage its own memory and end it, and opening
// files for reading: with seccomp-bpf it can write, make, lock or lease no
// file, reach no network, start no program, signal no process and read no
// other process's limits; with Landlock, where the kernel has it, the only
// files it can open are the image and, for a form kept in several files
// (an E01's segments, a VMDK's extents, a split WIM's parts, a snapshot
// chain's parents), the very files it names, no directory; and from Landlock ABI 6 on it can signal no process outside
// its own and reach no abstract local socket. Once the image is open,
// opening any file, making a memory file and stating any path are refused
// too. Any refused call fails with EPERM. No new privileges can be gained,
// no core is dumped, and its memory, file sizes, descriptors and processor
// time are limited.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <span>

namespace winsvc {

// The most a file the reader writes may hold, a memory file it unpacks a
// file of the image into among them: a write or a truncation past it fails
// with EFBIG.
constexpr std::uint64_t readerFileSizeLimit = std::uint64_t{64} * 1024 * 1024;

// The descriptors a reader of an image of one file may hold (it uses at
// most eight); a form kept in several files may hold one more for each
// file it names, the libraries keeping every segment or extent open.
constexpr rlim_t readerDescriptorLimit = 16;

// Its processor time in seconds, and its address space (left unlimited
// under the sanitizers, which reserve terabytes of it).
constexpr rlim_t readerProcessorSeconds = 10;
constexpr rlim_t readerAddressSpaceLimit = rlim_t{2} * 1024 * 1024 * 1024;

// The first step, for the image open at `image` and the files open at
// `named` (of any kind of descriptor, O_PATH too): each of them, and no
// other file, may be opened for reading, by any name that reaches it
// (/proc/self/fd/N among them). *filesRestricted, when given, tells
// whether Landlock confines the files that may be opened; without it any
// file may be opened for reading. False when the kernel refuses the
// filter or the capabilities' drop, and then the caller must not go on.
bool enterOpeningSandbox(int image, std::span<const int> named, bool* filesRestricted = nullptr);

// The second, for good; false as above.
bool enterImageSandbox();

// The start of a child of the program (the reader, the fetcher): it ends
// with the program, and at once where the program ended before it was
// asked to (another parent then has it); the fault build's fault is
// chosen; every descriptor but `first` and `second`, which become 3 and 4,
// is closed, and standard input, output and error are made /dev/null, so
// that nothing it does may reach the report's output. It ends here where
// any of that fails.
void beginProgramChild(int& first, int& second, pid_t program);

}  // namespace winsvc

namespace winsvc {

// The fetcher's (fetcher.h), once it has made its first request: every
// capability dropped, no file opened or stated, no program started, no
// process signalled; sockets of the internet families only, and with
// Landlock's network rules (ABI 4 on) a TCP connection to `port` alone;
// its descriptors, core and processor time limited. False as above.
bool enterFetcherSandbox(std::uint16_t port);

}  // namespace winsvc

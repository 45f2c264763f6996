// What the image reader's child process gives up, in two steps.
//
// Before a library opens the image (and reads its headers and tables), the
// child keeps only the calls that read and write descriptors it holds,
// manage its own memory and end it, and opening files for reading: with
// seccomp-bpf it can write, make or remove no file, reach no network and
// start no program; with Landlock, where the kernel has it, the only files
// it can open are the image and, for a form kept in several files (an E01's
// segments, a VMDK's extents), the very files it names, no directory. Once the image is open,
// opening any file is refused too. Any refused call fails with EPERM. No
// new privileges can be gained, no core is dumped, and its memory, file
// sizes and processor time are limited.
#pragma once

#include <span>

namespace winsvc {

// The first step, for the image open at `image` and the files open at
// `named` (of any kind of descriptor, O_PATH too): each of them, and no
// other file, may be opened for reading, by any name that reaches it
// (/proc/self/fd/N among them). *filesRestricted, when given, tells
// whether Landlock confines the files that may be opened; without it any
// file may be opened for reading. False when the kernel refuses the
// filter, and then the caller must not go on.
bool enterOpeningSandbox(int image, std::span<const int> named, bool* filesRestricted = nullptr);

// The second, for good; false as above.
bool enterImageSandbox();

}  // namespace winsvc

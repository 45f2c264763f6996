// What the image reader's child process gives up before it reads a byte of
// an image's volumes: with seccomp-bpf it keeps only the calls that read
// and write descriptors it already holds, manage its own memory and end
// it, so it can open no file, reach no network and start no program; any
// other call fails with EPERM. No new privileges can be gained, no core is
// dumped, and its memory, file sizes and processor time are limited.
#pragma once

namespace winsvc {

// Applies all of that to the calling process, for good; false when the
// kernel refuses the filter, and then the caller must not go on.
bool enterImageSandbox();

}  // namespace winsvc

// libFuzzer target: the reader's search for the parent a snapshot chain's
// link names (winsvc::parentName), over arbitrary files: a QCOW2 header and
// its backing file name, a VMDK descriptor or the one a sparse extent
// holds, a VHD footer, dynamic header and parent locators, a VHDX region
// table, metadata table and parent locator. It runs before
// the reader's sandbox, on the bytes of each link in turn.
//
// An input's first byte says which form it is read as (its value modulo
// four: QCOW2, VHD, VMDK, VHDX); the rest is the file, written to a memory file.
// What must hold: no crash or sanitizer report, and a name only when the
// search succeeds, no longer than the most a form keeps.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "imagereader/imagecontainer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static const winsvc::ContainerKind kinds[] = {winsvc::ContainerKind::qcow, winsvc::ContainerKind::vhd,
                                                  winsvc::ContainerKind::vmdk, winsvc::ContainerKind::vhdx};
    const winsvc::ContainerKind kind = kinds[data[0] % 4];
    const int fd = ::memfd_create("link", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    std::size_t written = 0;
    while (written < size - 1) {
        const ssize_t n = ::write(fd, data + 1 + written, size - 1 - written);
        if (n <= 0) std::abort();
        written += static_cast<std::size_t>(n);
    }
    std::string name = "left over", why;
    const bool found = winsvc::parentName(kind, fd, name, why);
    if (!found && (!name.empty() || why.empty())) std::abort();
    if (name.size() > winsvc::vmdkDescriptorLimit) std::abort();
    ::close(fd);
    return 0;
}

#include "kmdf.h"

#include <cstring>
#include <memory>
#include <new>

namespace kestrane {

void printKmdfVersion(const winsvc::WCHAR* path) {
    winsvc::DWORD verHandle = 0;
    unsigned size = 0;
    void* lpBuffer = nullptr;

    const winsvc::DWORD infoSize = winsvc::GetFileVersionInfoSizeW(path, &verHandle);
    if (infoSize == 0) return;
    // Released on every path; a block that cannot be allocated gives no line.
    const std::unique_ptr<unsigned char[]> infoBlock(new (std::nothrow) unsigned char[infoSize]);
    if (!infoBlock) return;

    if (!winsvc::GetFileVersionInfoW(path, verHandle, infoSize, infoBlock.get())) return;
    if (!winsvc::VerQueryValueW(infoBlock.get(), u"\\", &lpBuffer, &size)) return;
    // The root query answers with whatever length the block declares; read the
    // record only when that length covers all of it.
    winsvc::VS_FIXEDFILEINFO fixed;
    if (lpBuffer == nullptr || size < sizeof fixed) return;
    std::memcpy(&fixed, lpBuffer, sizeof fixed);
    if (fixed.dwSignature != winsvc::VS_FFI_SIGNATURE) return;

    winsvc::printFormatted(u"\tWdf01000.sys - version: %d.%d.%d.%d\n",
                           static_cast<int>(fixed.dwFileVersionMS >> 16),
                           static_cast<int>(fixed.dwFileVersionMS & 0xFFFF),
                           static_cast<int>(fixed.dwFileVersionLS >> 16),
                           static_cast<int>(fixed.dwFileVersionLS & 0xFFFF));
}

}  // namespace kestrane

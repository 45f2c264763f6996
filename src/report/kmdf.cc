#include "kmdf.h"

#include <cstdlib>

namespace kestrane {

namespace {

// Prints the line for the fixed record the root query found in the block,
// when the query gave it a length, the record lies inside the block and it
// is signed.
void printFixedRecord(const void* infoBlock, winsvc::DWORD blockSize, const void* lpBuffer, unsigned size) {
    winsvc::VS_FIXEDFILEINFO fixed{};
    if (!winsvc::copyFixedFileInfo(infoBlock, blockSize, lpBuffer, size, fixed)) return;
    winsvc::printFormatted(u"\tWdf01000.sys - version: %d.%d.%d.%d\n",
                           static_cast<int>(fixed.dwFileVersionMS >> 16),
                           static_cast<int>(fixed.dwFileVersionMS & 0xFFFF),
                           static_cast<int>(fixed.dwFileVersionLS >> 16),
                           static_cast<int>(fixed.dwFileVersionLS & 0xFFFF));
}

// What the block read holds: its own length, the first 16 bits of it, as
// far as the buffer goes. The buffer is larger (the version API asks for
// room of its own), and what lies past the block was never written.
winsvc::DWORD blockLength(const void* infoBlock, winsvc::DWORD infoSize) {
    if (infoSize < 2) return 0;
    const auto* bytes = static_cast<const unsigned char*>(infoBlock);
    const winsvc::DWORD wLength = bytes[0] | static_cast<winsvc::DWORD>(bytes[1]) << 8;
    return wLength < infoSize ? wLength : infoSize;
}

}  // namespace

void printKmdfVersion(const winsvc::WCHAR* path) {
    winsvc::DWORD verHandle = 0;
    unsigned size = 0;
    void* lpBuffer = nullptr;

    const winsvc::DWORD infoSize = winsvc::GetFileVersionInfoSizeW(path, &verHandle);
    if (infoSize == 0) return;
    // A block that cannot be allocated gives no line.
    void* infoBlock = std::malloc(infoSize);
    if (infoBlock == nullptr) return;
    if (winsvc::GetFileVersionInfoW(path, verHandle, infoSize, infoBlock) &&
        winsvc::VerQueryValueW(infoBlock, u"\\", &lpBuffer, &size)) {
        printFixedRecord(infoBlock, blockLength(infoBlock, infoSize), lpBuffer, size);
    }
    std::free(infoBlock);
}

}  // namespace kestrane

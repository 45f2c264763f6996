#include "kmdf.h"

#include <cstdlib>

namespace kestrane {

namespace {

// Prints the line for the fixed record the root query found in the block,
// when the query gave it a length, the record lies inside the block and it
// is signed.
void printFixedRecord(const void* infoBlock, winsvc::DWORD infoSize, const void* lpBuffer, unsigned size) {
    winsvc::VS_FIXEDFILEINFO fixed{};
    if (!winsvc::copyFixedFileInfo(infoBlock, infoSize, lpBuffer, size, fixed)) return;
    winsvc::printFormatted(u"\tWdf01000.sys - version: %d.%d.%d.%d\n",
                           static_cast<int>(fixed.dwFileVersionMS >> 16),
                           static_cast<int>(fixed.dwFileVersionMS & 0xFFFF),
                           static_cast<int>(fixed.dwFileVersionLS >> 16),
                           static_cast<int>(fixed.dwFileVersionLS & 0xFFFF));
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
        printFixedRecord(infoBlock, infoSize, lpBuffer, size);
    }
    std::free(infoBlock);
}

}  // namespace kestrane

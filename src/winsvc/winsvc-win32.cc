// The layer on Windows: each operation is the real call. Wide text is
// wchar_t here, the same 16-bit units as the layer's WCHAR.
#include <windows.h>

#include <cstdarg>
#include <cstdio>

#include "format.h"
#include "winsvc.h"

static_assert(sizeof(wchar_t) == sizeof(winsvc::WCHAR));

namespace winsvc {

namespace {

const wchar_t* native(const WCHAR* text) { return reinterpret_cast<const wchar_t*>(text); }
wchar_t* native(WCHAR* text) { return reinterpret_cast<wchar_t*>(text); }

void storeEntry(const ::WIN32_FIND_DATAW& found, WIN32_FIND_DATAW* record) {
    *record = WIN32_FIND_DATAW{};
    record->dwFileAttributes = found.dwFileAttributes;
    record->nFileSizeHigh = found.nFileSizeHigh;
    record->nFileSizeLow = found.nFileSizeLow;
    static_assert(sizeof found.cFileName == sizeof record->cFileName);
    for (std::size_t i = 0; i < pathCapacity; ++i) record->cFileName[i] = found.cFileName[i];
    record->cFileName[pathCapacity - 1] = 0;
}

}  // namespace

BOOL Wow64DisableWow64FsRedirection(void** oldValue) {
    return ::Wow64DisableWow64FsRedirection(oldValue);
}

BOOL Wow64RevertWow64FsRedirection(void* oldValue) {
    return ::Wow64RevertWow64FsRedirection(oldValue);
}

DWORD ExpandEnvironmentStringsW(const WCHAR* source, WCHAR* destination, DWORD size) {
    if (source == nullptr) return 0;
    return ::ExpandEnvironmentStringsW(native(source), native(destination), size);
}

DWORD GetCurrentDirectoryW(DWORD bufferLength, WCHAR* buffer) {
    return ::GetCurrentDirectoryW(bufferLength, native(buffer));
}

BOOL SetCurrentDirectoryW(const WCHAR* pathName) {
    if (pathName == nullptr) return FALSE;
    return ::SetCurrentDirectoryW(native(pathName));
}

BOOL GetVersionExW(OSVERSIONINFOW* versionInformation) {
    ::OSVERSIONINFOW found{};
    found.dwOSVersionInfoSize = sizeof found;
    if (versionInformation == nullptr || versionInformation->dwOSVersionInfoSize != sizeof found || !::GetVersionExW(&found)) return FALSE;
    versionInformation->dwMajorVersion = found.dwMajorVersion;
    versionInformation->dwMinorVersion = found.dwMinorVersion;
    versionInformation->dwBuildNumber = found.dwBuildNumber;
    versionInformation->dwPlatformId = found.dwPlatformId;
    for (std::size_t i = 0; i < 128; ++i) versionInformation->szCSDVersion[i] = found.szCSDVersion[i];
    return TRUE;
}

HANDLE FindFirstFileW(const WCHAR* fileName, WIN32_FIND_DATAW* findFileData) {
    if (fileName == nullptr || findFileData == nullptr) return searchFailed();
    ::WIN32_FIND_DATAW found{};
    const ::HANDLE search = ::FindFirstFileW(native(fileName), &found);
    if (search == INVALID_HANDLE_VALUE) return searchFailed();
    storeEntry(found, findFileData);
    return search;
}

BOOL FindNextFileW(HANDLE findFile, WIN32_FIND_DATAW* findFileData) {
    if (findFile == nullptr || findFile == searchFailed() || findFileData == nullptr) return FALSE;
    ::WIN32_FIND_DATAW found{};
    if (!::FindNextFileW(findFile, &found)) return FALSE;
    storeEntry(found, findFileData);
    return TRUE;
}

BOOL FindClose(HANDLE findFile) {
    if (findFile == nullptr || findFile == searchFailed()) return FALSE;
    return ::FindClose(findFile);
}

DWORD GetFileVersionInfoSizeW(const WCHAR* fileName, DWORD* handle) {
    if (handle != nullptr) *handle = 0;
    if (fileName == nullptr) return 0;
    ::DWORD nativeHandle = 0;
    const ::DWORD size = ::GetFileVersionInfoSizeW(native(fileName), &nativeHandle);
    if (handle != nullptr) *handle = nativeHandle;
    return size;
}

BOOL GetFileVersionInfoW(const WCHAR* fileName, DWORD handle, DWORD length, void* data) {
    if (fileName == nullptr || data == nullptr) return FALSE;
    return ::GetFileVersionInfoW(native(fileName), handle, length, data);
}

BOOL VerQueryValueW(const void* block, const WCHAR* subBlock, void** buffer, unsigned* length) {
    if (block == nullptr || subBlock == nullptr || buffer == nullptr || length == nullptr) return FALSE;
    ::UINT nativeLength = 0;
    const BOOL found = ::VerQueryValueW(block, native(subBlock), buffer, &nativeLength);
    *length = nativeLength;
    return found;
}

// Standard output is in text mode, so each "\n" goes out as CR LF. A unit
// below 256 is written as the byte of the same value, any other as "?".
void printFormatted(const WCHAR* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    formatWide(format, arguments, isAsciiControl, [](void*, const WCHAR* units, std::size_t count) {
        char bytes[256];
        while (count > 0) {
            const std::size_t chunk = count < sizeof bytes ? count : sizeof bytes;
            for (std::size_t i = 0; i < chunk; ++i) bytes[i] = units[i] < 256 ? static_cast<char>(units[i]) : '?';
            std::fwrite(bytes, 1, chunk, stdout);
            units += chunk;
            count -= chunk;
        }
    }, nullptr);
    va_end(arguments);
}

}  // namespace winsvc

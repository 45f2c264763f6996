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

// Casts what GetProcAddress found to the function's own type.
template <typename Function>
Function procedure(::HMODULE module, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(::GetProcAddress(module, name)));
}

// The version library is not one of Windows' KnownDLLs: imported, or loaded
// by its bare name, it would be looked for in the program's folder first,
// and a version.dll planted there would run as the user. So it is not
// imported; it is loaded here, at start-up, by its full path in the system
// directory. That is before the report switches file-system redirection off,
// with which a 32-bit process on 64-bit Windows would reach the 64-bit
// library. Without it the three version operations fail.
//
// Each of the two defences, the restricted search and the full path, keeps a
// planted library out on its own. To show that, the planted-library test
// (tests/planted.cmake) builds this file into small test programs with one or
// both turned off by these test-only switches, which no release build sets:
//   KESTRANE_TEST_ONLY_UNRESTRICTED_SEARCH  leaves the search for libraries
//                                           loaded by name as it is;
//   KESTRANE_TEST_ONLY_LOAD_BY_BARE_NAME    loads "version.dll" by its name.
struct VersionLibrary {
    decltype(&::GetFileVersionInfoSizeW) getFileVersionInfoSize = nullptr;
    decltype(&::GetFileVersionInfoW) getFileVersionInfo = nullptr;
    decltype(&::VerQueryValueW) verQueryValue = nullptr;

    VersionLibrary() {
#ifndef KESTRANE_TEST_ONLY_UNRESTRICTED_SEARCH
        // Any library loaded by name from now on is looked for in the system
        // directory only. Windows 7 has this with its loader update
        // (KB2533623), later versions always; without it, nothing changes.
        const auto setDefaultDllDirectories =
            procedure<BOOL(WINAPI*)(::DWORD)>(::GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories");
        const bool searchRestricted =
            setDefaultDllDirectories != nullptr && setDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
#else
        const bool searchRestricted = false;
#endif

#ifdef KESTRANE_TEST_ONLY_LOAD_BY_BARE_NAME
        static_cast<void>(searchRestricted);
        const ::HMODULE library = ::LoadLibraryExW(L"version.dll", nullptr, 0);
#else
        constexpr wchar_t name[] = L"\\version.dll";
        constexpr ::UINT nameLength = sizeof name / sizeof name[0] - 1;
        wchar_t path[MAX_PATH];
        const ::UINT length = ::GetSystemDirectoryW(path, MAX_PATH);
        if (length == 0 || length + nameLength >= MAX_PATH) return;
        for (::UINT i = 0; i <= nameLength; ++i) path[length + i] = name[i];
        // The library's own imports: from the system directory only when the
        // search is restricted, else from the library's folder first.
        const ::HMODULE library = ::LoadLibraryExW(path, nullptr, searchRestricted ? 0 : LOAD_WITH_ALTERED_SEARCH_PATH);
#endif
        if (library == nullptr) return;
        getFileVersionInfoSize = procedure<decltype(getFileVersionInfoSize)>(library, "GetFileVersionInfoSizeW");
        getFileVersionInfo = procedure<decltype(getFileVersionInfo)>(library, "GetFileVersionInfoW");
        verQueryValue = procedure<decltype(verQueryValue)>(library, "VerQueryValueW");
    }
};

// Made before any other object or constructor of the program: the stack
// protector's runtime sets its guard up in a constructor of its own, through
// advapi32's random generator, and that loads further libraries, which in
// turn may ask for the version library by name. By then the search is
// restricted and the system's version library is loaded, so the name finds
// it rather than a file in the program's folder.
__attribute__((init_priority(101))) const VersionLibrary versionLibrary;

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
    const ::DWORD size = versionLibrary.getFileVersionInfoSize != nullptr
                             ? versionLibrary.getFileVersionInfoSize(native(fileName), &nativeHandle)
                             : 0;
    if (handle != nullptr) *handle = nativeHandle;
    return size;
}

BOOL GetFileVersionInfoW(const WCHAR* fileName, DWORD handle, DWORD length, void* data) {
    if (fileName == nullptr || data == nullptr) return FALSE;
    return versionLibrary.getFileVersionInfo != nullptr &&
           versionLibrary.getFileVersionInfo(native(fileName), handle, length, data);
}

BOOL VerQueryValueW(const void* block, const WCHAR* subBlock, void** buffer, unsigned* length) {
    if (block == nullptr || subBlock == nullptr || buffer == nullptr || length == nullptr) return FALSE;
    ::UINT nativeLength = 0;
    const BOOL found = versionLibrary.verQueryValue != nullptr &&
                       versionLibrary.verQueryValue(block, native(subBlock), buffer, &nativeLength);
    *length = nativeLength;
    return found;
}

// Standard output is in text mode, so each "\n" goes out as CR LF. A unit
// below 256 is written as the byte of the same value, any other as "?".
void printFormatted(const WCHAR* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    formatWide(format, arguments, [](WCHAR, WCHAR unit) { return isAsciiControl(unit); },
               [](void*, const WCHAR* units, std::size_t count) {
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

// The platform layer: the Windows operations the report relies on, under their
// Windows names, in namespace winsvc. The report includes nothing else of the
// platform. The build picks one back-end:
// - winsvc-win32.cc makes the real calls;
// - winsvc-posix.cc stands in for them over a POSIX file system that holds a
//   Windows installation, on top of textcodec.h (file-system bytes as UTF-16),
//   winnames.h (how Windows compares, orders and matches names), posixpath.h
//   (Windows paths over a source of directories), dirsource.h (the narrow
//   interface a source of directories fills), hostfs.h (the host file system
//   as one) and peversion.h (the version resource of a PE file).
// format.h expands the wide format strings of printFormatted for both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace winsvc {

// Wide text is UTF-16 code units on every platform.
using WCHAR = char16_t;
using DWORD = std::uint32_t;
using BOOL = int;

// A path buffer: 260 wide characters, the terminator included (MAX_PATH).
constexpr DWORD pathCapacity = 260;

// The layout of the platform's OSVERSIONINFOW: 276 bytes.
struct OSVERSIONINFOW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
};
static_assert(sizeof(OSVERSIONINFOW) == 276);

struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

// The layout of the platform's WIN32_FIND_DATAW.
struct WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    WCHAR cFileName[pathCapacity];
    WCHAR cAlternateFileName[14];
};

constexpr DWORD fileAttributeDirectory = 0x10;
constexpr DWORD fileAttributeNormal = 0x80;

// The platform's VS_FIXEDFILEINFO: 52 bytes.
struct VS_FIXEDFILEINFO {
    DWORD dwSignature;
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;
    DWORD dwFileVersionLS;
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
};
static_assert(sizeof(VS_FIXEDFILEINFO) == 52);

constexpr DWORD fixedFileInfoSignature = 0xFEEF04BD;

// Copies the fixed record that a root query found at `value` into `fixed`,
// when the whole record lies inside the `blockSize` bytes at `block`, the
// query's `length` is not 0, and the record carries its signature. The
// query's length is the block's own wValueLength, which need not cover the
// record: the bound that keeps the copy safe is the block read.
inline bool copyFixedFileInfo(const void* block, std::size_t blockSize, const void* value, unsigned length,
                              VS_FIXEDFILEINFO& fixed) {
    if (block == nullptr || value == nullptr || length == 0) return false;
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    const auto at = reinterpret_cast<std::uintptr_t>(value);
    if (at < start || at - start > blockSize || blockSize - (at - start) < sizeof fixed) return false;
    std::memcpy(&fixed, value, sizeof fixed);
    return fixed.dwSignature == fixedFileInfoSignature;
}

// A search handle; searchFailed stands for INVALID_HANDLE_VALUE.
using HANDLE = void*;
inline HANDLE searchFailed() { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)); }

// File-system redirection of a 32-bit process on 64-bit Windows. The pair
// also marks the start and the end of the run: the POSIX back-end, which
// has no redirection, begins and ends the run's state with them.
BOOL Wow64DisableWow64FsRedirection(void** oldValue);
BOOL Wow64RevertWow64FsRedirection(void* oldValue);

// Returns the characters the expansion needs, terminator included (0 on
// failure). When that exceeds `size`, `destination` holds nothing usable.
DWORD ExpandEnvironmentStringsW(const WCHAR* source, WCHAR* destination, DWORD size);

// Returns the length without terminator when the directory fits `bufferLength`
// characters, else the length it needs with the terminator, filling nothing.
DWORD GetCurrentDirectoryW(DWORD bufferLength, WCHAR* buffer);
BOOL SetCurrentDirectoryW(const WCHAR* pathName);

BOOL GetVersionExW(OSVERSIONINFOW* versionInformation);

HANDLE FindFirstFileW(const WCHAR* fileName, WIN32_FIND_DATAW* findFileData);
BOOL FindNextFileW(HANDLE findFile, WIN32_FIND_DATAW* findFileData);
BOOL FindClose(HANDLE findFile);

DWORD GetFileVersionInfoSizeW(const WCHAR* fileName, DWORD* handle);
BOOL GetFileVersionInfoW(const WCHAR* fileName, DWORD handle, DWORD length, void* data);
BOOL VerQueryValueW(const void* block, const WCHAR* subBlock, void** buffer, unsigned* length);

// Formatted wide output to standard output: "%s" takes wide text (const
// WCHAR*), "%d" an int, "%%" a percent sign.
void printFormatted(const WCHAR* format, ...);

}  // namespace winsvc

/*
 * Answers the winsvc platform calls from one shared in-memory Layer, so a test sets the fields,
 * runs the code under test, then reads back what was recorded. Most calls log their name first and
 * then answer from the layer; FindNextFileW and the version queries leave no entry in the call
 * list. A search handle from FindFirstFileW carries its position through FindNextFileW until
 * FindClose frees it.
 */
#include "winsvc_fake.h"

#include <cstdarg>
#include <cstring>

#include "winsvc/format.h"

namespace fake {

Layer& layer() {
    static Layer instance;
    return instance;
}

// Assigns over the same object, so references from layer() stay valid. Close searches first: a
// later FindClose would take openSearches to -1.
void reset() { layer() = Layer{}; }

}  // namespace fake

namespace winsvc {

namespace {

fake::Layer& state() { return fake::layer(); }

void store(const std::u16string& name, WIN32_FIND_DATAW* record) {
    *record = WIN32_FIND_DATAW{};
    // copy() writes no terminator; the zeroed record supplies it, and stopping one unit short
    // keeps it there for names that get cut.
    name.copy(record->cFileName, pathCapacity - 1);
}

int redirectionToken;

}  // namespace

BOOL Wow64DisableWow64FsRedirection(void** oldValue) {
    state().calls.push_back("Wow64DisableWow64FsRedirection");
    *oldValue = &redirectionToken;
    return 1;
}

BOOL Wow64RevertWow64FsRedirection(void* oldValue) {
    state().calls.push_back(oldValue == &redirectionToken ? "Wow64RevertWow64FsRedirection" : "revert with a wrong state");
    return 1;
}

DWORD ExpandEnvironmentStringsW(const WCHAR*, WCHAR* destination, DWORD size) {
    state().calls.push_back("ExpandEnvironmentStringsW");
    const std::u16string& text = state().systemDirectory;
    // The result counts the terminator whether or not the text fits: the default 19-unit directory
    // gives 20, and a size of 19 leaves the destination untouched.
    if (text.size() + 1 <= size) text.copy(destination, text.size()), destination[text.size()] = 0;
    return static_cast<DWORD>(text.size() + 1);
}

DWORD GetCurrentDirectoryW(DWORD bufferLength, WCHAR* buffer) {
    state().calls.push_back("GetCurrentDirectoryW");
    const std::u16string& text = state().startDirectory;
    // Too small a buffer yields the size needed with the terminator, success the length without
    // it: 9 against 8 for the default directory.
    if (text.size() + 1 > bufferLength) return static_cast<DWORD>(text.size() + 1);
    text.copy(buffer, text.size());
    buffer[text.size()] = 0;
    return static_cast<DWORD>(text.size());
}

BOOL SetCurrentDirectoryW(const WCHAR* pathName) {
    state().calls.push_back("SetCurrentDirectoryW");
    state().currentDirectory = pathName;
    return 1;
}

BOOL GetVersionExW(OSVERSIONINFOW* versionInformation) {
    state().calls.push_back(versionInformation->dwOSVersionInfoSize == 276 ? "GetVersionExW" : "GetVersionExW badly sized");
    versionInformation->dwMajorVersion = state().majorVersion;
    versionInformation->dwMinorVersion = state().minorVersion;
    return 1;
}

HANDLE FindFirstFileW(const WCHAR* fileName, WIN32_FIND_DATAW* findFileData) {
    state().calls.push_back("FindFirstFileW " + std::string(fileName, fileName + std::char_traits<WCHAR>::length(fileName)));
    if (state().entries.empty()) return searchFailed();
    ++state().openSearches;
    store(state().entries[0], findFileData);
    // Index of the next entry to hand out, 1 because entry 0 is already stored.
    auto* next = new std::size_t(1);
    return next;
}

BOOL FindNextFileW(HANDLE findFile, WIN32_FIND_DATAW* findFileData) {
    auto* next = static_cast<std::size_t*>(findFile);
    if (state().nextFails || *next >= state().entries.size()) return 0;
    store(state().entries[(*next)++], findFileData);
    return 1;
}

BOOL FindClose(HANDLE findFile) {
    state().calls.push_back("FindClose");
    --state().openSearches;
    delete static_cast<std::size_t*>(findFile);
    return 1;
}

DWORD GetFileVersionInfoSizeW(const WCHAR* fileName, DWORD* handle) {
    state().versionPaths.emplace_back(fileName);
    *handle = 0;
    return static_cast<DWORD>(state().versionBlock.size());
}

BOOL GetFileVersionInfoW(const WCHAR*, DWORD, DWORD length, void* data) {
    if (state().readFails || length < state().versionBlock.size()) return 0;
    std::memcpy(data, state().versionBlock.data(), state().versionBlock.size());
    return 1;
}

// The result points into the caller's block, so it lives only as long as that does. The length
// comes from rootLength, independent of the block's real size.
BOOL VerQueryValueW(const void* block, const WCHAR*, void** buffer, unsigned* length) {
    if (state().queryFails) return 0;
    *buffer = const_cast<unsigned char*>(static_cast<const unsigned char*>(block));
    *length = state().rootLength;
    return 1;
}

void printFormatted(const WCHAR* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    formatWide(format, arguments, [](WCHAR, WCHAR unit) { return isAsciiControl(unit); },
               [](void*, const WCHAR* units, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) state().output.push_back(static_cast<char>(units[i]));
    }, nullptr);
    va_end(arguments);
}

}  // namespace winsvc

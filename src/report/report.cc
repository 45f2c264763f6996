#include "report.h"

#include <cstdlib>
#include <string>

#include "kmdf.h"
#include "umdf.h"
#include "winsvc/winsvc.h"

namespace kestrane {

using winsvc::DWORD;
using winsvc::pathCapacity;
using winsvc::WCHAR;

namespace {

constexpr WCHAR kmdfRuntime[] = u"\\Drivers\\Wdf01000.sys";
constexpr DWORD kmdfRuntimeLength = sizeof kmdfRuntime / sizeof kmdfRuntime[0] - 1;  // 21

constexpr WCHAR sectionEnd[] = u"\n\\--------------------------------------------------------/\n";

// Saves the current directory; returns it, or null when it cannot be had.
// A Windows directory always fits `resdir`; a POSIX one can be far longer,
// and then it goes into `*longResdir`, allocated for it, rather than being
// lost or cut.
const WCHAR* saveCurrentDirectory(WCHAR* resdir, WCHAR** longResdir) {
    const DWORD length = winsvc::GetCurrentDirectoryW(pathCapacity, resdir);
    if (length == 0) return nullptr;
    if (length < pathCapacity) return resdir;
    *longResdir = static_cast<WCHAR*>(std::malloc(std::size_t{length} * sizeof(WCHAR)));
    if (*longResdir == nullptr) return nullptr;
    const DWORD stored = winsvc::GetCurrentDirectoryW(length, *longResdir);
    return stored != 0 && stored < length ? *longResdir : nullptr;
}

}  // namespace

void printDeveloper() {
    winsvc::printFormatted(u"Written by the Kestrane authors\n");
}

int runReport(int argumentCount) {
    winsvc::WIN32_FIND_DATAW wfd{};
    winsvc::OSVERSIONINFOW osverinfo{};
    WCHAR tarpath[pathCapacity]{};
    WCHAR resdir[pathCapacity]{};
    // The run owns every working buffer for its whole length, this one too.
    // cppcheck-suppress variableScope
    WCHAR uversion[uversionCapacity]{};
    WCHAR* longResdir = nullptr;
    void* previousRedirection = nullptr;

    winsvc::Wow64DisableWow64FsRedirection(&previousRedirection);
    // A system directory that does not fit is never used cut short: the
    // sections that depend on it stay empty.
    const DWORD expanded = winsvc::ExpandEnvironmentStringsW(u"%windir%\\system32", tarpath, pathCapacity);
    const bool systemDirectoryFits = expanded != 0 && expanded <= pathCapacity;
    // Without a saved start directory the run never leaves it.
    const WCHAR* startDirectory = saveCurrentDirectory(resdir, &longResdir);
    const bool listUmdf = systemDirectoryFits && startDirectory != nullptr;
    if (listUmdf) winsvc::SetCurrentDirectoryW(tarpath);
    osverinfo.dwOSVersionInfoSize = sizeof osverinfo;
    winsvc::GetVersionExW(&osverinfo);

    winsvc::printFormatted(u"\nKestrane v1.0\n");
    winsvc::printFormatted(u"Copyright (c) 2026 the Kestrane authors, MIT licence\n");
    if (argumentCount > 1) printDeveloper();

    winsvc::printFormatted(u"\n/--------------------UMDF frameworks---------------------\\\n\n");
    if (listUmdf) listUmdfLibraries(wfd, uversion, osverinfo);
    winsvc::printFormatted(sectionEnd);

    winsvc::printFormatted(u"\n\n/--------------------KMDF framework---------------------\\\n\n");
    if (systemDirectoryFits) {
        const std::size_t length = std::char_traits<WCHAR>::length(tarpath);
        if (length + kmdfRuntimeLength < pathCapacity) {
            std::char_traits<WCHAR>::copy(tarpath + length, kmdfRuntime, kmdfRuntimeLength + 1);
            printKmdfVersion(tarpath);
        }
    }
    winsvc::printFormatted(sectionEnd);

    if (startDirectory != nullptr) winsvc::SetCurrentDirectoryW(startDirectory);
    std::free(longResdir);
    winsvc::Wow64RevertWow64FsRedirection(previousRedirection);
    return 0;
}

}  // namespace kestrane

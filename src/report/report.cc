#include "report.h"

#include <string>

#include "kmdf.h"
#include "umdf.h"
#include "winsvc/winsvc.h"

namespace kestrane {

using winsvc::DWORD;
using winsvc::MAX_PATH;
using winsvc::WCHAR;

namespace {

constexpr WCHAR kmdfRuntime[] = u"\\Drivers\\Wdf01000.sys";
constexpr DWORD kmdfRuntimeLength = sizeof kmdfRuntime / sizeof kmdfRuntime[0] - 1;  // 21

constexpr WCHAR sectionEnd[] = u"\n\\--------------------------------------------------------/\n";

DWORD textLength(const WCHAR* text) {
    DWORD length = 0;
    while (text[length] != 0) ++length;
    return length;
}

// Saves the current directory; returns it, or null when it cannot be had.
// A Windows directory always fits `resdir`; a POSIX one can be far longer,
// and then it goes into `longResdir` rather than being lost or cut.
const WCHAR* saveCurrentDirectory(WCHAR* resdir, std::u16string& longResdir) {
    const DWORD length = winsvc::GetCurrentDirectoryW(MAX_PATH, resdir);
    if (length == 0) return nullptr;
    if (length < MAX_PATH) return resdir;
    longResdir.assign(length, u'\0');
    const DWORD stored = winsvc::GetCurrentDirectoryW(length, longResdir.data());
    if (stored == 0 || stored >= length) return nullptr;
    longResdir.resize(stored);
    return longResdir.c_str();
}

}  // namespace

void printDeveloper() {
    winsvc::printFormatted(u"Written by the Kestrane authors\n");
}

int runReport(int argumentCount) {
    winsvc::WIN32_FIND_DATAW wfd{};
    winsvc::OSVERSIONINFOW osverinfo{};
    WCHAR tarpath[MAX_PATH]{};
    WCHAR resdir[MAX_PATH]{};
    WCHAR uversion[10]{};
    std::u16string longResdir;
    void* previousRedirection = nullptr;

    winsvc::Wow64DisableWow64FsRedirection(&previousRedirection);
    // A system directory that does not fit is never used cut short: the
    // sections that depend on it stay empty.
    const DWORD expanded = winsvc::ExpandEnvironmentStringsW(u"%windir%\\system32", tarpath, MAX_PATH);
    const bool systemDirectoryFits = expanded != 0 && expanded <= MAX_PATH;
    // Without a saved start directory the run never leaves it.
    const WCHAR* startDirectory = saveCurrentDirectory(resdir, longResdir);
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
        const DWORD length = textLength(tarpath);
        if (length + kmdfRuntimeLength < MAX_PATH) {
            std::char_traits<WCHAR>::copy(tarpath + length, kmdfRuntime, kmdfRuntimeLength + 1);
            printKmdfVersion(tarpath);
        }
    }
    winsvc::printFormatted(sectionEnd);

    if (startDirectory != nullptr) winsvc::SetCurrentDirectoryW(startDirectory);
    winsvc::Wow64RevertWow64FsRedirection(previousRedirection);
    return 0;
}

}  // namespace kestrane

#include "report.h"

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
    void* previousRedirection = nullptr;

    winsvc::Wow64DisableWow64FsRedirection(&previousRedirection);
    // A system directory that does not fit is never used cut short: the
    // sections that depend on it stay empty.
    const DWORD expanded = winsvc::ExpandEnvironmentStringsW(u"%windir%\\system32", tarpath, pathCapacity);
    const bool systemDirectoryFits = expanded != 0 && expanded <= pathCapacity;
    // A current directory that does not fit `resdir` cannot be set again by
    // name. Windows gives this program none so long; a POSIX host can, and
    // there the layer makes it current again when the run ends.
    const DWORD saved = winsvc::GetCurrentDirectoryW(pathCapacity, resdir);
    const bool resdirSaved = saved != 0 && saved < pathCapacity;
    if (systemDirectoryFits) winsvc::SetCurrentDirectoryW(tarpath);
    osverinfo.dwOSVersionInfoSize = sizeof osverinfo;
    winsvc::GetVersionExW(&osverinfo);

    winsvc::printFormatted(u"\nKestrane v1.0\n");
    winsvc::printFormatted(u"Copyright (c) 2026 the Kestrane authors, MIT licence\n");
    if (argumentCount > 1) printDeveloper();

    winsvc::printFormatted(u"\n/--------------------UMDF frameworks---------------------\\\n\n");
    if (systemDirectoryFits) listUmdfLibraries(wfd, uversion, osverinfo);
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

    if (resdirSaved) winsvc::SetCurrentDirectoryW(resdir);
    winsvc::Wow64RevertWow64FsRedirection(previousRedirection);
    return 0;
}

}  // namespace kestrane

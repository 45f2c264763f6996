#include "umdf.h"

namespace kestrane {

using winsvc::WCHAR;

namespace {

constexpr WCHAR umdfPattern[] = u"WUDFx*.dll";
constexpr int umdfPrefixLength = 5;  // "WUDFx"
constexpr WCHAR umdfLine[] = u"\t%s, Version :%s\n";

}  // namespace

void upperCaseLetters(WCHAR* name, std::size_t capacity) {
    for (std::size_t i = 0; i < capacity && name[i] != 0; ++i) {
        if (name[i] >= u'a' && name[i] <= u'z') name[i] = static_cast<WCHAR>(name[i] - (u'a' - u'A'));
    }
}

int compareCodeUnits(const WCHAR* left, const WCHAR* right) {
    for (;; ++left, ++right) {
        if (*left != *right) return *left < *right ? -1 : 1;
        if (*left == 0) return 0;
    }
}

int versionFromName(const WCHAR* name, int offset, WCHAR* out, int capacity) {
    if (capacity <= 0) return 0;
    // A name shorter than its prefix carries no version text.
    int prefix = 0;
    while (prefix < offset && name[prefix] != 0) ++prefix;
    int i = 0;
    if (prefix == offset) {
        for (; i < capacity - 1 && name[offset + i] != 0; ++i) {
            const WCHAR c = name[offset + i];
            if (c == u'.') break;
            // The third character is overwritten, not shifted: "123" gives "12.".
            out[i] = i == 2 ? u'.' : c;
        }
    }
    out[i] = 0;
    if (out[0] == u'0') out[0] = u' ';
    return 0;
}

void listUmdfLibraries(winsvc::WIN32_FIND_DATAW& wfd, WCHAR (&uversion)[uversionCapacity],
                       const winsvc::OSVERSIONINFOW& osverinfo) {
    const winsvc::HANDLE search = winsvc::FindFirstFileW(umdfPattern, &wfd);
    if (search == winsvc::searchFailed()) return;
    // Both back-ends store every name terminated within the record.
    constexpr std::size_t nameCapacity = sizeof wfd.cFileName / sizeof wfd.cFileName[0];
    do {
        upperCaseLetters(wfd.cFileName, nameCapacity);
        // Upper-casing leaves the plain library as "WUDFX.DLL", below the
        // literal's lower-case "dll"; a versioned name's sixth character is
        // above ".".
        if (compareCodeUnits(wfd.cFileName, u"WUDFX.dll") > 0) {
            versionFromName(wfd.cFileName, umdfPrefixLength, uversion, uversionCapacity);
            winsvc::printFormatted(umdfLine, wfd.cFileName, uversion);
        } else if (osverinfo.dwMajorVersion == 6 && osverinfo.dwMinorVersion == 1) {
            winsvc::printFormatted(umdfLine, wfd.cFileName, u"1.9");
        }
    } while (winsvc::FindNextFileW(search, &wfd));
    winsvc::FindClose(search);
}

}  // namespace kestrane

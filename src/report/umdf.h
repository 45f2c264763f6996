// The UMDF section: every WUDFx*.dll of the current directory, with a version
// read from its name.
#pragma once

#include <cstddef>

#include "winsvc/winsvc.h"

namespace kestrane {

// The version text buffer `uversion`: at most 9 characters and the terminator.
constexpr int uversionCapacity = 10;

// Lists the libraries matching "WUDFx*.dll" in the current directory, one
// line each; the plain WUDFx.dll only on OS version 6.1, as "1.9".
void listUmdfLibraries(winsvc::WIN32_FIND_DATAW& wfd, winsvc::WCHAR (&uversion)[uversionCapacity],
                       const winsvc::OSVERSIONINFOW& osverinfo);

// Writes into `out` (of `capacity` characters) the version text carried by
// `name` after its first `offset` characters. Returns 0.
int versionFromName(const winsvc::WCHAR* name, int offset, winsvc::WCHAR* out, int capacity);

// Upper-cases "a" to "z" in place, within the first `capacity` characters.
void upperCaseLetters(winsvc::WCHAR* name, std::size_t capacity);

// Ordinal comparison of 16-bit code units: negative, 0 or positive.
int compareCodeUnits(const winsvc::WCHAR* left, const winsvc::WCHAR* right);

}  // namespace kestrane

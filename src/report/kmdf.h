// The KMDF section: the file version of the kernel-mode runtime.
#pragma once

#include "winsvc/winsvc.h"

namespace kestrane {

// Prints the KMDF line for the file at `path` when its version resource can
// be read; otherwise prints nothing.
void printKmdfVersion(const winsvc::WCHAR* path);

}  // namespace kestrane

// Expansion of the layer's wide format strings, shared by both back-ends;
// each back-end only encodes the result for its standard output.
#pragma once

#include <cstdarg>
#include <string>

#include "winsvc.h"

namespace winsvc {

// "%s" inserts wide text with every control character (U+0000 to U+001F and
// U+007F) shown as "?", so a file name cannot forge a report line or drive a
// terminal; "%d" inserts a decimal int; "%%" a percent sign. Any other "%"
// is copied as it stands.
std::u16string formatWide(const WCHAR* format, std::va_list arguments);

}  // namespace winsvc

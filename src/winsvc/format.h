// Expansion of the layer's wide format strings, shared by both back-ends;
// each back-end only encodes the units for its standard output.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "winsvc.h"

namespace winsvc {

// Receives the expanded text piece by piece, in order.
using WideSink = void (*)(void* context, const WCHAR* units, std::size_t count);

// "%s" inserts wide text with every control character (U+0000 to U+001F and
// U+007F) shown as "?", so a file name cannot forge a report line or drive a
// terminal; "%d" inserts a decimal int; "%%" a percent sign. Any other "%"
// is passed on as it stands.
void formatWide(const WCHAR* format, std::va_list arguments, WideSink sink, void* context);

}  // namespace winsvc

// Expansion of the layer's wide format strings, shared by both back-ends;
// each back-end only encodes the units for its standard output.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "winsvc.h"

namespace winsvc {

// Receives the expanded text piece by piece, in order.
using WideSink = void (*)(void* context, const WCHAR* units, std::size_t count);

// Whether a unit of a "%s" field is shown as "?" rather than as itself;
// `previous` is the unit before it in the field, 0 for the first.
using HiddenUnit = bool (*)(WCHAR previous, WCHAR unit);

// The control characters U+0000 to U+001F and U+007F, which no back-end
// lets a file name write: a name cannot forge a report line or drive a
// terminal with them.
inline bool isAsciiControl(WCHAR unit) { return unit < 0x20 || unit == 0x7F; }

// "%s" inserts wide text with each unit for which `hidden` holds shown as
// "?"; "%d" inserts a decimal int; "%%" a percent sign. Any other "%" is
// passed on as it stands.
void formatWide(const WCHAR* format, std::va_list arguments, HiddenUnit hidden, WideSink sink, void* context);

}  // namespace winsvc

/*
 * Expands a format in one pass, handing the sink runs of the format itself and converted fields in
 * order, with no buffer for the whole text.
 */
#include "format.h"

namespace winsvc {

namespace {

void emitField(const WCHAR* text, HiddenUnit hidden, WideSink sink, void* context) {
    if (text == nullptr) return;
    // `previous` is the field's own unit, not the "?" shown for it, so `hidden` judges the real
    // text.
    for (WCHAR previous = 0; *text != 0; previous = *text++) {
        const WCHAR c = hidden(previous, *text) ? u'?' : *text;
        sink(context, &c, 1);
    }
}

void emitDecimal(int value, WideSink sink, void* context) {
    // Widen first so that INT_MIN negates without overflow.
    long long magnitude = value;
    WCHAR digits[24];
    std::size_t start = sizeof digits / sizeof digits[0];
    do {
        // The remainder of a negative value is negative: -42 gives -2, negated to "2", then -4.
        // Digits fill the array from its end.
        digits[--start] = static_cast<WCHAR>(u'0' + (magnitude < 0 ? -(magnitude % 10) : magnitude % 10));
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) digits[--start] = u'-';
    sink(context, digits + start, sizeof digits / sizeof digits[0] - start);
}

}  // namespace

void formatWide(const WCHAR* format, std::va_list arguments, HiddenUnit hidden, WideSink sink, void* context) {
    const WCHAR* literal = format;
    const WCHAR* p = format;
    for (; *p != 0; ++p) {
        if (*p != u'%') continue;
        sink(context, literal, static_cast<std::size_t>(p - literal));
        literal = p + 2;
        switch (p[1]) {
        case u's':
            emitField(va_arg(arguments, const WCHAR*), hidden, sink, context);
            break;
        case u'd':
            emitDecimal(va_arg(arguments, int), sink, context);
            break;
        case u'%':
            sink(context, p, 1);
            break;
        default:
            // The run restarts at the "%", which goes out with the text after it; a "%" that ends
            // the format is sent by the last call.
            literal = p;  // not a conversion: stays part of the text
            continue;
        }
        ++p;
    }
    sink(context, literal, static_cast<std::size_t>(p - literal));
}

}  // namespace winsvc

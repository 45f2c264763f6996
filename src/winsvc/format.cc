#include "format.h"

namespace winsvc {

namespace {

void appendField(std::u16string& out, const WCHAR* text) {
    if (text == nullptr) return;
    for (; *text != 0; ++text) {
        const WCHAR c = *text;
        out.push_back(c < 0x20 || c == 0x7F ? u'?' : c);
    }
}

void appendDecimal(std::u16string& out, int value) {
    // Widen first so that INT_MIN negates without overflow.
    long long magnitude = value;
    if (magnitude < 0) {
        out.push_back(u'-');
        magnitude = -magnitude;
    }
    WCHAR digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<WCHAR>(u'0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    while (count > 0) out.push_back(digits[--count]);
}

}  // namespace

std::u16string formatWide(const WCHAR* format, std::va_list arguments) {
    std::u16string out;
    for (const WCHAR* p = format; *p != 0; ++p) {
        if (*p != u'%') {
            out.push_back(*p);
            continue;
        }
        switch (p[1]) {
        case u's':
            appendField(out, va_arg(arguments, const WCHAR*));
            ++p;
            break;
        case u'd':
            appendDecimal(out, va_arg(arguments, int));
            ++p;
            break;
        case u'%':
            out.push_back(u'%');
            ++p;
            break;
        default:
            out.push_back(u'%');
            break;
        }
    }
    return out;
}

}  // namespace winsvc

#include "winnames.h"

#include <algorithm>

namespace winsvc {

// Upper case for the scripts a Windows volume commonly holds: ASCII,
// Latin-1, Latin Extended-A, Greek and Cyrillic.
char16_t upcaseUnit(char16_t c) {
    if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
    if (c < 0xE0) return c == 0xB5 ? char16_t{0x39C} : c;
    if (c <= 0xFE) return c == 0xF7 ? c : static_cast<char16_t>(c - 0x20);
    if (c == 0xFF) return 0x178;
    if (c <= 0x17F) {
        // Pairs of upper and lower case, upper first, except where the pairing
        // shifts by one after the dotless i; those without a partner stay.
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c : static_cast<char16_t>(c - 1);
        if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
        return (c & 1) ? static_cast<char16_t>(c - 1) : c;
    }
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return static_cast<char16_t>(c - 0x20);
    if (c == 0x3C2) return 0x3A3;
    if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);
    if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
    return c;
}

bool equalIgnoringCase(std::u16string_view left, std::u16string_view right) {
    return left.size() == right.size() &&
           std::equal(left.begin(), left.end(), right.begin(),
                      [](char16_t a, char16_t b) { return upcaseUnit(a) == upcaseUnit(b); });
}

bool ntfsOrder(std::u16string_view left, std::u16string_view right) {
    const std::size_t n = std::min(left.size(), right.size());
    for (std::size_t i = 0; i < n; ++i) {
        const char16_t a = upcaseUnit(left[i]);
        const char16_t b = upcaseUnit(right[i]);
        if (a != b) return a < b;
    }
    if (left.size() != right.size()) return left.size() < right.size();
    return left < right;
}

bool matchesPattern(std::u16string_view name, std::u16string_view pattern) {
    constexpr std::size_t none = std::u16string_view::npos;
    std::size_t n = 0, p = 0;
    std::size_t starPattern = none, starName = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] != u'*' &&
            (pattern[p] == u'?' || upcaseUnit(pattern[p]) == upcaseUnit(name[n]))) {
            ++n, ++p;
        } else if (p < pattern.size() && pattern[p] == u'*') {
            starPattern = p++;
            starName = n;
        } else if (starPattern != none) {
            // Let the last "*" take one more unit and try again from there.
            p = starPattern + 1;
            n = ++starName;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == u'*') ++p;
    return p == pattern.size();
}

bool mayMatchBytes(std::string_view name, std::string_view prefix) {
    if (name.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const auto a = static_cast<unsigned char>(prefix[i]);
        const auto b = static_cast<unsigned char>(name[i]);
        if ((a & 0x80) && (b & 0x80)) continue;
        if (upcaseUnit(a) != upcaseUnit(b)) return false;
    }
    return true;
}

// Upper-casing keeps each unit's UTF-8 length, so equal names are equally long.
bool mayEqualBytes(std::string_view name, std::string_view other) {
    return name.size() == other.size() && mayMatchBytes(name, other);
}

}  // namespace winsvc

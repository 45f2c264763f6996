#include "winnames.h"

#include <algorithm>
#include <iterator>

namespace winsvc {

namespace {

// Units first, first + step, ... up to last map to unit + delta; the units of
// a run with step 2 that lie between them map to themselves.
struct UpcaseRun {
    char16_t first, last;
    int delta;
    int step;
};

// The $UpCase table of an NTFS volume, as runs in ascending order.
constexpr UpcaseRun upcaseRuns[] = {
#include "upcase-table.inc"
};

}  // namespace

char16_t upcaseUnit(char16_t c) {
    // ASCII first: most names are ASCII throughout.
    if (c < 0x80) return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 0x20) : c;
    // The last run that starts at or before c.
    const UpcaseRun* run = std::upper_bound(std::begin(upcaseRuns), std::end(upcaseRuns), c,
                                            [](char16_t unit, const UpcaseRun& r) { return unit < r.first; });
    if (run == std::begin(upcaseRuns)) return c;
    --run;
    if (c > run->last || (c - run->first) % run->step != 0) return c;
    return static_cast<char16_t>(c + run->delta);
}

std::u16string upcased(std::u16string_view name) {
    std::u16string units(name.size(), u'\0');
    std::transform(name.begin(), name.end(), units.begin(), upcaseUnit);
    return units;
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

namespace {

bool matchesPlainPattern(std::u16string_view name, std::u16string_view pattern) {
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

}  // namespace

// A final ".*" also matches a name that lacks it: "abc.*" finds "abc", and
// "*.*" every name.
bool matchesPattern(std::u16string_view name, std::u16string_view pattern) {
    if (matchesPlainPattern(name, pattern)) return true;
    return pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == u".*" &&
           matchesPlainPattern(name, pattern.substr(0, pattern.size() - 2));
}

std::u16string_view patternPrefix(std::u16string_view pattern) {
    std::size_t end = pattern.find_first_of(u"*?");
    if (end == std::u16string_view::npos) return pattern;
    // The "." of a final ".*" need not be there.
    if (end > 0 && end == pattern.size() - 1 && pattern[end - 1] == u'.') --end;
    return pattern.substr(0, end);
}

// No unit is upper-cased across the ASCII boundary, so up to the prefix's
// first non-ASCII unit a matching name has ASCII units too, one byte each,
// and there it has a non-ASCII one. Past that the byte offsets of name and
// prefix may part: a few units change their UTF-8 length when upper-cased
// (U+0250 to U+2C6F, U+2C65 to U+023A, ...).
bool mayMatchBytes(std::string_view name, std::string_view prefix) {
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (i >= name.size()) return false;
        const auto a = static_cast<unsigned char>(prefix[i]);
        const auto b = static_cast<unsigned char>(name[i]);
        if (a >= 0x80) return b >= 0x80;
        if (b >= 0x80 || upcaseUnit(a) != upcaseUnit(b)) return false;
    }
    return true;
}

namespace {

bool isAscii(std::string_view bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

// A name equal to an ASCII name is ASCII too, and as long. Names with other
// units may be equal at different lengths, as U+0250 (two bytes) and
// U+2C6F (three) are.
bool mayEqualBytes(std::string_view name, std::string_view other) {
    if (name.size() != other.size() && (isAscii(other) || isAscii(name))) return false;
    return mayMatchBytes(name, other);
}

}  // namespace winsvc

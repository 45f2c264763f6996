// How Windows compares, orders and matches file names, on UTF-16 units and
// independent of any file system: the upcase mapping, the order an NTFS
// directory index keeps, and "*" / "?" patterns.
#pragma once

#include <string>
#include <string_view>

namespace winsvc {

// The upper case of one UTF-16 unit as an NTFS volume compares and orders
// names: its $UpCase table, one unit for one unit over the whole BMP.
char16_t upcaseUnit(char16_t c);

// Every unit of `name` upper-cased, the key an NTFS index sorts names by.
std::u16string upcased(std::u16string_view name);

// Equal once every unit is upper-cased.
bool equalIgnoringCase(std::u16string_view left, std::u16string_view right);

// The order of an NTFS index: ordinal on the upper-cased units, the shorter
// of two names that share a prefix first; names equal that way fall back to
// their own units. A strict weak order, for std::sort.
bool ntfsOrder(std::u16string_view left, std::u16string_view right);

// Whole-name match of "*" (any run of units) and "?" (any one unit),
// without regard to case, as FindFirstFileW matches long names; a final
// ".*" may also match nothing at all.
bool matchesPattern(std::u16string_view name, std::u16string_view pattern);

// The text every name that matches `pattern` begins with, but for case.
std::u16string_view patternPrefix(std::u16string_view pattern);

// A cheap first test, on the raw UTF-8 bytes of a name, of whether it can
// begin with `prefix` (also UTF-8) without regard to case. It may pass a
// name that does not match, never rejects one that does. It looks at the
// prefix's leading ASCII bytes only, which a matching name must meet with the
// same letters in either case, and passes whatever follows them to the full
// comparison. A matching name may have fewer or more bytes than the prefix
// once a non-ASCII unit comes: byte lengths are no test of a match.
bool mayMatchBytes(std::string_view name, std::string_view prefix);

// The same test for a whole name: whether the UTF-8 names `name` and
// `other` can be equal without regard to case. Names of different byte
// lengths can be, where a non-ASCII unit changes its UTF-8 length when
// upper-cased; an ASCII name only equals one of its own length.
bool mayEqualBytes(std::string_view name, std::string_view other);

}  // namespace winsvc

// Unicode text rules shared by the ledger features: trimming by the White_Space property and
// lower-casing by the simple one-to-one mapping, both from tables generated at build time out
// of the Unicode Character Database, so that every node normalises a name alike whatever its
// C library or locale.
//
// Texts are UTF-8. A byte that does not begin a well-formed sequence (overlong forms,
// surrogates and code points above U+10FFFF included) stands for itself as one invalid unit:
// it is never white space, counts as one character, and lower-casing replaces it by U+FFFD.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zovuduv::core {

// Whether `c` has the White_Space property (space, tab, line feed, NEL, no-break space, the
// ideographic space, ...).
bool IsUnicodeWhiteSpace(char32_t c);

// The simple lower-case mapping of `c` (U+212A KELVIN SIGN -> 'k', U+0130 -> 'i'); `c` itself
// when it has none.
char32_t SimpleLowerCase(char32_t c);

// `s` without leading and trailing White_Space characters.
std::string_view TrimUnicodeSpace(std::string_view s);

// `s` with every character replaced by its simple lower-case mapping. The result may differ
// in length from `s` (U+212A is three bytes, 'k' one).
std::string UnicodeLower(std::string_view s);

// The number of characters (code points) of `s`, each invalid byte counted as one.
size_t CountCodePoints(std::string_view s);

}  // namespace zovuduv::core

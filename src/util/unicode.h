// Unicode-aware trimming and lower-casing of UTF-8 texts. Bytes that are not valid UTF-8 are
// neither white space nor letters: they are kept as they are.
#pragma once

#include <string>
#include <string_view>

namespace kavrik::util {

// Length of the well-formed UTF-8 sequence at s[i], with its code point in *cp; 0 when the
// byte at s[i] does not begin one (overlong forms and surrogates included).
size_t decodeUtf8(std::string_view s, size_t i, char32_t* cp);

// The value of a hexadecimal digit, or -1.
int hexValue(char c);

// White space: blank, tab, line feed, vertical tab, form feed, carriage return, U+0085,
// U+00A0 and the Unicode space separators (U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000).
bool isUnicodeSpace(char32_t r);

// The text without white space at either end; inner white space stays.
std::string_view trimUnicodeSpace(std::string_view s);

// Every letter replaced by its simple lower-case mapping.
std::string lowerUnicode(std::string_view s);

}  // namespace kavrik::util

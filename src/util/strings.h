// Small text helpers: trimming, quoting and decimal numbers. Unicode-aware trimming is in
// util/unicode.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavrik::util {

// Blank, tab, line feed, vertical tab, form feed and carriage return.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// The text without the characters of set at either end (trim) or at its end (trimRight).
std::string_view trim(std::string_view s, std::string_view set = kAsciiSpace);
std::string_view trimRight(std::string_view s, std::string_view set = kAsciiSpace);

// A text in double quotes, with backslash escapes for quotes, backslashes and every
// non-printable character, bytes that are not UTF-8 as "\xNN" (the formatter's "%q").
std::string quote(std::string_view s);

// A JSON string: control characters, U+2028, U+2029 and the HTML-sensitive "<", ">" and "&"
// escaped, bytes that are not UTF-8 replaced by U+FFFD.
std::string quoteJson(std::string_view s);

// Byte by byte: quotes and backslashes escaped, ASCII control characters as "\xNN", every
// other byte as it is (how program lookups show a name).
std::string quoteBytes(std::string_view s);

// A number in decimal digits only, without a leading zero ("0" itself is one), of at most most:
// a port, a prefix length. None for anything else, a sign or a blank included.
std::optional<unsigned> parseDecimal(std::string_view s, unsigned most);

}  // namespace kavrik::util

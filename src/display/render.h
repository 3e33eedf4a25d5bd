// Line renderers of the configuration display. Both read JSON laid out one member or element
// per line, four blanks per level, as the display's encoder writes it.
#pragma once

#include <string>
#include <string_view>

namespace kavrik::display {

// The text for a terminal without colours; long strings are wrapped to width.
std::string PlainJSON(std::string_view text, int width);

// The same, every token wrapped in a colour sequence; keys take keyColour ("34" when empty).
// Ends with one more line feed than PlainJSON's text.
std::string ColorJSON(std::string_view text, std::string_view keyColour, int width);

// Wraps text, which starts at column on its line, to width bytes; the marker goes before
// every line feed inserted. A line feed in the text is shown as a backslash and n.
std::string multiLines(std::string_view text, int column, int width, std::string_view marker);

// Turns the encoder's escapes of "&", "<" and ">" back into the characters.
std::string decodeEscapeText(std::string_view text);

}  // namespace kavrik::display

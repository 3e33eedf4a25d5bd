// Feeds arbitrary bytes to both renderers and to the wrapper. The first two bytes choose the
// width (signed), the third the column; the rest is the text.
// Property: for texts without escape characters whose "]," and "}," lines end in their comma,
// ColorJSON without its colour sequences is PlainJSON's text plus a line feed.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "display/render.h"

namespace {

std::string stripColour(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      size_t j = i + 2;
      while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == ';')) {
        ++j;
      }
      if (j < s.size() && s[j] == 'm') {
        i = j;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string_view trimBlanks(std::string_view s) {
  const size_t b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) {
    return {};
  }
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

bool propertyApplies(std::string_view text) {
  if (text.find('\x1b') != std::string_view::npos) {
    return false;
  }
  size_t pos = 0;
  for (;;) {
    const size_t nl = text.find('\n', pos);
    const std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    const std::string_view t = trimBlanks(line);
    if ((t == "]," || t == "},") && line.back() != ',') {
      return false;
    }
    if (nl == std::string_view::npos) {
      return true;
    }
    pos = nl + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) {
    return 0;
  }
  // Widths from -1023 to 1023, negative ones included; the display uses 120.
  const int width = static_cast<int16_t>((data[0] << 8 | data[1]) & 0x83ff) % 1024;
  const int column = data[2];
  const std::string_view text(reinterpret_cast<const char*>(data + 3), size - 3);

  const std::string plain = kavrik::display::PlainJSON(text, width);
  const std::string colour = kavrik::display::ColorJSON(text, "", width);
  (void)kavrik::display::multiLines(text, column, width, "M");
  (void)kavrik::display::decodeEscapeText(text);
  if (propertyApplies(text) && stripColour(colour) != plain + "\n") {
    std::abort();
  }
  return 0;
}

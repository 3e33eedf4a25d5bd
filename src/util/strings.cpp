/*
 * Trims, quotes and parses short texts. Trimming returns views into the caller's text, valid only
 * as long as that text is, while the quoting functions build new strings. quote and quoteJson walk
 * the text with decodeUtf8, stepping over a whole sequence when it decodes and over a single byte
 * when it does not; quoteBytes never decodes.
 */
#include "util/strings.h"

#include <array>
#include <cstdio>

#include "util/unicode.h"

namespace kavrik::util {

std::string_view trim(std::string_view s, std::string_view set) {
  const size_t b = s.find_first_not_of(set);
  if (b == std::string_view::npos) {
    return {};
  }
  // The second search cannot fail, since b already found a character outside set. For "  ab " b is
  // 2 and the last match 3, which gives a length of 2.
  return s.substr(b, s.find_last_not_of(set) - b + 1);
}

std::string_view trimRight(std::string_view s, std::string_view set) {
  const size_t e = s.find_last_not_of(set);
  return e == std::string_view::npos ? std::string_view{} : s.substr(0, e + 1);
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  std::array<char, 16> buf{};
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = decodeUtf8(s, i, &cp);
    if (n == 0) {
      std::snprintf(buf.data(), buf.size(), "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf.data();
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          std::snprintf(buf.data(), buf.size(), "\\x%02x", cp);
          out += buf.data();
        } else if (cp >= 0x80 && cp < 0xA0) {
          std::snprintf(buf.data(), buf.size(), "\\u%04x", cp);
          out += buf.data();
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string quoteJson(std::string_view s) {
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    const size_t n = decodeUtf8(s, i, &cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0x2028:
        out += "\\u2028";
        break;
      case 0x2029:
        out += "\\u2029";
        break;
      default:
        // Control characters, and the HTML-sensitive < > & so that the text is safe to embed.
        if (cp < 0x20 || cp == '<' || cp == '>' || cp == '&') {
          out += "\\u00";
          out += kHex[cp >> 4];
          out += kHex[cp & 0xF];
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string quoteBytes(std::string_view s) {
  std::string out = "\"";
  // Where char is signed, bytes from 0x80 up are negative; the unsigned cast below keeps them from
  // passing for control characters.
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      std::array<char, 8> buf{};
      std::snprintf(buf.data(), buf.size(), "\\x%02x", static_cast<unsigned char>(c));
      out += buf.data();
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::optional<unsigned> parseDecimal(std::string_view s, unsigned most) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) {
    return std::nullopt;
  }
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const auto d = static_cast<unsigned>(c - '0');
    // Tests v * 10 + d against most without computing it, so v cannot overflow. With most 65535
    // and v 6553, a digit 5 passes (65530 / 10 is 6553) and a digit 6 fails (65529 / 10 is 6552).
    // d > most comes first because most - d would wrap around.
    if (d > most || v > (most - d) / 10) {
      return std::nullopt;
    }
    v = v * 10 + d;
  }
  return v;
}

}  // namespace kavrik::util

/*
 * Decodes UTF-8 strictly and builds trimming and lower-casing on top of it. decodeUtf8 does all
 * the validation; decodeFront and decodeBack turn its failure into kInvalid with length 1, which
 * stops a trim and makes lowerUnicode copy the byte unchanged. Lower-casing beyond ASCII takes its
 * mapping from a C library locale shared by the whole process, and encode writes the result back
 * as UTF-8.
 */
#include "util/unicode.h"

#include <clocale>
#include <cwctype>
#include <utility>

namespace kavrik::util {
namespace {

// Lies above U+10FFFF, so it never equals a decoded code point.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes the rune at the front of s: (rune, length), or (kInvalid, 1) for a byte that does
// not begin a well-formed sequence.
std::pair<char32_t, size_t> decodeFront(std::string_view s) {
  char32_t r = 0;
  const size_t len = decodeUtf8(s, 0, &r);
  if (len == 0) {
    return {kInvalid, 1};
  }
  return {r, len};
}

// Decodes the rune that ends s, in the same way.
std::pair<char32_t, size_t> decodeBack(std::string_view s) {
  // Steps back over continuation bytes to the nearest other byte, which must begin a sequence that
  // ends exactly at the end of s. For 'a' followed by a stray 0x80, k is 2 at 'a' but the decoded
  // length is 1, so the last byte is invalid.
  for (size_t k = 1; k <= 4 && k <= s.size(); ++k) {
    const auto b = static_cast<unsigned char>(s[s.size() - k]);
    if ((b & 0xC0) != 0x80) {
      auto [r, len] = decodeFront(s.substr(s.size() - k));
      if (len == k) {
        return {r, len};
      }
      break;
    }
  }
  return {kInvalid, 1};
}

// Does not validate r. U+00E9 takes the two-byte branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
void encode(char32_t r, std::string& out) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// The case tables of the C library's UTF-8 locale, independent of the process's own locale.
locale_t utf8Locale() {
  // Created once, on the first call, and kept until the process ends. It is null when neither
  // spelling of the name is available, and callers must check for that.
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (l == static_cast<locale_t>(nullptr)) {
      l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(nullptr));
    }
    return l;
  }();
  return loc;
}

}  // namespace

// i must be below s.size(), since s[i] is read before any check. *cp is written only on success.
size_t decodeUtf8(std::string_view s, size_t i, char32_t* cp) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t n = 0;
  char32_t v = 0;
  char32_t min = 0;
  if ((c & 0xE0) == 0xC0) {
    n = 2, v = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, v = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() - i < n) {
    return 0;
  }
  for (size_t k = 1; k < n; ++k) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) {
      return 0;
    }
    v = (v << 6) | (d & 0x3F);
  }
  // min catches overlong forms: C0 AF has the right bit patterns but yields 0x2F, below the 0x80
  // that two bytes must reach.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
    return 0;
  }
  *cp = v;
  return n;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view trimUnicodeSpace(std::string_view s) {
  while (!s.empty()) {
    auto [r, len] = decodeFront(s);
    if (r == kInvalid || !isUnicodeSpace(r)) {
      break;
    }
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    auto [r, len] = decodeBack(s);
    if (r == kInvalid || !isUnicodeSpace(r)) {
      break;
    }
    s.remove_suffix(len);
  }
  return s;
}

std::string lowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const locale_t loc = utf8Locale();
  while (!s.empty()) {
    auto [r, len] = decodeFront(s);
    if (r == kInvalid) {
      out += s[0];
    } else if (r < 0x80) {
      out += static_cast<char>(r >= 'A' && r <= 'Z' ? r + ('a' - 'A') : r);
    } else if (loc == static_cast<locale_t>(nullptr)) {
      out.append(s.substr(0, len));
    } else {
      // The lower-case letter can take a different number of bytes than the original, so the
      // reserve above is only an estimate and the result is encoded afresh.
      encode(static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc)), out);
    }
    s.remove_prefix(len);
  }
  return out;
}

}  // namespace kavrik::util

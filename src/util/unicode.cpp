#include "util/unicode.h"

#include <clocale>
#include <cwctype>
#include <utility>

namespace kavrik::util {
namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes the rune at the front of s: (rune, length), or (kInvalid, 1) for a byte that does
// not begin a well-formed sequence (overlong forms and surrogates included).
std::pair<char32_t, size_t> decodeFront(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    return {b0, 1};
  }
  size_t len = 0;
  char32_t r = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {kInvalid, 1};
  }
  if (s.size() < len) {
    return {kInvalid, 1};
  }
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) {
      return {kInvalid, 1};
    }
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    return {kInvalid, 1};
  }
  return {r, len};
}

// Decodes the rune that ends s, in the same way.
std::pair<char32_t, size_t> decodeBack(std::string_view s) {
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

bool IsUnicodeSpace(char32_t r) {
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

std::string_view TrimUnicodeSpace(std::string_view s) {
  while (!s.empty()) {
    auto [r, len] = decodeFront(s);
    if (r == kInvalid || !IsUnicodeSpace(r)) {
      break;
    }
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    auto [r, len] = decodeBack(s);
    if (r == kInvalid || !IsUnicodeSpace(r)) {
      break;
    }
    s.remove_suffix(len);
  }
  return s;
}

std::string LowerUnicode(std::string_view s) {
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
      encode(static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc)), out);
    }
    s.remove_prefix(len);
  }
  return out;
}

}  // namespace kavrik::util

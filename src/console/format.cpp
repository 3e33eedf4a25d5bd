#include "console/format.h"

#include <array>
#include <cstdio>

#include "util/unicode.h"

namespace kavrik::console {
namespace {

std::string valueText(const Arg& a) {
  struct V {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    // Braces here would pick the initializer-list constructor: two characters, not one.
    std::string operator()(char c) const { return std::string(1, c); }  // NOLINT
  };
  return std::visit(V{}, a.get());
}

std::string charText(const Arg& a) {
  if (const auto* i = std::get_if<int64_t>(&a.get())) {
    return std::string(1, static_cast<char>(*i));  // NOLINT(modernize-return-braced-init-list)
  }
  return valueText(a);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  std::array<char, 16> buf{};
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = util::DecodeUtf8(s, i, &cp);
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

std::string Format(std::string_view format, std::span<const Arg> args) {
  std::string out;
  out.reserve(format.size() + 32);
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char verb = format[++i];
    bool plus = false;
    if (verb == '+' && i + 1 < format.size()) {
      plus = true;
      verb = format[++i];
    }
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[next++];
    switch (verb) {
      case 'q':
        out += Quote(valueText(a));
        break;
      case 'c':
        out += charText(a);
        break;
      default:
        (void)plus;
        out += valueText(a);
        break;
    }
  }
  return out;
}

}  // namespace kavrik::console

/*
 * Copies the format in one pass, giving each placeholder the next argument in order. The type an
 * Arg holds, not the verb, decides its text; only %q and %c add handling of their own. Argument
 * text is not scanned again, so a "%" inside a value stays literal.
 */
#include "console/format.h"

#include <array>
#include <cstdio>

#include "util/strings.h"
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

// An integer becomes the one byte of its low eight bits, so 65 and 321 both give "A"; other types
// fall back to valueText.
std::string charText(const Arg& a) {
  if (const auto* i = std::get_if<int64_t>(&a.get())) {
    return std::string(1, static_cast<char>(*i));  // NOLINT(modernize-return-braced-init-list)
  }
  return valueText(a);
}

}  // namespace

std::string formatText(std::string_view format, std::span<const Arg> args) {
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
    // Tested before the argument check, so "%%" uses up no argument: "%d%%" with 5 gives "5%".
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
        out += util::quote(valueText(a));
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

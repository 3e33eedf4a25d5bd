// The small printf-style formatter behind every message the program prints.
// Placeholders: "%s" text, "%d" decimal integer, "%v" a value in its default form,
// "%c" a character, "%q" a double-quoted text with backslash escapes, "%+v" a value
// with field names (callers pass that form already rendered), "%%" a percent sign.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace kavrik::console {

class Arg {
 public:
  Arg(std::string_view s) : v_(std::string(s)) {}    // NOLINT(google-explicit-constructor)
  Arg(const std::string& s) : v_(s) {}               // NOLINT(google-explicit-constructor)
  Arg(const char* s) : v_(std::string(s)) {}         // NOLINT(google-explicit-constructor)
  Arg(int i) : v_(static_cast<int64_t>(i)) {}        // NOLINT(google-explicit-constructor)
  Arg(long i) : v_(static_cast<int64_t>(i)) {}       // NOLINT(google-explicit-constructor)
  Arg(long long i) : v_(static_cast<int64_t>(i)) {}  // NOLINT(google-explicit-constructor)
  Arg(unsigned i) : v_(static_cast<int64_t>(i)) {}   // NOLINT(google-explicit-constructor)
  Arg(bool b) : v_(b) {}                             // NOLINT(google-explicit-constructor)
  Arg(char c) : v_(c) {}                             // NOLINT(google-explicit-constructor)

  const std::variant<std::string, int64_t, bool, char>& get() const { return v_; }

 private:
  std::variant<std::string, int64_t, bool, char> v_;
};

using Args = std::initializer_list<Arg>;

// Fills the placeholders of format with args, in order. A placeholder without an argument
// becomes "%!X(MISSING)"; unused arguments are dropped.
std::string formatText(std::string_view format, std::span<const Arg> args);
inline std::string formatText(std::string_view format, Args args = {}) {
  return formatText(format, std::span<const Arg>(args.begin(), args.size()));
}

}  // namespace kavrik::console

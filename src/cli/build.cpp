/*
 * Finds the highest build number by folding revision texts in one at a time, and prints it in the
 * version banner, plain or coloured.
 */
#include "cli/build.h"

#include <charconv>

#include "console/sgr.h"

namespace kavrik::cli {

int GetBuild(int build, std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    return build;
  }
  std::string_view rest = text.substr(colon + 1);
  int value = 0;
  // From "$Rev: 6137 $" the text after the colon is cut to "6137"; with a build of 5502 so far,
  // the result is 6137.
  if (!rest.empty()) {
    rest.remove_suffix(1);  // the closing "$"
    while (!rest.empty() && rest.front() == ' ') {
      rest.remove_prefix(1);
    }
    while (!rest.empty() && rest.back() == ' ') {
      rest.remove_suffix(1);
    }
    std::string_view digits = rest;
    // from_chars takes a minus sign but no plus, so one plus is dropped by hand.
    if (!digits.empty() && digits.front() == '+') {
      digits.remove_prefix(1);
      if (!digits.empty() && digits.front() == '-') {
        digits = {};  // "+-5" is not a number
      }
    }
    int parsed = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    // The whole text must be a number that fits an int; otherwise value stays 0 and cannot raise
    // the build.
    if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) {
      value = parsed;
    }
  }
  return value > build ? value : build;
}

std::string versionBanner(int build, console::Colour colour) {
  const std::string number = std::to_string(build);
  if (colour == console::Colour::Off) {
    return std::string("\nKavrik (version ") + kVersion + ", build " + number + ")\n";
  }
  using console::sgr::paint;
  return "\n" + paint(console::sgr::kBannerName, "Kavrik ") + "(version " +
         paint(console::sgr::kBannerVersion, kVersion) + ", build " +
         paint(console::sgr::kBannerBuild, number) + ")\n";
}

void showVersion(int build, console::Colour colour) {
  console::writeStdout(versionBanner(build, colour));
}

}  // namespace kavrik::cli

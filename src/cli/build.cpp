#include "cli/build.h"

#include <charconv>

#include "console/format.h"
#include "console/status.h"

namespace kavrik::cli {
namespace {
int gBuild = 0;
}  // namespace

void GetBuild(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    return;
  }
  std::string_view rest = text.substr(colon + 1);
  int value = 0;
  if (!rest.empty()) {
    rest.remove_suffix(1);  // the closing "$"
    while (!rest.empty() && rest.front() == ' ') {
      rest.remove_prefix(1);
    }
    while (!rest.empty() && rest.back() == ' ') {
      rest.remove_suffix(1);
    }
    std::string_view digits = rest;
    if (!digits.empty() && digits.front() == '+') {
      digits.remove_prefix(1);
      if (!digits.empty() && digits.front() == '-') {
        digits = {};  // "+-5" is not a number
      }
    }
    int parsed = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) {
      value = parsed;
    }
  }
  if (value > gBuild) {
    gBuild = value;
  }
}

int BuildNumber() { return gBuild; }
void ResetBuildForTest() { gBuild = 0; }

std::string VersionBanner(bool mono) {
  if (mono) {
    return console::Format("\nKavrik (version %s, build %d)\n", {kVersion, gBuild});
  }
  return console::Format(
      "\n\x1b[38;5;13;1mKavrik \x1b[0m(version \x1b[38;5;27m%s\x1b[0m, build "
      "\x1b[38;5;33m%d\x1b[0m)\n",
      {kVersion, gBuild});
}

void showVersion(bool mono) { console::Out(VersionBanner(mono)); }

}  // namespace kavrik::cli

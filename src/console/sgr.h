// The select-graphic-rendition codes of every coloured output, by role. A code is written as
// "\x1b[" CODE "m", and what it colours is closed with a full reset.
#pragma once

#include <string>
#include <string_view>

namespace kavrik::console::sgr {

inline constexpr std::string_view kReset = "0";

// Status lines: the label is bold in its colour, the message in the text colour.
struct KindColours {
  std::string_view label;
  std::string_view text;
};
inline constexpr KindColours kSuccess = {"38;5;22", "38;5;28"};
inline constexpr KindColours kAbort = {"38;5;124", "38;5;9"};
inline constexpr KindColours kWarning = {"38;5;166", "38;5;208"};
// The values of a status line, by placeholder ("%s", "%d", "%v").
inline constexpr std::string_view kTextValue = "38;5;32";
inline constexpr std::string_view kNumberValue = "38;5;36";
inline constexpr std::string_view kOtherValue = "38;5;2";
// The second line of a status line that carries an error.
inline constexpr std::string_view kErrorLabel = "38;5;1;1";
inline constexpr std::string_view kErrorText = "38;5;196";

// Banners: the version banner and the PID banner.
inline constexpr std::string_view kBannerName = "38;5;13;1";
inline constexpr std::string_view kBannerVersion = "38;5;27";
inline constexpr std::string_view kBannerBuild = "38;5;33";
inline constexpr std::string_view kPidLabel = "38;5;27;1";
inline constexpr std::string_view kPidValue = "38;5;13";

// The configuration display: its header, and the tokens of the coloured JSON.
inline constexpr std::string_view kHeaderLabel = "1;1";
inline constexpr std::string_view kHeaderPath = "38;5;19";
inline constexpr std::string_view kJsonKey = "34";  // when the caller names no key colour
inline constexpr std::string_view kJsonBracket = "35;1";
inline constexpr std::string_view kJsonPunctuation = "31;1";
inline constexpr std::string_view kJsonBool = "32";
inline constexpr std::string_view kJsonNull = "38;5;209";
inline constexpr std::string_view kJsonString = "38;5;33";
inline constexpr std::string_view kJsonOther = "38;5;205";
inline constexpr std::string_view kJsonComment = "37";

// The usage screen.
inline constexpr std::string_view kUsageHeading = "1";
inline constexpr std::string_view kUsageProgram = "0;34;1";
inline constexpr std::string_view kUsageOption = "31";
inline constexpr std::string_view kUsageEquals = "38;5;28";
inline constexpr std::string_view kUsagePlaceholder = "35";
inline constexpr std::string_view kUsagePath = "38;5;27";

// "\x1b[" code "m".
inline std::string start(std::string_view code) {
  std::string s = "\x1b[";
  s += code;
  s += 'm';
  return s;
}

// text in code, then a full reset.
inline std::string paint(std::string_view code, std::string_view text) {
  std::string s = start(code);
  s += text;
  s += "\x1b[0m";
  return s;
}

}  // namespace kavrik::console::sgr

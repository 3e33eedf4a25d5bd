// The build number, raised by each module's revision text, and the version banner.
#pragma once

#include <string>
#include <string_view>

#include "console/status.h"

namespace kavrik::cli {

inline constexpr const char* kVersion = "1.1";

// Revision texts of the program's modules, registered at start-up.
inline constexpr const char* kRevMain = "$Rev: 6137 $";
inline constexpr const char* kRevConfig = "$Rev: 5502 $";
inline constexpr const char* kRevCommon = "$Rev: 5502 $";
inline constexpr const char* kRevUsage = "$Rev: 5389 $";
inline constexpr const char* kRevProcattr = "$Rev: 5347 $";
inline constexpr const char* kRevPassword = "$Rev: 5546 $";

// Takes a revision text ("$Rev: N $") and the build number so far; the result is N when N
// is larger.
int GetBuild(int build, std::string_view text);

std::string versionBanner(int build, console::Colour colour);
void showVersion(int build, console::Colour colour);

}  // namespace kavrik::cli

// Pieces of the configuration display and of the usage screen, apart so that they can be
// tested without a process.
#pragma once

#include <optional>
#include <string>

#include "config/records.h"
#include "console/status.h"

namespace kavrik::display {

// Shows the four certificate and CA lists of every tunnel as "[]" rather than null.
void fillAbsentLists(config::Config& cfg);

// Whether any certificate entry, on either side of any tunnel, has a non-blank pass phrase.
bool hasPassphrase(const config::Config& cfg);

// Replaces every non-blank pass phrase by one star per byte; blank ones stay as they are.
void maskPassphrases(config::Config& cfg);

// "Configuration file: PATH" and a line feed.
std::string configHeader(const std::string& path, console::Colour colour);

// The rendered configuration (without the header), plain or coloured; width 120.
std::string renderConfig(const config::Config& cfg, console::Colour colour);

// The usage screen; dir is the program's directory, or none when it cannot be found.
std::string usageText(const std::optional<std::string>& dir);

}  // namespace kavrik::display

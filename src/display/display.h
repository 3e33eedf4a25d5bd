// The configuration display and the usage screen.
#pragma once

#include <string>

namespace kavrik::display {

// Reads the file at configPath once more into the display view and prints it.
void showConfig(const std::string& configPath, bool mono, bool passphrase);

// Prints the usage screen (always coloured).
void showUsage();

}  // namespace kavrik::display

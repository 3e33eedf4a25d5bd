// The configuration display and the usage screen.
#pragma once

#include <string>

#include "console/status.h"

namespace kavrik::display {

// Reads the file at configPath once more into the display view and prints it; a failure, to
// end the run with, comes back before anything is printed. Pass phrases are starred unless
// passphrase is set, which only root may ask for when there is one to show.
console::Fatal showConfig(const std::string& configPath, console::Colour colour, bool passphrase);

// Prints the usage screen (always coloured).
void showUsage();

}  // namespace kavrik::display

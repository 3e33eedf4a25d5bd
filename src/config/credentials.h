// Loading of the certificate, key and CA files that the configuration names.
#pragma once

#include <string>

#include "config/config.h"

namespace kavrik::config {

// Resolves, reads and checks every credential file of cfg, prompting for pass phrases when
// needed, and writes the loaded texts back into cfg. Ends the process on failure.
void loadFiles(Config& cfg, const std::string& configPath, bool mono);

}  // namespace kavrik::config

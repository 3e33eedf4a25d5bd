// The configuration as the modes read it: kavrik's (the daemon's handover file included) and
// kavrik-check's, through one sequence so that both read and warn alike.
#pragma once

#include <string>

#include "config/read_config.h"
#include "console/status.h"

namespace kavrik::cli {

// Finds and reads the configuration (the --config value, or the search), with lint warning
// about what it holds that is probably not meant and, under "strict", ending on it
// (config::readConfig). A failure ends the process.
config::LoadedConfig readConfiguration(const std::string& configValue, bool lint,
                                       console::Reporter& out);

}  // namespace kavrik::cli

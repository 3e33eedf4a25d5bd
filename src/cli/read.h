// The configuration as the modes read it: kavrik's (the daemon's handover file included) and
// kavrik-check's, through one sequence so that both read and warn alike.
#pragma once

#include <string>

#include "config/credentials.h"
#include "config/read_config.h"
#include "console/status.h"
#include "engine/engine.h"

namespace kavrik::cli {

// Finds and reads the configuration (the --config value, or the search), with lint warning
// about what it holds that is probably not meant and, under "strict", ending on it
// (config::readConfig). A failure ends the process.
config::LoadedConfig readConfiguration(const std::string& configValue, bool lint,
                                       console::Reporter& out);

// A reload's reading of the file at path (absolute): the same reader, its warnings and
// "strict", then credential loading with the pass phrases known and no prompt, and the user
// settled as the start settles it.
engine::Reread rereadConfiguration(const std::string& path, console::Sink& out,
                                   const config::KnownPassphrases& known);

}  // namespace kavrik::cli

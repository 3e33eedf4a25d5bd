// Reading the configuration: the directory helpers, the search for the file, and readConfig.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "config/records.h"
#include "console/status.h"
#include "util/error.h"

namespace kavrik::config {

Result<std::string> HomeDir();
Result<std::string> ExecDir();

// The configuration in use and the path of its file: the --config value as typed (relative
// or not), or the place where the search found it. Credential file names are resolved
// against this path's directory.
struct LoadedConfig {
  Config config;
  std::string path;
  std::vector<std::string> unknownKeys;  // places of the keys that named no field
};

// The places the search looks at, passed in so that its order and its reports can be checked
// without touching the real home directory or /etc.
struct SearchPlaces {
  std::function<Result<std::string>()> homeDir = HomeDir;
  std::function<Result<std::string>()> execDir = ExecDir;
  std::function<Result<std::string>(const std::string&)> absPath;  // util::absPath when empty
  std::string fixedPath = "/etc/kavrik/config.json";
};

// Reads the file named by configValue, or else the first one found in places. Warnings go
// to out as they arise; a failure that ends the run is returned.
Result<LoadedConfig, console::StatusLine> locateConfig(const std::string& configValue,
                                                       const SearchPlaces& places,
                                                       console::Sink& out);

// locateConfig over the real places.
Result<LoadedConfig, console::StatusLine> readConfig(const std::string& configValue,
                                                     console::Sink& out);

}  // namespace kavrik::config

// The configuration search behind readConfig, with the places it looks at passed in, so that
// the order and the reports can be checked without touching the real home directory or /etc.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"

namespace kavrik::config {

struct SearchPlaces {
  std::function<Result<std::string>()> homeDir = HomeDir;
  std::function<Result<std::string>()> execDir = ExecDir;
  std::function<Result<std::string>(const std::string&)> absPath;  // util::AbsPath when empty
  std::string fixedPath = "/etc/kavrik/config.json";
};

// One status line that readConfig prints: a warning, or the abort that ends the run.
struct Report {
  bool abort = false;
  int code = -1;
  std::string format;
  std::optional<std::string> arg;  // the single "%s" value, if any
  Status err;                      // appended as the error text when set
};

// Fills cfg and path from the --config value or the search, and returns the status lines
// to print in order; when the last one aborts, cfg and path are to be ignored.
std::vector<Report> locateConfig(const std::string& configValue, Config& cfg, std::string& path,
                                 const SearchPlaces& places);

}  // namespace kavrik::config

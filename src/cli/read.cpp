#include "cli/read.h"

#include "config/lint.h"

namespace kavrik::cli {

config::LoadedConfig readConfiguration(const std::string& configValue, bool lint,
                                       console::Reporter& out) {
  auto read = config::readConfig(configValue, out);
  if (!read) {
    out.end(read.error());
  }
  if (lint) {
    config::lintConfig(*read, out);
  }
  return std::move(*read);
}

}  // namespace kavrik::cli

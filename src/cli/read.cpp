#include "cli/read.h"

namespace kavrik::cli {

config::LoadedConfig readConfiguration(const std::string& configValue, bool lint,
                                       console::Reporter& out) {
  auto read =
      config::readConfig(configValue, out, lint ? config::Lint::Report : config::Lint::Skip);
  if (!read) {
    out.end(read.error());
  }
  return std::move(*read);
}

}  // namespace kavrik::cli

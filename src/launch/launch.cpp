// Interim stubs; replaced by the launcher.
#include "launch/launch.h"

#include "console/status.h"

namespace kavrik::launch {

Prepared Prepare(config::Config& /*cfg*/, bool /*mono*/) { return {}; }

void Relaunch(const Prepared& /*prepared*/, const Options& opts) {
  console::OutputError(true, 4, opts.mono, "Failed to start daemon process.");
}

Status DeleteTempFiles(const std::string& /*path*/) { return std::nullopt; }

}  // namespace kavrik::launch

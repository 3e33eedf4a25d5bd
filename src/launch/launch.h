// Relaunch under the configured user through the handover file.
#pragma once

#include <string>

#include "config/config.h"
#include "util/error.h"

namespace kavrik::launch {

struct Options {
  bool mono = false;
  bool showPid = false;
};

// Steps run in the foreground mode and the default mode: the target user (written into cfg),
// the target identity and the JSON conversion. Ends the process on failure.
struct Prepared {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::string json;
};
Prepared Prepare(config::Config& cfg, bool mono);

// Writes the handover file and starts the relaunched process; ends the process on failure.
void Relaunch(const Prepared& prepared, const Options& opts);

// Removes path when it lies directly inside the temporary directory.
Status DeleteTempFiles(const std::string& path);

}  // namespace kavrik::launch

// Relaunch under the configured user through the handover file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/records.h"
#include "console/status.h"
#include "util/error.h"

namespace kavrik::launch {

// The options the relaunched process is given again.
struct Options {
  bool mono = false;
  bool showPid = false;
};

// Steps run in the foreground mode and the default mode: the target user (written into cfg),
// the target identity and the JSON conversion. A failure ends the run.
struct Prepared {
  std::string user;
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::string json;
};
Result<Prepared, console::StatusLine> Prepare(config::Config& cfg);

// Writes the handover file and starts the relaunched process. After a failure the handover
// file is deleted (a warning to out when that fails too) and the failure ends the run.
console::Fatal Relaunch(const Prepared& prepared, const Options& opts, console::Sink& out);

// Removes path when its cleaned form lies directly inside the temporary directory; any
// other path is left alone and gives no error.
Status DeleteTempFiles(const std::string& path);

// The relaunched process's arguments after the program path.
std::vector<std::string> DaemonArgs(const std::string& program, const std::string& handover,
                                    const Options& opts);

// The running program's file: the first command-line word, found along PATH when it holds
// no "/", made absolute and cleaned.
Result<std::string> ProgramPath();

}  // namespace kavrik::launch

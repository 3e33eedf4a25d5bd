// The launcher's side of the relaunch under the configured user: preparing the identity and
// the configuration's JSON, writing the handover file, starting the daemon and waiting for its
// ready report. The pieces live beside it (handover, ready, spawn, users); the daemon's run is
// the engine's.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "config/records.h"
#include "console/status.h"
#include "launch/spawn.h"
#include "util/error.h"

namespace kavrik::launch {

// The options the relaunched process is given again.
struct Options {
  bool mono = false;
  bool showPid = false;
};

// What the relaunch needs of the configuration: the target user, its ids, and the
// configuration as JSON for the handover file.
struct Prepared {
  std::string user;
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::string json;
};

// Steps run in the foreground mode and the default mode: the target user (written into cfg),
// the target identity and the JSON conversion. A failure ends the run.
Result<Prepared, console::StatusLine> prepare(config::Config& cfg);

// The identity the relaunched process gets beyond its ids. Only root can set supplementary
// groups (the target user's), and only root dropping to another user has capabilities to
// shed, all but the low-port one.
Result<Identity> targetIdentity(const Prepared& prepared);

// How long the launcher waits for the relaunched process to report its start.
inline constexpr std::chrono::seconds kReadyBound{30};

// Writes the handover file, starts the relaunched process and waits for its report on the
// ready channel, for at most bound. Returns the code to exit with: 0 when the relaunched
// process serves (or has no tunnel to serve), its own exit code when it aborted, having said
// why itself. A failure of the launch, the relaunched process's end without a report
// included, ends the run; a process that has not reported within bound is sent SIGTERM.
// Whenever the relaunched process has not said that the handover file is gone, the launcher
// removes it (a warning to out when that fails).
Result<int, console::StatusLine> relaunch(const Prepared& prepared, const Options& opts,
                                          console::Sink& out,
                                          std::chrono::milliseconds bound = kReadyBound);

// Removes path when it begins with tempDir(), byte for byte, and its cleaned form lies
// directly inside that directory; any other path is left alone and gives no error.
Status DeleteTempFiles(const std::string& path);

// The relaunched process's argv: program first, then "--daemon --config HANDOVER" and the
// options given again.
std::vector<std::string> daemonArgs(const std::string& program, const std::string& handover,
                                    const Options& opts);

// The running program's file: the first command-line word, found along PATH when it holds
// no "/", made absolute and cleaned.
Result<std::string> programPath();

}  // namespace kavrik::launch

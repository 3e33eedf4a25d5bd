// The tunnel engine: runDaemon serves every tunnel of a configuration until a stop signal.
//
// Threads: one event loop per CPU of the process's affinity mask (engine/loops.h); every loop
// accepts on its copy of each tunnel's listening socket (engine/tunnel.h), and a connection's
// handshake, dial and relay stay on the loop that accepted it (engine/connection.h,
// engine/relay.h), so no relay needs a lock or a strand. A tunnel's connection limit and its
// back-off after failed accepts are shared by its loops (engine/admission.h). How each side of
// a tunnel is plain or TLS is in engine/sides.h; the streams in engine/stream.h and
// engine/tls_stream.h; the signals, the drain and the reload in engine/daemon.cpp and
// engine/reload.h. The main thread only waits for signals.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "config/credentials.h"
#include "config/records.h"
#include "console/status.h"

namespace kavrik::engine {

// A reload's reading of the configuration file: by the start's own steps (the reader with
// its warnings and "strict", credential loading without a prompt), or the line the start
// would have ended with. unreadable: the file could not be opened at all.
struct Reread {
  std::optional<config::Config> config;
  console::Fatal failure;
  bool unreadable = false;
};
using Rereader = std::function<Reread(console::Sink& out, const config::KnownPassphrases& known)>;

struct Options {
  bool showPid = false;
  // Called once every tunnel has tried to open its listener and at least one listens (at
  // once with no tunnels), after the status lines reported until then have been written.
  // Not called when the start ends in an abort.
  std::function<void()> started;
  // The configuration file a SIGHUP reads again (absolute), and how; without them a SIGHUP
  // reloads the certificates of the running tunnels only.
  std::string configPath;
  Rereader reread;
};

// Runs every tunnel of cfg until SIGINT, SIGTERM or SIGQUIT, its status lines going to out;
// ends the process itself: 0 after a stop signal, 4 when no tunnel could be started, 2 from
// an invalid TLS setting. The pass phrases and key texts of cfg are wiped once the tunnels
// have their copies.
//
// SIGHUP reloads the whole configuration file (engine/reload.h); SIGUSR1 opens the connection
// log again. A SIGHUP that comes with a hang-up of the controlling terminal still ends the
// process, killed by the signal.
[[noreturn]] void runDaemon(config::Config& cfg, const Options& opts, console::Reporter& out);

}  // namespace kavrik::engine

// The tunnel engine: one listener per tunnel, one relay per accepted connection.
//
// Threads: one io_context per CPU in the process's affinity mask, each run by one thread, but
// never more than a quarter of the descriptor limit leaves room for (each loop holds 11
// descriptors of its own and a copy of every listening socket: see loopCount). The soft
// descriptor limit is raised to the hard one first. One more thread, off the loops, gives
// memory back once the process goes quiet. Every loop accepts on its copy of each tunnel's
// listening socket, and a connection's handshake, dial and relay stay on the loop that
// accepted it, so no relay needs a lock or a strand. A tunnel's connection limit and its
// back-off after failed accepts are shared by its loops. With several loops each has an
// OpenSSL library context of its own, in which its TLS contexts are made (a listener's share
// their sessions across loops; a reload swaps every loop's at once). The main thread only waits
// for a stop signal.
//
// Pieces, for whoever adds to them: engine/stream.h (the connection type, plain and the base
// for TLS), engine/relay.h (pipeAndClose), engine/net.h (listening, dialling, time-outs),
// engine/seams.h (where TLS plugs in).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "config/records.h"
#include "console/status.h"

namespace kavrik::engine {

struct Options {
  bool showPid = false;
  // Called once every tunnel has tried to open its listener and at least one listens (at
  // once with no tunnels), after the status lines reported until then have been written.
  // Not called when the start ends in an abort.
  std::function<void()> started;
};

// Runs every tunnel of cfg until SIGINT, SIGTERM or SIGQUIT, its status lines going to out;
// ends the process itself: 0 after a stop signal, 4 when no tunnel could be started, 2 from
// an invalid TLS setting. The pass phrases and key texts of cfg are wiped once the tunnels
// have their copies.
//
// SIGHUP reloads: the connection log is opened again, and every TLS tunnel's certificate, key
// and CA files are read again (engine/reload.h). A SIGHUP that comes with a hang-up of the
// controlling terminal still ends the process, killed by the signal.
[[noreturn]] void runDaemon(config::Config& cfg, const Options& opts, console::Reporter& out);

// The endpoint text: host and port, the host put in brackets when it contains a colon.
std::string endpointText(const std::string& host, int32_t port);

}  // namespace kavrik::engine

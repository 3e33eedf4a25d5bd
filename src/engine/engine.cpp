// Interim stub; replaced by the engine.
#include "engine/engine.h"

#include "console/status.h"

namespace kavrik::engine {

void runDaemon(const config::Config& /*cfg*/, const Options& opts) {
  console::OutputError(true, 4, opts.mono, "No tunnels were activated.");
  __builtin_unreachable();
}

}  // namespace kavrik::engine

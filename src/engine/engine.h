// The tunnel engine: one listener per tunnel, one relay per accepted connection.
#pragma once

#include "config/config.h"

namespace kavrik::engine {

struct Options {
  bool mono = false;
  bool showPid = false;
};

// Runs every tunnel of cfg until SIGINT, SIGTERM or SIGQUIT; ends the process itself.
[[noreturn]] void runDaemon(const config::Config& cfg, const Options& opts);

// The endpoint text: host and port, the host put in brackets when it contains a colon.
std::string EndpointText(const std::string& host, int32_t port);

}  // namespace kavrik::engine

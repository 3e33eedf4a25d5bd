// One tunnel's bring-up and its listen endpoint: its route and both sides built, its listener
// opened, a copy of the listening socket given to every event loop, and each loop's accept
// loop, which hands every accepted connection to handleConn on that loop.
#pragma once

#include <asio/awaitable.hpp>

#include "config/records.h"

namespace kavrik::engine {

class Engine;

// The task of tunnel number index: ends the run (exit 2) on an invalid TLS setting, reports
// "Failed to start tunnel" (and ends the run with exit 4 when no tunnel is left) when its
// listener does not open, and otherwise starts its accept loops and returns.
asio::awaitable<void> initTunnel(Engine& engine, config::Tunnel tunnel, int index);

}  // namespace kavrik::engine

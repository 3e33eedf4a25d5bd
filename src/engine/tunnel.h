// One tunnel's bring-up and its listen endpoint: its route and both sides built, its listener
// opened, a copy of the listening socket given to every event loop, and each loop's accept
// loop, which hands every accepted connection to handleConn on that loop.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <span>

#include "config/records.h"
#include "console/status.h"
#include "engine/sides.h"
#include "ops/proxy_header.h"
#include "util/error.h"

namespace kavrik::engine {

class Engine;

// What a tunnel's start settles before its listener opens, each part from its checked
// settings: the PROXY protocol version, the dialler of the backend and the factory of the
// listener's streams.
struct TunnelSides {
  ops::ProxyVersion proxy = ops::ProxyVersion::None;
  std::shared_ptr<const BackendDialer> dialer;
  StreamFactory wrap;
  // Why the listener's TLS contexts could not be built: this tunnel alone then fails to start,
  // as when its listener does not open.
  Status listenerError;
};

// The steps of a tunnel's start that come before its listener opens, in this order: the
// `connect.proxy-protocol` value, the backend's side (`connect.custom` checked, its profile
// built), the listener's settings (`listen.custom` checked, a warning to out for every
// certificate and CA entry that does not load) and the TLS listener's contexts. An invalid
// value or setting ends the run: it comes back with exit code 2. The profiles' swap points go
// to swap. initTunnel runs them, and so does the configuration check, which opens nothing.
Result<TunnelSides, console::StatusLine> prepareSides(const config::Tunnel& tunnel,
                                                      console::Sink& out, TlsSwap& swap);

// The check of the tunnels' listen endpoints, before any tunnel starts: an invalid server name,
// or tunnels that cannot share their endpoint, end the run with exit code 2
// (tls::groupEndpoints). The configuration check runs it too.
console::Fatal checkEndpoints(std::span<const config::Tunnel> tunnels);

// What the start says of a tunnel that does not start (a warning), and of a start with no
// tunnel left (the abort, exit code 4).
console::StatusLine tunnelNotStarted(const config::Tunnel& tunnel, Error cause);
console::StatusLine noTunnelStarted();

// The task of tunnel number index: ends the run (exit 2) on an invalid TLS setting, reports
// "Failed to start tunnel" (and ends the run with exit 4 when no tunnel is left) when its
// listener does not open, and otherwise starts its accept loops and returns.
asio::awaitable<void> initTunnel(Engine& engine, config::Tunnel tunnel, int index);

}  // namespace kavrik::engine

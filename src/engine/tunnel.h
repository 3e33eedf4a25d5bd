// One tunnel's bring-up and its listen endpoint: its route and both sides built, its listener
// opened, a copy of the listening socket given to every event loop, and each loop's accept
// loop, which hands every accepted connection to handleConn on that loop.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "config/records.h"
#include "console/status.h"
#include "engine/edge.h"
#include "engine/net.h"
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
  ListenEdge edge;
  std::shared_ptr<const BackendDialer> dialer;
  StreamFactory wrap;
  // Why the listener's TLS contexts could not be built: this tunnel alone then fails to start,
  // as when its listener does not open.
  Status listenerError;
};

// The steps of a tunnel's start that come before its listener opens, in this order: the
// `connect.proxy-protocol` value, the backend's side (`connect.custom` checked, its profile
// built), the listen endpoint's keys (checkEdge), the listener's settings (`listen.custom` checked,
// a warning to out for every certificate and CA entry that does not load) and the TLS listener's
// contexts. An invalid value or setting ends the run: it comes back with exit code 2. The profiles'
// swap points go to swap. initTunnel runs them, and so does the configuration check, which opens
// nothing.
Result<TunnelSides, console::StatusLine> prepareSides(const config::Tunnel& tunnel,
                                                      console::Sink& out, TlsSwap& swap);

// What a tunnel's listener binds, as one text: "unix:PATH" for a UNIX socket, the endpoint
// text ("127.0.0.1:443") otherwise. Two tunnels with the same text listen on the same endpoint
// (a reload keeps such an endpoint, matched by path for a UNIX socket).
std::string listenEndpoint(const config::TCPListen& listen);

// The checks of `listen.unix-mode`: set only with `listen.unix`, and octal text.
Status checkUnixListen(const config::TCPListen& listen);

// Binds the UNIX listen socket of tunnel, when it has one (nothing otherwise), for initTunnel.
// Sets the umask for the bind (listenUnix): the daemon calls it on its main thread, where it
// opens the log and the PID file, before the tunnel's task starts. A failure is the tunnel's
// "Failed to start tunnel" (or, for an invalid `unix-mode`, prepareSides' end of the run).
std::optional<Result<ListenSocket>> bindUnixListener(const config::Tunnel& tunnel);
// The check of the tunnels' listen endpoints, before any tunnel starts: an invalid server name,
// or tunnels that cannot share their endpoint, end the run with exit code 2
// (tls::groupEndpoints). The configuration check runs it too.
console::Fatal checkEndpoints(std::span<const config::Tunnel> tunnels);

// What the start says of a tunnel that does not start (a warning), and of a start with no
// tunnel left (the abort, exit code 4).
console::StatusLine tunnelNotStarted(const config::Tunnel& tunnel, Error cause);
console::StatusLine noTunnelStarted();

// The relays' limit once one side has ended, from `fin-timeout`: 0 the default (60 s), a
// negative value none (zero).
std::chrono::seconds finLimit(int32_t configured);

// The task of tunnel number index: ends the run (exit 2) on an invalid TLS setting, reports
// "Failed to start tunnel" (and ends the run with exit 4 when no tunnel is left) when its
// listener does not open, and otherwise starts its accept loops and returns. unixSocket: what
// bindUnixListener gave for it (bound here, on the loop, when not given).
asio::awaitable<void> initTunnel(Engine& engine, config::Tunnel tunnel, int index,
                                 std::optional<Result<ListenSocket>> unixSocket = std::nullopt);

}  // namespace kavrik::engine

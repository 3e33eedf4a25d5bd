// One tunnel's bring-up and its listen endpoint: its route and both sides built, its listener
// opened, a copy of the listening socket given to every event loop, and each loop's accept
// loop, which hands every accepted connection to handleConn on that loop. The tunnels of an
// endpoint routed by server name are brought up together, on one listener whose connections
// each take the route their ClientHello names (initRoutedEndpoint).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "config/records.h"
#include "console/status.h"
#include "engine/admission.h"
#include "engine/edge.h"
#include "engine/failover.h"
#include "engine/net.h"
#include "engine/sides.h"
#include "ops/metrics.h"
#include "ops/proxy_header.h"
#include "util/error.h"
#include "util/shared_slot.h"
#include "util/socket_file.h"

namespace kavrik::engine {

class Engine;
struct Route;

// What a tunnel's listener binds, as one text: "unix:PATH" for a UNIX socket, the endpoint
// text ("127.0.0.1:443") otherwise. Two tunnels with the same text listen on the same endpoint:
// a reload matches its tunnels with the running ones by it, so "0.0.0.0" and "" are two
// endpoints, and a UNIX socket is matched by its path.
std::string listenEndpoint(const config::TCPListen& listen);
inline std::string endpointOf(const config::Tunnel& tunnel) {
  return listenEndpoint(tunnel.Listen);
}

// Where an endpoint's accept loops find the route of each connection they accept: read at
// every accept, through each loop's own copy, so that a route swapped in reaches every loop
// at its next accept and connections already accepted keep theirs.
using RoutePoint = util::SharedSlot<const Route>;

// What a UNIX listener's accept loops share: the path clients reach, for the log and the
// PROXY header, and the socket file, removed once the endpoint is gone.
struct UnixEndpoint {
  std::string path;
  std::shared_ptr<util::SocketFile> file;
};

// A listen endpoint while it is served: the copies of its listening socket its accept loops
// accept on (one per event loop), the point they read each connection's route from, and the
// connection limit every route of it shares. Made when its listener opens; a reload that
// keeps the endpoint swaps the route in and sets the limit, one that drops it closes it.
// Shared by the engine's table and the accept loops, which end once it is closed.
class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  Endpoint(std::string key, std::shared_ptr<Admission> admission,
           std::shared_ptr<RoutePoint> routes, std::shared_ptr<const UnixEndpoint> unixSide)
      : key_(std::move(key)),
        admission_(std::move(admission)),
        routes_(std::move(routes)),
        unixSide_(std::move(unixSide)) {}
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  const std::string& key() const { return key_; }
  Admission& admission() { return *admission_; }
  std::shared_ptr<Admission> sharedAdmission() const { return admission_; }
  RoutePoint& routes() { return *routes_; }
  // A UNIX listener's path and socket file; null for TCP.
  const UnixEndpoint* unixSide() const { return unixSide_.get(); }

  // An accept loop's socket copy (a TCP or a UNIX acceptor), on event loop slot; false once the
  // endpoint is closed. The loop takes it back with detach, on its own thread, before the
  // acceptor goes; what close and limit do to a copy runs on that thread too.
  template <class Acceptor>
  bool attach(Acceptor& acceptor, size_t slot) {
    return attachCopy(Copy{&acceptor, slot, acceptor.get_executor(),
                           [&acceptor] {
                             std::error_code ignored;
                             acceptor.close(ignored);
                           },
                           [&acceptor] {
                             std::error_code ignored;
                             acceptor.cancel(ignored);
                           }});
  }
  void detach(const void* acceptor);

  // A reload's `listen.max-connections` (0 or less: none), which the connections running
  // count against; accepts under way are begun again under it.
  void limit(int32_t max);

  // Closes every copy, each on its own loop's thread; the accept loops end. A UNIX listener's
  // socket file is removed at once.
  void close();

 private:
  struct Copy {
    const void* acceptor;
    size_t slot;
    asio::any_io_executor executor;
    std::function<void()> close;
    std::function<void()> cancel;
  };
  bool attachCopy(Copy copy);
  // Runs what on the loop of every copy, while that copy is still attached.
  void onEveryCopy(const std::function<void(const Copy&)>& what);

  const std::string key_;
  const std::shared_ptr<Admission> admission_;
  const std::shared_ptr<RoutePoint> routes_;
  const std::shared_ptr<const UnixEndpoint> unixSide_;
  std::mutex mu_;
  std::vector<Copy> copies_;
  bool closed_ = false;
};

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
// built), the listen endpoint's keys (checkEdge), the listener's settings (`listen.custom`
// checked, a warning to out for every certificate and CA entry that does not load) and the TLS
// listener's contexts. An invalid value or setting ends the run: it comes back with exit code
// 2. The profiles' swap points go to swap. initTunnel runs them, and so do a reload and the
// configuration check, which opens nothing.
Result<TunnelSides, console::StatusLine> prepareSides(const config::Tunnel& tunnel,
                                                      console::Sink& out, TlsSwap& swap);

// The checks of `listen.unix-mode`: set only with `listen.unix`, and octal text.
Status checkUnixListen(const config::TCPListen& listen);

// Binds the UNIX listen socket of tunnel, when it has one (nothing otherwise), for
// openListener. Sets the umask for the bind (listenUnix): the daemon calls it on its main
// thread, where it opens the log and the PID file, at the start before the tunnel's task
// starts and at a reload. A failure is the tunnel's "Failed to start tunnel" (or, for an
// invalid `unix-mode`, prepareSides' end of the run).
std::optional<Result<ListenSocket>> bindUnixListener(const config::Tunnel& tunnel);

// The check of the tunnels' listen endpoints, before any tunnel starts: an invalid server name,
// or tunnels that cannot share their endpoint, end the run with exit code 2
// (tls::groupEndpoints). The configuration check and a reload run it too.
console::Fatal checkEndpoints(std::span<const config::Tunnel> tunnels);

// An open listener: a TCP acceptor, or a UNIX socket bound with its file.
struct Listening {
  std::optional<asio::ip::tcp::acceptor> tcp;
  ListenSocket unixSocket;
};

// Opens tunnel's listener: fails with the reason its TLS contexts could not be built, or the
// listener's own. A UNIX listener's socket is bound beforehand (bound, from bindUnixListener).
asio::awaitable<Result<Listening>> openListener(const config::Tunnel& tunnel,
                                                const TunnelSides& sides,
                                                std::optional<Result<ListenSocket>> bound);

// The route of tunnel number index, from its prepared sides, with its metrics; its limit is
// the endpoint's, set when the endpoint starts or a reload keeps it. keep: the backends' marks
// and round-robin position a reload carries over (makeFailover).
std::shared_ptr<Route> makeRoute(Engine& engine, const config::Tunnel& tunnel, int index,
                                 TunnelSides& sides, std::shared_ptr<ops::TunnelMetrics> metrics,
                                 std::shared_ptr<BackendState> keep = nullptr);

// The route an endpoint routed by server name is served with: a copy of its first route (what
// comes before a route is known: the edge, the deadline, the first tunnel's name and metrics
// for refusals) carrying the table of routes, each answering names (none: the default route),
// in the endpoint's order.
std::shared_ptr<Route> routedFront(std::vector<std::shared_ptr<Route>> routes,
                                   std::vector<std::vector<std::string>> names);

// Gives route, and every route of its table, the endpoint's limit.
void shareAdmission(Route& route, const std::shared_ptr<Admission>& admission);

// The rows of the per-backend metrics of route's tunnel: its failover's, or none.
void showBackends(const Route& route);

// Serves an open listener: a copy of its socket for every event loop, the endpoint's limit
// (`listen.max-connections` max) and accept loops, which read their routes from the endpoint
// made for it, starting with route. unixPath: a UNIX listener's path. Null when a drain has
// begun: the listener then closes.
std::shared_ptr<Endpoint> serveEndpoint(Engine& engine, std::string key, Listening listener,
                                        const std::string& unixPath, std::shared_ptr<Route> route,
                                        int32_t max);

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

// The task of an endpoint shared by the tunnels of indexes (routed by server name; names:
// each one's normalised names, none for the default route): each tunnel's start as in
// initTunnel, then one listener, opened from the first tunnel's settings, served with the
// routes of the tunnels that could start. unixSocket: what bindUnixListener gave for the first.
asio::awaitable<void> initRoutedEndpoint(Engine& engine, std::vector<config::Tunnel> tunnels,
                                         std::vector<int> indexes,
                                         std::vector<std::vector<std::string>> names,
                                         std::optional<Result<ListenSocket>> unixSocket);

}  // namespace kavrik::engine

// One tunnel's bring-up and its listen endpoint: its route and both sides built, its listener
// opened, a copy of the listening socket given to every event loop, and each loop's accept
// loop, which hands every accepted connection to handleConn on that loop.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "config/records.h"
#include "console/status.h"
#include "engine/admission.h"
#include "engine/sides.h"
#include "ops/metrics.h"
#include "ops/proxy_header.h"
#include "util/error.h"
#include "util/shared_slot.h"

namespace kavrik::engine {

class Engine;
struct Route;

// Which listen endpoint a tunnel's is: the address text as written and the port. A reload
// matches its tunnels with the running ones by it, so "0.0.0.0" and "" are two endpoints.
std::string endpointOf(const config::Tunnel& tunnel);

// Where an endpoint's accept loops find the route of each connection they accept: read at
// every accept, through each loop's own copy, so that a route swapped in reaches every loop
// at its next accept and connections already accepted keep theirs.
using RoutePoint = util::SharedSlot<const Route>;

// A listen endpoint while it is served: the copies of its listening socket its accept loops
// accept on (one per event loop), the point they read each connection's route from, and the
// connection limit every route of it shares. Made when its listener opens; a reload that
// keeps the endpoint swaps the route in and sets the limit, one that drops it closes it.
// Shared by the engine's table and the accept loops, which end once it is closed.
class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  Endpoint(std::string key, std::shared_ptr<Admission> admission,
           std::shared_ptr<RoutePoint> routes)
      : key_(std::move(key)), admission_(std::move(admission)), routes_(std::move(routes)) {}
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  const std::string& key() const { return key_; }
  Admission& admission() { return *admission_; }
  std::shared_ptr<Admission> sharedAdmission() const { return admission_; }
  RoutePoint& routes() { return *routes_; }

  // An accept loop's socket copy, on event loop slot; false once the endpoint is closed.
  // The loop takes it back with detach before the acceptor goes.
  bool attach(asio::ip::tcp::acceptor& acceptor, size_t slot);
  void detach(const asio::ip::tcp::acceptor& acceptor);

  // A reload's `listen.max-connections` (0 or less: none), which the connections running
  // count against; accepts under way are begun again under it.
  void limit(int32_t max);

  // Closes every copy, each on its own loop's thread; the accept loops end.
  void close();

 private:
  struct Copy {
    asio::ip::tcp::acceptor* acceptor;
    size_t slot;
  };
  const std::string key_;
  const std::shared_ptr<Admission> admission_;
  const std::shared_ptr<RoutePoint> routes_;
  std::mutex mu_;
  std::vector<Copy> copies_;
  bool closed_ = false;
};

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

// The route of tunnel number index, from its prepared sides, with its metrics; its limit is
// the endpoint's, set when the endpoint starts or a reload keeps it.
std::shared_ptr<Route> makeRoute(Engine& engine, const config::Tunnel& tunnel, int index,
                                 TunnelSides& sides, std::shared_ptr<ops::TunnelMetrics> metrics);

// Serves an open listener: a copy of its socket for every event loop, the endpoint's limit
// (`listen.max-connections` max) and accept loops, which read their routes from the endpoint
// made for it, starting with route. Null when a drain has begun: the listener then closes.
std::shared_ptr<Endpoint> serveEndpoint(Engine& engine, std::string key,
                                        asio::ip::tcp::acceptor listener,
                                        std::shared_ptr<Route> route, int32_t max);

// Opens tunnel's listener: fails with the reason its TLS contexts could not be built, or the
// TCP listener's own.
asio::awaitable<Result<asio::ip::tcp::acceptor>> openListener(const config::Tunnel& tunnel,
                                                              const TunnelSides& sides);

// What the start says of a tunnel that does not start (a warning), and of a start with no
// tunnel left (the abort, exit code 4).
console::StatusLine tunnelNotStarted(const config::Tunnel& tunnel, Error cause);
console::StatusLine noTunnelStarted();

// The task of tunnel number index: ends the run (exit 2) on an invalid TLS setting, reports
// "Failed to start tunnel" (and ends the run with exit 4 when no tunnel is left) when its
// listener does not open, and otherwise starts its accept loops and returns.
asio::awaitable<void> initTunnel(Engine& engine, config::Tunnel tunnel, int index);

}  // namespace kavrik::engine

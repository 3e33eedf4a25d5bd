// One client connection's sequence, from the accept to the end of its relay, and its
// accounting: the tunnel's shared record of what every connection needs (Route), and the
// connection itself (Connection), the owner of what its end leaves behind: counts, the place
// given back, the log line.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "console/status.h"
#include "engine/admission.h"
#include "engine/edge.h"
#include "engine/live.h"
#include "engine/net.h"
#include "engine/relay.h"
#include "engine/sides.h"
#include "engine/stream.h"
#include "ops/conn_log.h"
#include "ops/metrics.h"
#include "ops/proxy_header.h"
#include "tls/server_names.h"

namespace kavrik::engine {

class Engine;
struct Failover;
struct Route;

// The routes of a listen endpoint whose tunnels are told apart by server name: each tunnel's
// route in the endpoint's order, its normalised server names (none for the default route), and
// the choice of a route by the name of a ClientHello.
struct RouteTable {
  std::vector<std::shared_ptr<Route>> routes;
  std::vector<std::vector<std::string>> names;
  tls::RouteMatcher matcher;
};

// What every connection of a tunnel needs, built once before its listener opens and shared,
// read-only, by all of them, so nothing of it is copied per connection.
struct Route {
  std::string name;     // the tunnel's name in messages
  std::string address;  // the backend's endpoint text
  int32_t timeout = 0;
  console::Sink* out = nullptr;  // the engine's reporter
  std::shared_ptr<const BackendDialer> dialer;
  // The backends and their state, for a tunnel with alternates (engine/failover.h); null
  // otherwise.
  std::shared_ptr<const Failover> failover;
  ops::ProxyVersion proxy = ops::ProxyVersion::None;  // `connect.proxy-protocol`
  int index = 0;                                      // the tunnel's place in the list
  std::chrono::seconds idle{0};                       // `idle-timeout`
  std::chrono::seconds fin{0};                        // `fin-timeout`, its default applied
  std::shared_ptr<ops::TunnelMetrics> metrics;        // the tunnel's, one shard per loop
  ops::LogSink* log = nullptr;                        // the engine's, when it is open
  // The tunnel's limit and back-off, shared by its accept loops. Shared with the
  // connections too: they may end after the loops have (a drain closes the listeners first).
  std::shared_ptr<Admission> admission;
  bool tlsClients = false;       // the listener speaks TLS
  bool handshakeFirst = false;   // clients authenticate before the backend is dialled
  int32_t handshakeTimeout = 0;  // `listen.handshake-timeout`
  Engine* engine = nullptr;
  ListenEdge edge;  // the PROXY header expected and the source lists, the endpoint's
  // How an accepted connection becomes the client stream: plain, or this route's TLS.
  std::shared_ptr<const StreamFactory> wrap;
  // On an endpoint routed by server name, the endpoint's routes: the connections accepted
  // under this route (the endpoint's first tunnel's, for what comes before a route is known)
  // are handed to one of them once their ClientHello is read. Null elsewhere.
  std::shared_ptr<const RouteTable> table;
};

// The client's side of the connection, as the PROXY header and the log tell it: the peer's,
// or those a load balancer's header named, with the TLVs it sent to be passed on.
struct ClientAddresses {
  asio::ip::tcp::endpoint remote;
  asio::ip::tcp::endpoint local;
  std::string tlvs;
  std::string unixPath;  // for a client of a UNIX listener: the path it reached
};

// One accepted connection, from its accept to its end: linked into its event loop's registry
// while it lives, holding its log details, and the one owner of its end's accounting. Made,
// used and destroyed on the loop that accepted it, so nothing in it is locked.
//
// The end is accounted once: by end(), or, when nothing called it (an allocation failed on
// the connection's path and unwound it), by the destructor, with EndReason::Error. Either way
// the active count goes down, the connection limit's place is given back and the log line is
// written, so no failure can lose a place or leave a drain waiting.
class Connection : public LiveLink {
 public:
  // Counts the connection as active on its loop's shard and joins registry. client: the
  // client's endpoint text, for the log only.
  Connection(std::shared_ptr<const Route> route, LiveList& registry, ops::TunnelShard& shard,
             std::string client);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // The connection has ended: relay, how its relay went (null when it ended before one);
  // reason, the log's text. A second call does nothing.
  void end(const RelayOutcome* relay, ops::EndReason why, const std::string& reason);

  // The client's handshake details, for the log line.
  void showTls(std::optional<TlsDetails> d);
  // The user and process of a client of a UNIX listener, for the log line.
  void showPeer(int64_t uid, int64_t pid) {
    Extra& e = extra();
    e.peerUid = uid;
    e.peerPid = pid;
  }

  // The backend of a tunnel with alternates that the dial used (or tried last), as its place in
  // the route's failover list, and the number of backends tried: for the log line.
  void dialled(size_t backend, int attempts) {
    Extra& e = extra();
    e.backend = static_cast<uint32_t>(backend);
    e.attempts = attempts;
  }

  // A load balancer's PROXY header named the client: the log's client, and the balancer as
  // its peer.
  void proxied(std::string client, std::string peer);

  // On an endpoint routed by server name: the route chosen for the connection, which from now
  // on counts it, as accepted and active, and logs it. A connection that ends before a route
  // is chosen is counted as accepted by the route it was made with.
  void routeTo(std::shared_ptr<const Route> route, ops::TunnelShard& shard);
  // Whether the connection is still to be counted as accepted (routeTo or its end does).
  void acceptPending() noexcept { acceptPending_ = true; }

  // The one deadline of a routed connection's ClientHello and handshake, set at its accept;
  // none: the handshake has its own, from its start.
  void handshakeBy(DialDeadline by) { extra().handshakeBy = by; }
  std::optional<DialDeadline> handshakeBy() const noexcept {
    return extra_ ? extra_->handshakeBy : std::nullopt;
  }

  // At a stop: the log line of a connection still running, with what it moved so far; its
  // end then writes no second one.
  void logNow(const char* reason);

  // The streams a stop cuts: the client's from the accept, the backend's once dialled. Each
  // must stay alive until the connection has ended or is gone (the relay that owns them
  // reports the end before it lets them go).
  void watch(Stream* client, Stream* backend = nullptr) {
    clientStream_ = client;
    backendStream_ = backend;
  }
  // At a stop: a connection not yet ended has both its connections reset (Stream::abort).
  void cut() noexcept;

  const Route& route() const { return *route_; }
  ops::TunnelShard& shard() const { return *shard_; }
  // Kept by the relay while it runs.
  RelayCounts& counts() { return counts_; }

 private:
  // The line so far; the caller adds the counts, the end and the reason.
  ops::ConnRecord record() const;

  // What only some connections have: the log's client text, a load balancer's peer, a UNIX
  // client's credentials, the failover's backend, a routed connection's deadline. Made when the
  // first of it is set, so that a connection with none of them, the most common, holds no room for
  // them.
  struct Extra {
    std::string client;    // the client's endpoint text, when a log wants it
    std::string peer;      // from proxied
    int64_t peerUid = -1;  // from showPeer; -1: none
    int64_t peerPid = -1;
    uint32_t backend = 0;  // from dialled
    int32_t attempts = 0;  // 0: not a tunnel with alternates, or not dialled yet
    std::optional<DialDeadline> handshakeBy;
  };
  Extra& extra() {
    if (!extra_) {
      extra_ = std::make_unique<Extra>();
    }
    return *extra_;
  }

  std::shared_ptr<const Route> route_;
  LiveList& registry_;
  ops::TunnelShard* shard_;
  const std::chrono::steady_clock::time_point accepted_ = std::chrono::steady_clock::now();
  // A TLS listener's handshake, when it succeeded and a log wants it: held apart, so that
  // an idle connection without a log holds no room for it.
  std::unique_ptr<const TlsDetails> tls_;
  std::unique_ptr<Extra> extra_;
  Stream* clientStream_ = nullptr;  // see watch
  Stream* backendStream_ = nullptr;
  RelayCounts counts_;
  bool ended_ = false;
  bool logged_ = false;         // its line is written: never a second one
  bool acceptPending_ = false;  // see acceptPending
};

// Runs one accepted connection on the loop that accepted it: the client's handshake (before
// or after the dial, as the route says), the dial with its PROXY header, then the relay,
// started and not awaited. conn's end is accounted once, by conn itself when nothing else did.
asio::awaitable<void> handleConn(std::unique_ptr<Stream> client, std::shared_ptr<Connection> conn,
                                 ClientAddresses addresses);

// At a stop, every logged connection still running gets its line with what it moved so far,
// each loop walking its own registry; their relays go on until the process ends, and write no
// second line. Returns once every loop has, or after bound; at once, asking no loop, when no
// connection is running or no log is open.
void logLive(Engine& engine, const char* reason, std::chrono::milliseconds bound);

// At a stop, every connection not yet ended is cut (Connection::cut), each loop walking its own
// registry, so that its peers see a reset, not a clean end with bytes missing. Returns once
// every loop has, or after bound; at once, asking no loop, when no connection is running.
void cutLive(Engine& engine, std::chrono::milliseconds bound);

// A failure put in a connection's path on purpose, to check that its end is still accounted
// for: the connection's path throws std::bad_alloc at that step, as when memory runs out.
namespace testing {
enum class FailAt { Nothing, Accepted, Handshake, Dial, Relay, RelayEnd };
void failConnectionsAt(FailAt step);
}  // namespace testing

// Throws std::bad_alloc when step is the one testing::failConnectionsAt set.
void failureHook(testing::FailAt step);

}  // namespace kavrik::engine

// One client connection's sequence, from the accept to the end of its relay, and its
// accounting: the tunnel's shared record of what every connection needs (Route), the
// connection's log state while it lives (LiveConn), and what its end leaves behind (ConnEnd:
// counts, the place given back, the log line).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "console/status.h"
#include "engine/admission.h"
#include "engine/live.h"
#include "engine/relay.h"
#include "engine/sides.h"
#include "engine/stream.h"
#include "ops/conn_log.h"
#include "ops/metrics.h"
#include "ops/proxy_header.h"

namespace kavrik::engine {

class Engine;

// What every connection of a tunnel needs, built once before its listener opens and shared,
// read-only, by all of them, so nothing of it is copied per connection.
struct Route {
  std::string name;     // the tunnel's name in messages
  std::string address;  // the backend's endpoint text
  int32_t timeout = 0;
  console::Sink* out = nullptr;  // the engine's reporter
  std::shared_ptr<const BackendDialer> dialer;
  ops::ProxyVersion proxy = ops::ProxyVersion::None;  // `connect.proxy-protocol`
  int index = 0;                                      // the tunnel's place in the list
  std::chrono::seconds idle{0};                       // `idle-timeout`
  ops::TunnelMetrics* metrics = nullptr;              // the engine's, for this tunnel
  ops::LogSink* log = nullptr;                        // the engine's, when it is open
  // The tunnel's limit and back-off, shared by its accept loops. Shared with the
  // connections too: they may end after the loops have (a drain closes the listeners first).
  std::shared_ptr<Admission> admission;
  bool tlsClients = false;       // the listener speaks TLS
  bool handshakeFirst = false;   // clients authenticate before the backend is dialled
  int32_t handshakeTimeout = 0;  // `listen.handshake-timeout`
  Engine* engine = nullptr;
};

// The client's side of the connection, as the PROXY header and the log tell it.
struct ClientAddresses {
  asio::ip::tcp::endpoint remote;
  asio::ip::tcp::endpoint local;
};

// One connection as its log line tells it, made only when the log is open. It stays in the
// engine's list of live connections until its last owner lets it go, so that a stop can write
// the line of a connection still running.
struct LiveConn : LiveLink {
  LiveConn(std::shared_ptr<const Route> r, std::string c, LiveList& l)
      : route(std::move(r)), client(std::move(c)), list(l) {
    list.add(*this);
  }
  LiveConn(const LiveConn&) = delete;
  LiveConn& operator=(const LiveConn&) = delete;
  ~LiveConn() { list.remove(*this); }

  // Called once, on the connection's thread; other threads read the details only after
  // tlsShown says they are there.
  void showTls(std::optional<TlsDetails> d);

  // The line so far, with the handshake's details when withTls; the caller adds the counts,
  // the end and the reason.
  ops::ConnRecord record(bool withTls) const;

  const std::shared_ptr<const Route> route;
  const std::string client;
  const std::chrono::steady_clock::time_point accepted = std::chrono::steady_clock::now();
  std::optional<TlsDetails> tls;  // a TLS listener's handshake, when it succeeded
  std::atomic<bool> tlsShown{false};
  std::atomic<bool> logged{false};  // its line is written: never a second one
  RelayCounts counts;               // kept by the relay while it runs
  LiveList& list;
};

// What one connection leaves behind when it ends: counts, and its log line.
struct ConnEnd {
  std::shared_ptr<const Route> route;
  std::shared_ptr<LiveConn> conn;  // only with a log

  // relay: how the relay went, null when the connection ended before it; reason: the log's.
  void operator()(const RelayOutcome* relay, const std::string& reason) const;
};

// Runs one accepted connection on the loop that accepted it: the client's handshake (before
// or after the dial, as the route says), the dial with its PROXY header, then the relay,
// started and not awaited. finish runs once, at the end.
asio::awaitable<void> handleConn(std::unique_ptr<Stream> client, std::shared_ptr<const Route> route,
                                 ClientAddresses addresses, ConnEnd finish);

// At a stop, every logged connection still running gets its line with what it moved so far;
// their relays go on until the process ends, and write no second line.
void logLive(Engine& engine, const char* reason);

}  // namespace kavrik::engine

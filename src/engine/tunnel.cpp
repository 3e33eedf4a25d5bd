#include "engine/tunnel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "config/credentials.h"
#include "engine/admission.h"
#include "engine/connection.h"
#include "engine/daemon.h"
#include "engine/failover.h"
#include "engine/loops.h"
#include "engine/net.h"
#include "engine/relay.h"
#include "engine/sides.h"
#include "tls/endpoints.h"
#include "tls/hello_peek.h"
#include "tls/profile.h"
#include "util/shared_slot.h"
#include "util/unique_fd.h"

// g++ 12 misreads the sized operator delete of Asio's coroutine frames as a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace kavrik::engine {
namespace {

using asio::ip::tcp;
using Local = asio::local::stream_protocol;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string acceptFailure(tcp::acceptor& acceptor, const std::error_code& ec) {
  std::error_code ignored;
  const auto local = acceptor.local_endpoint(ignored);
  return "accept tcp " + endpointText(local.address().to_string(), local.port()) + ": " +
         ec.message();
}

std::string acceptFailure(Local::acceptor& /*acceptor*/, const std::string& path,
                          const std::error_code& ec) {
  return "accept unix " + path + ": " + ec.message();
}

// What a routed connection's first bytes hold, peeked without taking any: into a buffer made
// only once the socket is readable and freed before the next wait, so that a client that
// keeps its hello back holds none. failure: the deadline passed ("handshake-timeout") or the
// client left first ("client-eof"); empty when peek is final.
struct HelloRead {
  tls::HelloPeek peek;
  size_t peeked = 0;  // the bytes queued at the last peek
  std::string failure;
};

// Whether the peer of fd has shut its side or the connection is gone.
bool peerGone(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Sets the bytes a TCP socket's queue must hold before it reads as readable.
void setLowWater(int fd, size_t bytes) {
  const int low = static_cast<int>(bytes);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &low, sizeof low);
}

// Peeks at socket's queue until its ClientHello is whole or can be no TLS ClientHello, within
// by. While a hello is incomplete, a TCP socket is made readable only once a byte more than
// it holds has come (SO_RCVLOWAT, set back to 1 at the end), so no wait wakes for the bytes
// already peeked; a UNIX socket's event loop wakes only for new bytes anyway.
asio::awaitable<HelloRead> readHello(StreamSocket& socket, bool overTcp, DialDeadline by) {
  const int fd = socket.native_handle();
  auto readable = [](StreamSocket& s) -> asio::awaitable<std::error_code> {
    auto [ec] = co_await s.async_wait(asio::socket_base::wait_read, kAsTuple);
    co_return ec;
  };
  HelloRead out;
  bool lowered = false;
  // The first peek comes before any wait: the bytes may be there already.
  for (bool first = true;; first = false) {
    if (!first) {
      const std::error_code ec = co_await runWithin(by, readable(socket));
      if (ec) {
        out.failure = ec == asio::error::timed_out ? "handshake-timeout" : "client-eof";
        break;
      }
    }
    ssize_t n = 0;
    {
      const auto buffer = std::make_unique_for_overwrite<std::array<uint8_t, tls::kHelloCap>>();
      n = ::recv(fd, buffer->data(), buffer->size(), MSG_PEEK | MSG_DONTWAIT);
      if (n > 0 && static_cast<size_t>(n) > out.peeked) {
        out.peek = tls::peekClientHello({buffer->data(), static_cast<size_t>(n)});
      }
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        continue;
      }
      out.failure = "client-eof";
      break;
    }
    if (n == 0 || (static_cast<size_t>(n) <= out.peeked && peerGone(fd))) {
      out.failure = "client-eof";
      break;
    }
    if (static_cast<size_t>(n) <= out.peeked) {
      continue;  // woken with no byte more
    }
    out.peeked = static_cast<size_t>(n);
    if (out.peek.state != tls::HelloState::NeedMore) {
      break;
    }
    if (overTcp) {
      setLowWater(fd, out.peeked + 1);
      lowered = true;
    }
  }
  if (lowered) {
    setLowWater(fd, 1);
  }
  co_return out;
}

ops::EndReason refusalReason(tls::Refusal why) {
  switch (why) {
    case tls::Refusal::NoSni:
      return ops::EndReason::RouteNoSni;
    case tls::Refusal::NotTls:
      return ops::EndReason::RouteNotTls;
    case tls::Refusal::UnknownName:
      break;
  }
  return ops::EndReason::RouteUnknownName;
}

// A client no route answers: a ClientHello gets the fatal unrecognized_name alert, anything
// else none. What it sent (peeked bytes) is read away first, so that the close does not reset
// the connection before the alert arrives.
void refuseClient(int fd, tls::Refusal why, size_t peeked) {
  if (why != tls::Refusal::NotTls) {
    constexpr std::array<uint8_t, 7> kAlert{0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x70};
    (void)::send(fd, kAlert.data(), kAlert.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)::shutdown(fd, SHUT_WR);
  }
  std::array<uint8_t, 1024> sink{};
  for (size_t left = peeked; left > 0;) {
    const ssize_t n = ::recv(fd, sink.data(), std::min(left, sink.size()), MSG_DONTWAIT);
    if (n <= 0) {
      break;
    }
    left -= static_cast<size_t>(n);
  }
}

// The route of a connection to an endpoint routed by server name, once its edge checks passed:
// its ClientHello peeked within the deadline set at its accept, then its route chosen. A
// client no route answers is refused: logged and counted under the route it was accepted
// with, without a status line; null then, and when the client left or the deadline passed.
asio::awaitable<std::shared_ptr<const Route>> chooseRoute(StreamSocket& socket, bool overTcp,
                                                          Connection& conn) {
  const std::shared_ptr<const RouteTable> table = conn.route().table;
  const HelloRead got =
      co_await readHello(socket, overTcp, conn.handshakeBy().value_or(DialDeadline()));
  if (!got.failure.empty()) {
    std::error_code ignored;
    socket.close(ignored);
    if (got.failure == "handshake-timeout") {
      conn.shard().handshakeFailures.inc(got.failure);
      conn.end(nullptr, ops::EndReason::HandshakeTimeout, got.failure);
    } else {
      conn.end(nullptr, ops::EndReason::ClientEof, got.failure);
    }
    co_return nullptr;
  }
  const tls::RouteChoice choice = got.peek.state == tls::HelloState::Hello
                                      ? table->matcher.choose(got.peek.serverName)
                                      : table->matcher.chooseNotTls();
  if (!choice.route) {
    const tls::Refusal why = choice.missed.value_or(tls::Refusal::NotTls);
    refuseClient(socket.native_handle(), why, got.peeked);
    std::error_code ignored;
    socket.close(ignored);
    conn.end(nullptr, refusalReason(why), "route:" + std::string(tls::refusalName(why)));
    co_return nullptr;
  }
  std::shared_ptr<const Route> route = table->routes.at(*choice.route);
  conn.routeTo(route, route->metrics->shard(currentLoop()));
  co_return route;
}

// A routed connection once its edge checks passed: its route chosen, and only then its stream
// made from that route's side (a TLS route's own contexts, or the bytes passed through as they
// came). overTcp: a TCP connection, else a UNIX one.
asio::awaitable<void> routeConn(StreamSocket socket, bool overTcp, std::shared_ptr<Connection> conn,
                                ClientAddresses addresses) {
  const std::shared_ptr<const Route> route = co_await chooseRoute(socket, overTcp, *conn);
  if (!route) {
    co_return;
  }
  co_await handleConn((*route->wrap)(std::move(socket)), std::move(conn), std::move(addresses));
}

// A connection to an endpoint that checks its clients first: the PROXY header from the peers
// that send one, then the source lists on the effective client, all before the stream is made
// (no TLS work) and before any dial. A refusal closes the connection at once, without a status
// line (a scanner would flood the output): logged and counted only.
asio::awaitable<void> admitConn(TcpSocket socket, std::shared_ptr<Connection> conn,
                                ClientAddresses addresses) {
  const Route& route = conn->route();
  const ListenEdge& edge = route.edge;
  if (edge.expectsHeader(addresses.remote.address())) {
    EdgeHeader got = co_await readProxyHeader(socket, edge);
    if (!got.failure.empty()) {
      std::error_code ignored;
      socket.close(ignored);
      conn->shard().proxyHeaderErrors.inc(got.failure);
      conn->end(nullptr, ops::EndReason::Proxy, "proxy:" + got.failure);
      co_return;
    }
    if (got.header.addresses) {
      if (route.log != nullptr) {
        conn->proxied(
            endpointText(got.header.source.address().to_string(), got.header.source.port()),
            endpointText(addresses.remote.address().to_string(), addresses.remote.port()));
      }
      addresses.remote = got.header.source;
      addresses.local = got.header.destination;
      addresses.tlvs = std::move(got.header.tlvs);
    }
  }
  if (!edge.admits(addresses.remote.address())) {
    std::error_code ignored;
    socket.close(ignored);
    conn->end(nullptr, ops::EndReason::DeniedAddress, "denied:address");
    co_return;
  }
  if (route.table) {
    co_await routeConn(StreamSocket(std::move(socket)), true, std::move(conn),
                       std::move(addresses));
    co_return;
  }
  co_await handleConn((*route.wrap)(std::move(socket)), std::move(conn), std::move(addresses));
}

// One event loop's accept loop of an endpoint, on its copy of the listening socket; every
// connection it accepts stays on this loop and takes the route in force at its accept. The
// limit and the back-off are the endpoint's, for its life. Protocol: TCP, or UNIX for an
// endpoint with a UNIX side.
template <class Protocol>
asio::awaitable<void> acceptLoop(Engine& engine, std::shared_ptr<Endpoint> endpoint,
                                 Protocol protocol, util::UniqueFd fd, size_t slot) {
  constexpr bool kUnix = std::is_same_v<Protocol, Local>;
  const auto ex = co_await asio::this_coro::executor;
  const LoopExecutor onLoop = loopExecutor(ex);
  typename Protocol::acceptor acceptor(ex);
  std::error_code ec;
  acceptor.assign(protocol, fd.get(), ec);
  if (ec) {
    co_return;  // fd closes; the other loops accept
  }
  (void)fd.release();  // the acceptor owns it now
  if (!endpoint->attach(acceptor, slot)) {
    co_return;  // a drain has begun, or a reload dropped the endpoint
  }
  struct Detach {
    Endpoint& endpoint;
    const void* acceptor;
    ~Detach() { endpoint.detach(acceptor); }
  } detach{*endpoint, &acceptor};
  const UnixEndpoint* const unixSide = endpoint->unixSide();
  RoutePoint* const point = &endpoint->routes();
  const size_t loop = currentLoop();
  Admission& admission = endpoint->admission();
  asio::steady_timer pause(ex);
  for (;;) {
    // At the limit, new clients wait in the kernel's backlog until a connection ends. The
    // place is taken and the wait begun without a suspension in between, and a place given
    // back wakes this loop through a post to its thread, so no wake-up is missed.
    while (!admission.reserve() && acceptor.is_open()) {
      asio::steady_timer& slotFreed = admission.slotFreed(slot);
      slotFreed.expires_at(asio::steady_timer::time_point::max());
      co_await slotFreed.async_wait(kAsTuple);
    }
    if (!acceptor.is_open()) {
      co_return;  // closed for a drain
    }
    using Socket = asio::basic_stream_socket<Protocol, LoopExecutor>;
    Socket socket(onLoop);
    std::tie(ec, socket) = co_await acceptor.async_accept(onLoop, kAsTuple);
    if (ec) {
      admission.release();
      if (!acceptor.is_open()) {
        co_return;  // closed for a drain
      }
      if (ec == asio::error::operation_aborted) {
        continue;  // a reload's new limit: the place is taken again under it
      }
      if (outOfDescriptors(ec)) {
        engine.loops().releaseCaches();
      }
      const Admission::Pause p = admission.failed();
      if (p.report) {
        std::string why;
        if constexpr (kUnix) {
          why = acceptFailure(acceptor, unixSide->path, ec);
        } else {
          why = acceptFailure(acceptor, ec);
        }
        engine.out().warn("Failed to build connect from client: %s.", {point->load(loop)->name},
                          Error(std::move(why)));
      }
      pause.expires_at(p.until);
      co_await pause.async_wait(kAsTuple);
      continue;
    }
    admission.accepted();
    engine.loops().stir();
    const std::shared_ptr<const Route> shared = point->load(loop);
    ClientAddresses addresses;
    if constexpr (!kUnix) {
      if (shared->proxy != ops::ProxyVersion::None || shared->log != nullptr ||
          shared->edge.active() || shared->table) {
        std::error_code ignored;
        addresses.remote = socket.remote_endpoint(ignored);
        addresses.local = socket.local_endpoint(ignored);
      }
    } else {
      addresses.unixPath = unixSide->path;
    }
    ops::TunnelShard& shard = shared->metrics->shard(loop);
    if (!shared->table) {
      shard.accepted.inc();  // a routed connection counts for the route chosen
    }
    bool made = false;
    try {
      std::string clientText;
      if (shared->log != nullptr) {
        clientText =
            kUnix ? "unix:" + addresses.unixPath
                  : endpointText(addresses.remote.address().to_string(), addresses.remote.port());
      }
      auto conn =
          std::make_shared<Connection>(shared, engine.registry(loop), shard, std::move(clientText));
      made = true;
      if (shared->table) {
        conn->acceptPending();
        conn->handshakeBy(handshakeDeadline(shared->handshakeTimeout));
      }
      if constexpr (kUnix) {
        ucred peer{};
        socklen_t len = sizeof peer;
        if (shared->log != nullptr &&
            ::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0) {
          conn->showPeer(peer.uid, peer.pid);
        }
      }
      failureHook(testing::FailAt::Accepted);
      if constexpr (!kUnix) {
        if (shared->edge.active() || shared->table) {
          asio::co_spawn(ex, admitConn(std::move(socket), std::move(conn), std::move(addresses)),
                         [](const std::exception_ptr&) {});
          continue;
        }
      } else {
        if (shared->table) {
          asio::co_spawn(ex,
                         routeConn(StreamSocket(std::move(socket)), false, std::move(conn),
                                   std::move(addresses)),
                         [](const std::exception_ptr&) {});
          continue;
        }
      }
      auto client = (*shared->wrap)(std::move(socket));
      // An exception that escapes the connection's task (out of memory) ends only that
      // connection: the Connection, unwound with it, accounts for its end.
      asio::co_spawn(ex, handleConn(std::move(client), std::move(conn), addresses),
                     [](const std::exception_ptr&) {});
    } catch (const std::exception&) {
      // Out of memory: this connection is dropped (its socket closes), the listener goes on.
      if (!made) {
        admission.release();
      }
    }
  }
}

}  // namespace

bool Endpoint::attachCopy(Copy copy) {
  std::lock_guard lock(mu_);
  if (closed_) {
    return false;
  }
  copies_.push_back(std::move(copy));
  return true;
}

void Endpoint::detach(const void* acceptor) {
  std::lock_guard lock(mu_);
  std::erase_if(copies_, [acceptor](const Copy& c) { return c.acceptor == acceptor; });
}

void Endpoint::onEveryCopy(const std::function<void(const Copy&)>& what) {
  std::lock_guard lock(mu_);
  for (const Copy& c : copies_) {
    // Run on the copy's own loop, which is the one that detaches it: still attached there
    // means still alive.
    asio::post(c.executor, [self = shared_from_this(), a = c.acceptor, what] {
      std::lock_guard inner(self->mu_);
      const auto it = std::find_if(self->copies_.begin(), self->copies_.end(),
                                   [a](const Copy& k) { return k.acceptor == a; });
      if (it != self->copies_.end()) {
        what(*it);
      }
    });
  }
}

void Endpoint::limit(int32_t max) {
  if (admission_->max() == std::max<int64_t>(max, 0)) {
    return;
  }
  admission_->setMax(max);
  // An accept under way holds a place taken under the old limit; cancelled, its loop takes
  // one again under the new.
  onEveryCopy([](const Copy& c) { c.cancel(); });
}

void Endpoint::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // No client can reach the socket any more: its file goes at once, not when the last accept
  // loop has let go.
  if (unixSide_ && unixSide_->file) {
    unixSide_->file->remove();
  }
  // A loop waiting at the limit is woken to see the socket closed.
  onEveryCopy([self = shared_from_this()](const Copy& c) {
    c.close();
    self->admission_->slotFreed(c.slot).cancel();
  });
}

std::string listenEndpoint(const config::TCPListen& listen) {
  return listen.Unix.empty() ? endpointText(listen.Addr, listen.Port)
                             : unixAddressText(listen.Unix);
}

Status checkUnixListen(const config::TCPListen& listen) {
  if (!listen.UnixMode.empty() && listen.Unix.empty()) {
    return Error("unix-mode is set without unix");
  }
  return parseUnixMode(listen.UnixMode).status();
}

std::optional<Result<ListenSocket>> bindUnixListener(const config::Tunnel& tunnel) {
  if (tunnel.Listen.Unix.empty()) {
    return std::nullopt;
  }
  auto mode = parseUnixMode(tunnel.Listen.UnixMode);
  if (!mode) {
    return Result<ListenSocket>(mode.error());  // prepareSides ends the run with it
  }
  return listenUnix(tunnel.Listen.Unix, *mode);
}

Result<TunnelSides, console::StatusLine> prepareSides(const config::Tunnel& tunnel,
                                                      console::Sink& out, TlsSwap& swap) {
  TunnelSides sides;
  auto proxy = ops::parseProxyVersion(tunnel.Connect.ProxyProtocol);
  if (!proxy) {
    return console::StatusLine::fatal(2, "Tunnel %s connect settings is invalid.", {tunnel.Name()},
                                      proxy.error());
  }
  sides.proxy = *proxy;
  if (console::Fatal invalid = tls::checkTrustSettings(tunnel)) {
    return std::move(*invalid);
  }
  const config::TCPConnect& connect = tunnel.Connect;
  if (connect.ConnectTLS && !connect.Unix.empty() && connect.ServerName.empty() &&
      connect.ServerVerify != "skip") {
    return console::StatusLine::fatal(
        2, "Tunnel %s connect settings is invalid.", {tunnel.Name()},
        Error("a TLS backend on a UNIX socket has no host name: server-name is required unless "
              "server-verify is skip"));
  }
  if (auto failover = parseFailover(connect); !failover) {
    return console::StatusLine::fatal(2, "Tunnel %s connect settings is invalid.", {tunnel.Name()},
                                      failover.error());
  }
  if (Status err = checkAlternates(connect)) {
    return console::StatusLine::fatal(2, "Tunnel %s connect settings is invalid.", {tunnel.Name()},
                                      std::move(*err));
  }
  if (tunnel.Connect.ConnectTLS) {
    auto dialer = openTlsBackend(tunnel, out, swap);
    if (!dialer) {
      return dialer.error();
    }
    sides.dialer = std::move(*dialer);
  } else {
    sides.dialer = plainDialer(!tunnel.Connect.Unix.empty());
  }
  // The listener's settings are checked after the backend's, so that an invalid one ends the
  // run before any listener of this tunnel opens.
  auto edge = checkEdge(tunnel, out);
  if (!edge) {
    return edge.error();
  }
  sides.edge = std::move(*edge);
  if (Status err = checkUnixListen(tunnel.Listen)) {
    return console::StatusLine::fatal(2, "Tunnel %s listen settings is invalid.", {tunnel.Name()},
                                      std::move(*err));
  }
  if (!tunnel.Listen.Unix.empty() && sides.edge.active()) {
    return console::StatusLine::fatal(
        2, "Tunnel %s listen settings is invalid.", {tunnel.Name()},
        Error("proxy-protocol, proxy-from, allow-from and deny-from need a TCP listener"));
  }
  sides.wrap = makePlainStream;
  if (tunnel.Listen.Certs && !tunnel.Listen.Certs->empty()) {
    auto params = tls::listenerParams(tunnel, out);
    if (!params) {
      return params.error();
    }
    auto wrap = openTlsListener(std::move(*params), swap);
    if (wrap) {
      sides.wrap = std::move(*wrap);
    } else {
      sides.listenerError = wrap.error();
    }
  }
  return sides;
}

console::Fatal checkEndpoints(std::span<const config::Tunnel> tunnels) {
  auto endpoints = tls::groupEndpoints(tunnels);
  if (!endpoints) {
    return endpoints.error();
  }
  return std::nullopt;
}

console::StatusLine tunnelNotStarted(const config::Tunnel& tunnel, Error cause) {
  return console::StatusLine::warning("Failed to start tunnel: %s.", {tunnel.Name()},
                                      std::move(cause));
}

std::chrono::seconds finLimit(int32_t configured) {
  constexpr int32_t kDefaultSeconds = 60;
  return std::chrono::seconds(configured == 0 ? kDefaultSeconds : std::max(configured, 0));
}

console::StatusLine noTunnelStarted() {
  return console::StatusLine::fatal(4, "No tunnels were activated.");
}

asio::awaitable<Result<Listening>> openListener(const config::Tunnel& tunnel,
                                                const TunnelSides& sides,
                                                std::optional<Result<ListenSocket>> bound) {
  if (sides.listenerError) {
    co_return *sides.listenerError;
  }
  Listening made;
  if (bound) {
    if (!*bound) {
      co_return bound->error();
    }
    made.unixSocket = std::move(**bound);
    co_return std::move(made);
  }
  auto acceptor = co_await listenTcp(endpointText(tunnel.Listen.Addr, tunnel.Listen.Port));
  if (!acceptor) {
    co_return acceptor.error();
  }
  made.tcp.emplace(std::move(*acceptor));
  co_return std::move(made);
}

std::shared_ptr<Route> makeRoute(Engine& engine, const config::Tunnel& tunnel, int index,
                                 TunnelSides& sides, std::shared_ptr<ops::TunnelMetrics> metrics,
                                 std::shared_ptr<BackendState> keep) {
  auto route = std::make_shared<Route>();
  route->name = tunnel.Name();
  route->index = index;
  route->idle = std::chrono::seconds(tunnel.IdleTimeout > 0 ? tunnel.IdleTimeout : 0);
  route->fin = finLimit(tunnel.FinTimeout);
  route->metrics = std::move(metrics);
  route->log = engine.log().isOpen() ? &engine.log() : nullptr;
  route->address = tunnel.Connect.Unix.empty()
                       ? endpointText(tunnel.Connect.Addr, tunnel.Connect.Port)
                       : unixAddressText(tunnel.Connect.Unix);
  route->timeout = tunnel.Connect.Timeout;
  route->out = &engine.out();
  route->tlsClients = tunnel.Listen.Certs && !tunnel.Listen.Certs->empty();
  route->handshakeTimeout = tunnel.Listen.HandshakeTimeout;
  route->engine = &engine;
  route->proxy = sides.proxy;
  route->edge = sides.edge;
  // With a PROXY header the backend is dialled after the handshake, so that the header can
  // tell what it settled.
  route->handshakeFirst = route->tlsClients && (authenticatesClients(tunnel.Listen) ||
                                                route->proxy != ops::ProxyVersion::None);
  route->dialer = sides.dialer;
  route->failover = makeFailover(tunnel, route->dialer, std::move(keep));
  route->wrap = std::make_shared<const StreamFactory>(sides.wrap);
  return route;
}

std::shared_ptr<Route> routedFront(std::vector<std::shared_ptr<Route>> routes,
                                   std::vector<std::vector<std::string>> names) {
  auto table = std::make_shared<RouteTable>();
  table->matcher = tls::RouteMatcher(names);
  table->routes = std::move(routes);
  table->names = std::move(names);
  auto front = std::make_shared<Route>(*table->routes.at(0));
  front->table = std::move(table);
  return front;
}

void shareAdmission(Route& route, const std::shared_ptr<Admission>& admission) {
  route.admission = admission;
  if (route.table) {
    for (const std::shared_ptr<Route>& r : route.table->routes) {
      r->admission = admission;
    }
  }
}

void showBackends(const Route& route) {
  if (route.metrics) {
    route.metrics->setBackends(route.failover ? backendRows(route.failover) : nullptr);
  }
}

std::shared_ptr<Endpoint> serveEndpoint(Engine& engine, std::string key, Listening listener,
                                        const std::string& unixPath, std::shared_ptr<Route> route,
                                        int32_t max) {
  // Every event loop accepts on a copy of the one listening socket, so a connection stays on
  // the thread that accepted it. The socket is let go of first, so that each copy leaves its
  // loop's reactor when it is closed.
  const bool overUnix = !listener.tcp;
  std::error_code ec;
  const tcp::acceptor::protocol_type protocol =
      overUnix ? tcp::v4() : listener.tcp->local_endpoint(ec).protocol();
  util::UniqueFd socket(overUnix ? listener.unixSocket.fd.release()
                                 : listener.tcp->release(ec));  // fails only when closed
  std::shared_ptr<const UnixEndpoint> unixSide;
  if (overUnix) {
    unixSide = std::make_shared<const UnixEndpoint>(
        UnixEndpoint{unixPath, std::move(listener.unixSocket.file)});
  }
  std::vector<asio::io_context*> loops;
  std::vector<util::UniqueFd> copies;
  for (size_t i = 0; i < engine.loops().size() && socket; ++i) {
    util::UniqueFd copy(i + 1 == engine.loops().size() ? socket.release()
                                                       : ::fcntl(socket.get(), F_DUPFD_CLOEXEC, 0));
    if (copy) {  // a loop that cannot have a copy does without: the others accept
      loops.push_back(&engine.loops().at(i));
      copies.push_back(std::move(copy));
    }
  }
  route->admission = std::make_shared<Admission>(max, loops);
  shareAdmission(*route, route->admission);
  auto admission = route->admission;
  auto endpoint = std::make_shared<Endpoint>(
      std::move(key), std::move(admission),
      std::make_shared<RoutePoint>(std::move(route), engine.loops().size()), std::move(unixSide));
  if (!engine.addEndpoint(endpoint)) {
    return nullptr;  // a drain has begun: the copies close
  }
  for (size_t i = 0; i < copies.size(); ++i) {
    if (overUnix) {
      asio::co_spawn(*loops[i], acceptLoop(engine, endpoint, Local(), std::move(copies[i]), i),
                     asio::detached);
    } else {
      asio::co_spawn(*loops[i], acceptLoop(engine, endpoint, protocol, std::move(copies[i]), i),
                     asio::detached);
    }
  }
  return endpoint;
}

asio::awaitable<void> initTunnel(Engine& engine, config::Tunnel tunnel, int index,
                                 std::optional<Result<ListenSocket>> unixSocket) {
  console::Reporter& out = engine.out();
  const std::shared_ptr<ops::TunnelMetrics> metrics =
      engine.metrics().at(static_cast<size_t>(index));
  TlsSwap swap;
  swap.libs = engine.loops().libraries();
  swap.loops = engine.loops().size();
  swap.metrics = metrics;
  if (metrics) {
    metrics->setCrls(crlUpdates(tunnel));
  }
  auto sides = prepareSides(tunnel, out, swap);
  if (!sides) {
    // The run ends here: the socket files bound so far go first.
    unixSocket.reset();
    engine.removeSocketFiles();
    out.end(sides.error());
  }
  auto route = makeRoute(engine, tunnel, index, *sides, metrics);
  showBackends(*route);
  if (!tunnel.Listen.Unix.empty() && !unixSocket) {
    unixSocket = bindUnixListener(tunnel);  // a caller that bound nothing beforehand
    if (*unixSocket) {
      engine.addSocketFile((**unixSocket).file);
    }
  }
  auto listener = co_await openListener(tunnel, *sides, std::move(unixSocket));
  if (!listener) {
    out.report(tunnelNotStarted(tunnel, listener.error()));
    engine.startFailed();
    if (engine.activeTunnels().fetch_sub(1) == 1) {
      out.end(noTunnelStarted());
    }
    engine.settled();
    co_return;
  }
  // From here on only the reloader holds the pass phrases.
  engine.reloader().add(index, tunnel, std::move(swap));
  config::wipeSecrets(tunnel);
  serveEndpoint(engine, endpointOf(tunnel), std::move(*listener), tunnel.Listen.Unix,
                std::move(route), tunnel.Listen.MaxConnections);
  engine.settled();
}

asio::awaitable<void> initRoutedEndpoint(Engine& engine, std::vector<config::Tunnel> tunnels,
                                         std::vector<int> indexes,
                                         std::vector<std::vector<std::string>> names,
                                         std::optional<Result<ListenSocket>> unixSocket) {
  console::Reporter& out = engine.out();
  // A tunnel that does not start: its warning, and the run's end when no tunnel is left.
  auto notStarted = [&engine, &out](const config::Tunnel& t, Error cause) {
    out.report(tunnelNotStarted(t, std::move(cause)));
    engine.startFailed();
    if (engine.activeTunnels().fetch_sub(1) == 1) {
      out.end(noTunnelStarted());
    }
    engine.settled();
  };
  std::vector<size_t> started;
  std::vector<std::shared_ptr<Route>> routes;
  std::vector<std::vector<std::string>> routedNames;
  std::vector<TlsSwap> swaps;
  std::optional<TunnelSides> firstSides;
  for (size_t i = 0; i < tunnels.size(); ++i) {
    const std::shared_ptr<ops::TunnelMetrics> metrics =
        engine.metrics().at(static_cast<size_t>(indexes[i]));
    TlsSwap swap;
    swap.libs = engine.loops().libraries();
    swap.loops = engine.loops().size();
    swap.metrics = metrics;
    if (metrics) {
      metrics->setCrls(crlUpdates(tunnels[i]));
    }
    auto sides = prepareSides(tunnels[i], out, swap);
    if (!sides) {
      unixSocket.reset();
      engine.removeSocketFiles();
      out.end(sides.error());
    }
    if (sides->listenerError) {
      notStarted(tunnels[i], *sides->listenerError);
      continue;
    }
    auto route = makeRoute(engine, tunnels[i], indexes[i], *sides, metrics);
    showBackends(*route);
    if (!firstSides) {
      firstSides.emplace(*sides);
    }
    started.push_back(i);
    routes.push_back(std::move(route));
    routedNames.push_back(names[i]);
    swaps.push_back(std::move(swap));
  }
  if (started.empty()) {
    co_return;
  }
  const config::Tunnel& first = tunnels[0];
  if (!first.Listen.Unix.empty() && !unixSocket) {
    unixSocket = bindUnixListener(first);
    if (*unixSocket) {
      engine.addSocketFile((**unixSocket).file);
    }
  }
  auto listener = co_await openListener(first, *firstSides, std::move(unixSocket));
  if (!listener) {
    for (const size_t i : started) {
      notStarted(tunnels[i], listener.error());
    }
    co_return;
  }
  for (size_t k = 0; k < started.size(); ++k) {
    engine.reloader().add(indexes[started[k]], tunnels[started[k]], std::move(swaps[k]));
  }
  for (config::Tunnel& t : tunnels) {
    config::wipeSecrets(t);
  }
  serveEndpoint(engine, endpointOf(first), std::move(*listener), first.Listen.Unix,
                routedFront(std::move(routes), std::move(routedNames)),
                first.Listen.MaxConnections);
  for (size_t k = 0; k < started.size(); ++k) {
    engine.settled();
  }
}

}  // namespace kavrik::engine

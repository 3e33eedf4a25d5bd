#include "engine/tunnel.h"

#include <fcntl.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "config/credentials.h"
#include "engine/admission.h"
#include "engine/connection.h"
#include "engine/daemon.h"
#include "engine/loops.h"
#include "engine/net.h"
#include "engine/relay.h"
#include "engine/sides.h"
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
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string acceptFailure(tcp::acceptor& acceptor, const std::error_code& ec) {
  std::error_code ignored;
  const auto local = acceptor.local_endpoint(ignored);
  return "accept tcp " + endpointText(local.address().to_string(), local.port()) + ": " +
         ec.message();
}

// One event loop's accept loop of an endpoint, on its copy of the listening socket; every
// connection it accepts stays on this loop and takes the route in force at its accept. The
// limit and the back-off are the endpoint's, for its life.
asio::awaitable<void> acceptLoop(Engine& engine, std::shared_ptr<Endpoint> endpoint,
                                 tcp::acceptor::protocol_type protocol, util::UniqueFd fd,
                                 size_t slot) {
  const auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex);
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
    const tcp::acceptor& acceptor;
    ~Detach() { endpoint.detach(acceptor); }
  } detach{*endpoint, acceptor};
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
    tcp::socket socket(ex);
    std::tie(ec, socket) = co_await acceptor.async_accept(kAsTuple);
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
        engine.out().warn("Failed to build connect from client: %s.", {point->load(loop)->name},
                          Error(acceptFailure(acceptor, ec)));
      }
      pause.expires_at(p.until);
      co_await pause.async_wait(kAsTuple);
      continue;
    }
    admission.accepted();
    engine.loops().stir();
    const std::shared_ptr<const Route> shared = point->load(loop);
    ClientAddresses addresses;
    if (shared->proxy != ops::ProxyVersion::None || shared->log != nullptr) {
      std::error_code ignored;
      addresses.remote = socket.remote_endpoint(ignored);
      addresses.local = socket.local_endpoint(ignored);
    }
    ops::TunnelShard& shard = shared->metrics->shard(loop);
    shard.accepted.inc();
    bool made = false;
    try {
      auto conn = std::make_shared<Connection>(
          shared, engine.registry(loop), shard,
          shared->log != nullptr
              ? endpointText(addresses.remote.address().to_string(), addresses.remote.port())
              : std::string());
      made = true;
      failureHook(testing::FailAt::Accepted);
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

Result<TunnelSides, console::StatusLine> prepareSides(const config::Tunnel& tunnel,
                                                      console::Sink& out, TlsSwap& swap) {
  TunnelSides sides;
  auto proxy = ops::parseProxyVersion(tunnel.Connect.ProxyProtocol);
  if (!proxy) {
    return console::StatusLine::fatal(2, "Tunnel %s connect settings is invalid.", {tunnel.Name()},
                                      proxy.error());
  }
  sides.proxy = *proxy;
  if (tunnel.Connect.ConnectTLS) {
    auto dialer = openTlsBackend(tunnel, out, swap);
    if (!dialer) {
      return dialer.error();
    }
    sides.dialer = std::move(*dialer);
  } else {
    sides.dialer = plainDialer();
  }
  // The listener's settings are checked after the backend's, so that an invalid one ends the
  // run before any listener of this tunnel opens.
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

console::StatusLine tunnelNotStarted(const config::Tunnel& tunnel, Error cause) {
  return console::StatusLine::warning("Failed to start tunnel: %s.", {tunnel.Name()},
                                      std::move(cause));
}

console::StatusLine noTunnelStarted() {
  return console::StatusLine::fatal(4, "No tunnels were activated.");
}

asio::awaitable<Result<tcp::acceptor>> openListener(const config::Tunnel& tunnel,
                                                    const TunnelSides& sides) {
  if (sides.listenerError) {
    co_return *sides.listenerError;
  }
  co_return co_await listenTcp(endpointText(tunnel.Listen.Addr, tunnel.Listen.Port));
}

std::string endpointOf(const config::Tunnel& tunnel) {
  return endpointText(tunnel.Listen.Addr, tunnel.Listen.Port);
}

bool Endpoint::attach(tcp::acceptor& acceptor, size_t slot) {
  std::lock_guard lock(mu_);
  if (closed_) {
    return false;
  }
  copies_.push_back(Copy{&acceptor, slot});
  return true;
}

void Endpoint::detach(const tcp::acceptor& acceptor) {
  std::lock_guard lock(mu_);
  std::erase_if(copies_, [&acceptor](const Copy& c) { return c.acceptor == &acceptor; });
}

void Endpoint::limit(int32_t max) {
  if (admission_->max() == std::max<int64_t>(max, 0)) {
    return;
  }
  admission_->setMax(max);
  std::lock_guard lock(mu_);
  for (const Copy& c : copies_) {
    // An accept under way holds a place taken under the old limit; cancelled, its loop takes
    // one again under the new.
    asio::post(c.acceptor->get_executor(), [self = shared_from_this(), a = c.acceptor] {
      std::lock_guard inner(self->mu_);
      if (std::any_of(self->copies_.begin(), self->copies_.end(),
                      [a](const Copy& k) { return k.acceptor == a; })) {
        std::error_code ignored;
        a->cancel(ignored);
      }
    });
  }
}

void Endpoint::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (const Copy& c : copies_) {
    // Run on the copy's own loop, which is the one that detaches it: still attached there
    // means still alive. A loop waiting at the limit is woken to see the socket closed.
    asio::post(c.acceptor->get_executor(),
               [self = shared_from_this(), a = c.acceptor, slot = c.slot] {
                 std::lock_guard inner(self->mu_);
                 if (std::none_of(self->copies_.begin(), self->copies_.end(),
                                  [a](const Copy& k) { return k.acceptor == a; })) {
                   return;
                 }
                 std::error_code ignored;
                 a->close(ignored);
                 self->admission_->slotFreed(slot).cancel();
               });
  }
}

std::shared_ptr<Route> makeRoute(Engine& engine, const config::Tunnel& tunnel, int index,
                                 TunnelSides& sides, std::shared_ptr<ops::TunnelMetrics> metrics) {
  auto route = std::make_shared<Route>();
  route->name = tunnel.Name();
  route->index = index;
  route->idle = std::chrono::seconds(tunnel.IdleTimeout > 0 ? tunnel.IdleTimeout : 0);
  route->metrics = std::move(metrics);
  route->log = engine.log().isOpen() ? &engine.log() : nullptr;
  route->address = endpointText(tunnel.Connect.Addr, tunnel.Connect.Port);
  route->timeout = tunnel.Connect.Timeout;
  route->out = &engine.out();
  route->tlsClients = tunnel.Listen.Certs && !tunnel.Listen.Certs->empty();
  route->handshakeTimeout = tunnel.Listen.HandshakeTimeout;
  route->engine = &engine;
  route->proxy = sides.proxy;
  // With a PROXY header the backend is dialled after the handshake, so that the header can
  // tell what it settled.
  route->handshakeFirst = route->tlsClients && (authenticatesClients(tunnel.Listen) ||
                                                route->proxy != ops::ProxyVersion::None);
  route->dialer = sides.dialer;
  route->wrap = std::make_shared<const StreamFactory>(sides.wrap);
  return route;
}

std::shared_ptr<Endpoint> serveEndpoint(Engine& engine, std::string key, tcp::acceptor listener,
                                        std::shared_ptr<Route> route, int32_t max) {
  // Every event loop accepts on a copy of the one listening socket, so a connection stays on
  // the thread that accepted it. The socket is let go of first, so that each copy leaves its
  // loop's reactor when it is closed.
  std::error_code ec;
  const tcp::acceptor::protocol_type protocol = listener.local_endpoint(ec).protocol();
  util::UniqueFd socket(listener.release(ec));  // fails only on a closed socket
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
  auto admission = route->admission;
  auto endpoint = std::make_shared<Endpoint>(
      std::move(key), std::move(admission),
      std::make_shared<RoutePoint>(std::move(route), engine.loops().size()));
  if (!engine.addEndpoint(endpoint)) {
    return nullptr;  // a drain has begun: the copies close
  }
  for (size_t i = 0; i < copies.size(); ++i) {
    asio::co_spawn(*loops[i], acceptLoop(engine, endpoint, protocol, std::move(copies[i]), i),
                   asio::detached);
  }
  return endpoint;
}

asio::awaitable<void> initTunnel(Engine& engine, config::Tunnel tunnel, int index) {
  console::Reporter& out = engine.out();
  TlsSwap swap;
  swap.libs = engine.loops().libraries();
  swap.loops = engine.loops().size();
  auto sides = prepareSides(tunnel, out, swap);
  if (!sides) {
    out.end(sides.error());
  }
  auto route =
      makeRoute(engine, tunnel, index, *sides, engine.metrics().at(static_cast<size_t>(index)));
  auto listener = co_await openListener(tunnel, *sides);
  if (!listener) {
    out.report(tunnelNotStarted(tunnel, listener.error()));
    if (engine.activeTunnels().fetch_sub(1) == 1) {
      out.end(noTunnelStarted());
    }
    engine.settled();
    co_return;
  }
  // From here on only the reloader holds the pass phrases.
  engine.reloader().add(index, tunnel, std::move(swap));
  config::wipeSecrets(tunnel);
  serveEndpoint(engine, endpointOf(tunnel), std::move(*listener), std::move(route),
                tunnel.Listen.MaxConnections);
  engine.settled();
}

}  // namespace kavrik::engine

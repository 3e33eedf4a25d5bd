#include "engine/connection.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <utility>

#include "engine/daemon.h"
#include "engine/failover.h"
#include "engine/net.h"

// g++ 12 misreads the sized operator delete of Asio's coroutine frames as a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace kavrik::engine {
namespace {

// A connection has ended: its tunnel's accept loops may go on if they were at the limit.
void freeSlot(const Route& route) {
  if (route.admission) {
    route.admission->release();
  }
}

// How a relay went, as the ended counter and the log tell it.
std::pair<ops::EndReason, const char*> relayReason(const RelayOutcome& o) {
  switch (o.how) {
    case RelayOutcome::End::Idle:
      return {ops::EndReason::IdleTimeout, "idle-timeout"};
    case RelayOutcome::End::Fin:
      return {ops::EndReason::FinTimeout, "fin-timeout"};
    case RelayOutcome::End::Reset:
      return {ops::EndReason::Reset, "reset"};
    case RelayOutcome::End::Eof:
      break;
  }
  return o.firstEnd == RelayOutcome::Side::Client
             ? std::pair{ops::EndReason::ClientEof, "client-eof"}
             : std::pair{ops::EndReason::BackendEof, "backend-eof"};
}

// After a failed handshake: the streams close; at its deadline with a reset, as the daemon cut
// them (bytes still unsent to a client that stopped reading are dropped).
void closeAfterHandshake(const std::string& reason, Stream& client, Stream* backend) {
  const bool cut = reason == "handshake-timeout";
  for (Stream* s : {backend, &client}) {
    if (s != nullptr) {
      cut ? s->abort() : s->close();
    }
  }
}

// A failed handshake: counted by its reason, and the connection ended with it.
void handshakeFailed(Connection& conn, const std::string& reason) {
  conn.shard().handshakeFailures.inc(reason);
  ops::EndReason why = ops::EndReason::Handshake;
  if (reason == "handshake-timeout") {
    why = ops::EndReason::HandshakeTimeout;
  } else if (reason == kIdentityDenied) {
    why = ops::EndReason::DeniedIdentity;
  }
  conn.end(nullptr, why, reason);
}

// A client refused by the identity rules: its certificate's subject goes to the log.
void showRefused(Connection& conn, const Stream& client, const std::string& reason) {
  if (reason == kIdentityDenied && conn.route().log != nullptr) {
    TlsDetails d;
    d.subject = client.refusedSubject();
    conn.showTls(std::move(d));
  }
}

std::atomic<testing::FailAt> gFailAt{testing::FailAt::Nothing};

// Runs visit on every connection of every loop, each loop walking its own registry on its own
// thread; returns once every loop has, or after bound.
void walkLive(Engine& engine, std::chrono::milliseconds bound,
              const std::function<void(Connection&)>& visit) {
  struct Walks {
    std::mutex mu;
    std::condition_variable done;
    size_t left = 0;
    void finish() {
      {
        const std::lock_guard lock(mu);
        --left;
      }
      done.notify_all();
    }
  };
  auto walks = std::make_shared<Walks>();
  walks->left = engine.loops().size();
  for (size_t i = 0; i < engine.loops().size(); ++i) {
    try {
      asio::post(engine.loops().at(i), [&registry = engine.registry(i), visit, walks] {
        registry.forEach([&visit](LiveLink& l) { visit(static_cast<Connection&>(l)); });
        walks->finish();
      });
    } catch (...) {
      walks->finish();  // that loop's connections are not visited
    }
  }
  std::unique_lock lock(walks->mu);
  walks->done.wait_for(lock, bound, [&walks] { return walks->left == 0; });
}

// Runs the stream's handshake within deadline: a timer beside it that, once expired, cancels
// the socket's waits, which is where a handshake waits. Cheaper than racing the two in a
// parallel group, which spawns two more coroutines for every connection.
asio::awaitable<std::error_code> handshakeWithin(Stream& client, DialDeadline deadline) {
  if (deadline.passed()) {
    co_return asio::error::timed_out;
  }
  if (deadline.none()) {
    co_return co_await client.handshake();
  }
  struct Watch {
    Stream* stream;  // null once the handshake is over
    bool expired = false;
  };
  const auto watch = std::make_shared<Watch>(Watch{&client});
  asio::steady_timer timer(client.executor(), deadline.at());
  timer.async_wait([watch](const std::error_code& ec) {
    if (!ec && watch->stream != nullptr) {
      watch->expired = true;
      std::error_code ignored;
      watch->stream->socket().cancel(ignored);
    }
  });
  const std::error_code ec = co_await client.handshake();
  watch->stream = nullptr;
  timer.cancel();
  co_return watch->expired ? std::error_code(asio::error::timed_out) : ec;
}

// The client's TLS handshake, within its deadline from now. The relay starts only after it,
// so a client that stays silent holds no relay buffer, only this wait on its socket. A
// failure, the deadline included, ends the connection without a status line; the reason
// is the connection log's.
asio::awaitable<std::optional<std::string>> clientHandshake(Stream& client, Connection& conn) {
  const auto start = std::chrono::steady_clock::now();
  const DialDeadline by =
      conn.handshakeBy() ? *conn.handshakeBy() : handshakeDeadline(conn.route().handshakeTimeout);
  const std::error_code ec = co_await handshakeWithin(client, by);
  if (!ec) {
    conn.shard().handshakeSeconds.observe(std::chrono::steady_clock::now() - start);
    co_return std::nullopt;
  }
  if (ec == asio::error::timed_out) {
    co_return std::string("handshake-timeout");
  }
  const std::string reason = client.handshakeFailure();
  if (reason == kIdentityDenied) {
    co_return reason;
  }
  co_return "handshake:" + (reason.empty() ? ec.message() : reason);
}

// What the client's handshake settled, as a version 2 PROXY header carries it.
ops::ProxyTls proxyTls(const TlsDetails& d) {
  ops::ProxyTls t;
  t.version = d.version;
  t.cipher = d.cipher;
  t.alpn = d.alpn;
  t.sni = d.sni;
  t.cn = d.cn;
  t.certConn = d.certConn;
  t.certSess = d.certSess;
  t.verified = d.verified != "none";
  return t;
}

}  // namespace

Connection::Connection(std::shared_ptr<const Route> route, LiveList& registry,
                       ops::TunnelShard& shard, std::string client)
    : route_(std::move(route)), registry_(registry), shard_(&shard) {
  if (!client.empty()) {
    extra().client = std::move(client);
  }
  shard_->active.add();
  registry_.add(*this);
}

Connection::~Connection() {
  if (!ended_) {
    // Nothing reported the end: an allocation failed on the way and unwound the path.
    try {
      end(nullptr, ops::EndReason::Error, "error");
    } catch (...) {
      // Only the log line could not be made: end counts and gives the place back first.
    }
  }
  registry_.remove(*this);
}

void Connection::showTls(std::optional<TlsDetails> d) {
  if (d) {
    tls_ = std::make_unique<const TlsDetails>(std::move(*d));
  }
}

void Connection::proxied(std::string client, std::string peer) {
  Extra& e = extra();
  e.client = std::move(client);
  e.peer = std::move(peer);
}

void Connection::end(const RelayOutcome* relay, ops::EndReason why, const std::string& reason) {
  if (ended_) {
    return;
  }
  ended_ = true;
  if (acceptPending_) {
    acceptPending_ = false;
    shard_->accepted.inc();
  }
  // Counted as ended before it stops counting as active, so that a reader that sees the active
  // count drop sees why.
  shard_->ended[static_cast<size_t>(why)].inc();
  if (relay != nullptr) {
    shard_->bytesUp.inc(relay->up);
    shard_->bytesDown.inc(relay->down);
  }
  shard_->active.sub();
  freeSlot(*route_);
  std::string side;
  if (relay != nullptr && relay->how != RelayOutcome::End::Idle) {
    side = relay->firstEnd == RelayOutcome::Side::Client ? "client" : "backend";
  }
  // A stop may have written the line already.
  if (route_->log == nullptr || logged_) {
    return;
  }
  logged_ = true;
  ops::ConnRecord r = record();
  if (relay != nullptr) {
    r.up = relay->up;
    r.down = relay->down;
  }
  r.end = std::move(side);
  r.reason = reason;
  route_->log->write(ops::formatConnLine(r));
}

void Connection::routeTo(std::shared_ptr<const Route> route, ops::TunnelShard& shard) {
  shard.accepted.inc();
  acceptPending_ = false;
  shard.active.add();
  shard_->active.sub();
  shard_ = &shard;
  route_ = std::move(route);
}

void Connection::logNow(const char* reason) {
  if (route_->log == nullptr || logged_) {
    return;
  }
  logged_ = true;
  ops::ConnRecord r = record();
  r.up = counts_.up.load(std::memory_order_relaxed);
  r.down = counts_.down.load(std::memory_order_relaxed);
  r.reason = reason;
  route_->log->write(ops::formatConnLine(r));
}

void Connection::cut() noexcept {
  if (ended_) {
    return;  // its streams may be gone
  }
  // Closing them cancels their waits; the completions run later, so the walk's registry is
  // left as it is.
  for (Stream* s : {backendStream_, clientStream_}) {
    if (s != nullptr) {
      s->abort();
    }
  }
}

ops::ConnRecord Connection::record() const {
  const Route& route = *route_;
  ops::ConnRecord r;
  r.time = std::chrono::system_clock::now();
  r.tunnel = route.index;
  r.name = route.name;
  r.backend = route.address;
  if (extra_) {
    r.client = extra_->client;
    r.peer = extra_->peer;
    r.peerUid = extra_->peerUid;
    r.peerPid = extra_->peerPid;
    if (route.failover && extra_->attempts > 0) {
      r.backend = route.failover->backends.at(extra_->backend).target.address;
      r.attempts = extra_->attempts;
    }
  }
  if (route.tlsClients) {
    r.tls = true;
    r.verified = "none";
  }
  if (tls_) {
    r.version = tls_->version;
    r.cipher = tls_->cipher;
    r.sni = tls_->sni;
    r.alpn = tls_->alpn;
    r.subject = tls_->subject;
    r.verified = tls_->verified;
    r.pin = tls_->pin;
  }
  r.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               accepted_)
             .count();
  return r;
}

void logLive(Engine& engine, const char* reason, std::chrono::milliseconds bound) {
  // No connection running: no line to write and no loop to wait for.
  if (!engine.log().isOpen() || engine.activeConnections() == 0) {
    return;
  }
  // The lines go to the log's queue.
  walkLive(engine, bound, [reason](Connection& c) { c.logNow(reason); });
}

void cutLive(Engine& engine, std::chrono::milliseconds bound) {
  if (engine.activeConnections() == 0) {
    return;
  }
  walkLive(engine, bound, [](Connection& c) { c.cut(); });
}

void testing::failConnectionsAt(FailAt step) { gFailAt.store(step, std::memory_order_relaxed); }

void failureHook(testing::FailAt step) {
  if (gFailAt.load(std::memory_order_relaxed) == step) {
    throw std::bad_alloc();
  }
}

asio::awaitable<void> handleConn(std::unique_ptr<Stream> client, std::shared_ptr<Connection> conn,
                                 ClientAddresses addresses) {
  const Route& route = conn->route();
  conn->watch(client.get());
  failureHook(testing::FailAt::Handshake);
  if (route.handshakeFirst) {
    if (auto failed = co_await clientHandshake(*client, *conn)) {
      showRefused(*conn, *client, *failed);
      closeAfterHandshake(*failed, *client, nullptr);
      handshakeFailed(*conn, *failed);
      co_return;
    }
  }
  std::optional<ops::ProxyTls> tls;
  if (route.handshakeFirst && (route.log != nullptr || route.proxy == ops::ProxyVersion::V2)) {
    if (auto details = client->tlsDetails()) {
      if (route.proxy == ops::ProxyVersion::V2) {
        tls = proxyTls(*details);
      }
      if (route.log != nullptr) {
        conn->showTls(std::move(details));
      }
    }
  }
  // The header carries the client's addresses, and in version 2 what its handshake settled.
  const std::string preface =
      addresses.unixPath.empty()
          ? ops::encodeProxyHeader(route.proxy, addresses.remote, addresses.local,
                                   tls ? &*tls : nullptr, addresses.tlvs)
          : ops::encodeUnixProxyHeader(route.proxy, {}, addresses.unixPath, tls ? &*tls : nullptr);
  failureHook(testing::FailAt::Dial);
  const auto dialStart = std::chrono::steady_clock::now();
  Result<std::unique_ptr<Stream>> backend = Error("no backend");
  if (route.failover) {
    FailoverResult tried =
        co_await dialFailover(*route.failover, route.timeout, preface, *route.out, route.name);
    conn->dialled(tried.backend, tried.attempts);
    backend = std::move(tried.stream);
  } else {
    backend = co_await route.dialer->dial(route.address, DialDeadline::fromSeconds(route.timeout),
                                          preface);
  }
  conn->shard().dialSeconds.observe(std::chrono::steady_clock::now() - dialStart);
  if (!backend) {
    conn->shard().dialFailures.inc();
    route.out->warn("Failed to dial to backend server: %s.", {route.name}, backend.error());
    client->close();
    conn->end(nullptr, ops::EndReason::Dial, "dial:" + backend.error().text);
    co_return;
  }
  conn->watch(client.get(), backend->get());
  if (route.tlsClients && !route.handshakeFirst) {
    if (auto failed = co_await clientHandshake(*client, *conn)) {
      closeAfterHandshake(*failed, *client, backend->get());
      handshakeFailed(*conn, *failed);
      co_return;
    }
    if (route.log != nullptr) {
      conn->showTls(client->tlsDetails());
    }
  }
  failureHook(testing::FailAt::Relay);
  // Started, not awaited: this frame, with everything the dial needed, is gone while the
  // relay idles; the relay's report holds the connection.
  RelayOptions opts;
  opts.idle = route.idle;
  opts.fin = route.fin;
  opts.counts = route.log != nullptr ? &conn->counts() : nullptr;
  opts.done = [c = conn.get()](const RelayOutcome& o) {
    failureHook(testing::FailAt::RelayEnd);
    const auto [why, reason] = relayReason(o);
    c->end(&o, why, reason);
    c->route().engine->loops().stir();
  };
  opts.keep = conn;
  pipeAndClose(std::move(client), std::move(*backend), std::move(opts));
}

}  // namespace kavrik::engine

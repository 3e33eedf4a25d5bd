#include "engine/connection.h"

#include <utility>

#include "engine/daemon.h"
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

std::string relayReason(const RelayOutcome& o) {
  switch (o.how) {
    case RelayOutcome::End::Idle:
      return "idle-timeout";
    case RelayOutcome::End::Reset:
      return "reset";
    case RelayOutcome::End::Eof:
      break;
  }
  return o.firstEnd == RelayOutcome::Side::Client ? "client-eof" : "backend-eof";
}

// The client's TLS handshake, within its deadline from now. The relay starts only after it,
// so a client that stays silent holds no relay buffer, only this wait on its socket. A
// failure, the deadline included, ends the connection without a status line; the reason
// is the connection log's.
asio::awaitable<std::optional<std::string>> clientHandshake(Stream& client, const Route& route) {
  const auto start = std::chrono::steady_clock::now();
  const std::error_code ec =
      co_await runWithin(handshakeDeadline(route.handshakeTimeout), client.handshake());
  if (!ec) {
    route.metrics->handshakeSeconds.observe(std::chrono::steady_clock::now() - start);
    co_return std::nullopt;
  }
  if (ec == asio::error::timed_out) {
    co_return std::string("handshake-timeout");
  }
  const std::string reason = client.handshakeFailure();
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

void LiveConn::showTls(std::optional<TlsDetails> d) {
  if (d) {
    tls = std::move(d);
    tlsShown.store(true, std::memory_order_release);
  }
}

ops::ConnRecord LiveConn::record(bool withTls) const {
  ops::ConnRecord r;
  r.time = std::chrono::system_clock::now();
  r.tunnel = route->index;
  r.name = route->name;
  r.client = client;
  r.backend = route->address;
  if (route->tlsClients) {
    r.tls = true;
    r.verified = "none";
  }
  if (withTls && tls) {
    r.version = tls->version;
    r.cipher = tls->cipher;
    r.sni = tls->sni;
    r.alpn = tls->alpn;
    r.subject = tls->subject;
    r.verified = tls->verified;
    r.pin = tls->pin;
  }
  r.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               accepted)
             .count();
  return r;
}

void ConnEnd::operator()(const RelayOutcome* relay, const std::string& reason) const {
  ops::TunnelMetrics& m = *route->metrics;
  m.active.sub();
  freeSlot(*route);
  std::string label = reason.substr(0, reason.find(':'));
  m.ended.inc(label);
  std::string end;
  if (relay != nullptr) {
    m.bytesUp.inc(relay->up);
    m.bytesDown.inc(relay->down);
    if (relay->how != RelayOutcome::End::Idle) {
      end = relay->firstEnd == RelayOutcome::Side::Client ? "client" : "backend";
    }
  }
  // A stop may have written the line already.
  if (!conn || conn->logged.exchange(true, std::memory_order_acq_rel)) {
    return;
  }
  ops::ConnRecord r = conn->record(true);
  if (relay != nullptr) {
    r.up = relay->up;
    r.down = relay->down;
  }
  r.end = std::move(end);
  r.reason = reason;
  route->log->write(ops::formatConnLine(r));
}

void logLive(Engine& engine, const char* reason) {
  if (!engine.log().isOpen()) {
    return;
  }
  engine.live().forEach([reason](LiveLink& l) {
    auto& c = static_cast<LiveConn&>(l);
    if (c.logged.exchange(true, std::memory_order_acq_rel)) {
      return;
    }
    ops::ConnRecord r = c.record(c.tlsShown.load(std::memory_order_acquire));
    r.up = c.counts.up.load(std::memory_order_relaxed);
    r.down = c.counts.down.load(std::memory_order_relaxed);
    r.reason = reason;
    c.route->log->write(ops::formatConnLine(r));
  });
}

asio::awaitable<void> handleConn(std::unique_ptr<Stream> client, std::shared_ptr<const Route> route,
                                 ClientAddresses addresses, ConnEnd finish) {
  if (route->handshakeFirst) {
    if (auto failed = co_await clientHandshake(*client, *route)) {
      route->metrics->handshakeFailures.inc(*failed);
      client->close();
      finish(nullptr, *failed);
      co_return;
    }
  }
  std::optional<ops::ProxyTls> tls;
  if (route->handshakeFirst && (route->log != nullptr || route->proxy == ops::ProxyVersion::V2)) {
    if (auto details = client->tlsDetails()) {
      if (route->proxy == ops::ProxyVersion::V2) {
        tls = proxyTls(*details);
      }
      if (finish.conn) {
        finish.conn->showTls(std::move(details));
      }
    }
  }
  // The header carries the client's addresses, and in version 2 what its handshake settled.
  const std::string preface = ops::encodeProxyHeader(route->proxy, addresses.remote,
                                                     addresses.local, tls ? &*tls : nullptr);
  const auto dialStart = std::chrono::steady_clock::now();
  auto backend = co_await route->dialer->dial(route->address,
                                              DialDeadline::fromSeconds(route->timeout), preface);
  route->metrics->dialSeconds.observe(std::chrono::steady_clock::now() - dialStart);
  if (!backend) {
    route->metrics->dialFailures.inc();
    route->out->warn("Failed to dial to backend server: %s.", {route->name}, backend.error());
    client->close();
    finish(nullptr, "dial:" + backend.error().text);
    co_return;
  }
  if (route->tlsClients && !route->handshakeFirst) {
    if (auto failed = co_await clientHandshake(*client, *route)) {
      route->metrics->handshakeFailures.inc(*failed);
      (*backend)->close();
      client->close();
      finish(nullptr, *failed);
      co_return;
    }
    if (finish.conn) {
      finish.conn->showTls(client->tlsDetails());
    }
  }
  // Started, not awaited: this frame, with everything the dial needed, is gone while the
  // relay idles.
  RelayOptions opts;
  opts.idle = route->idle;
  opts.counts = finish.conn ? &finish.conn->counts : nullptr;
  opts.done = [finish = std::move(finish)](const RelayOutcome& o) {
    finish(&o, relayReason(o));
    finish.route->engine->loops().stir();
  };
  pipeAndClose(std::move(client), std::move(*backend), std::move(opts));
}

}  // namespace kavrik::engine

// The TLS sides of a tunnel: the start-up check, TLS server streams for the listener, and the
// TLS dial of backend connections.
#include <asio/ip/tcp.hpp>
#include <mutex>
#include <vector>

#include "engine/seams.h"
#include "engine/tls_stream.h"
#include "tls/profile.h"

namespace kavrik::engine {

namespace {

bool samePairs(const config::List<config::CertKeyPair>& a,
               const config::List<config::CertKeyPair>& b) {
  if (a.has_value() != b.has_value()) {
    return false;
  }
  if (!a) {
    return true;
  }
  return std::equal(a->begin(), a->end(), b->begin(), b->end(), [](const auto& x, const auto& y) {
    return x.CertFile == y.CertFile && x.CertPem == y.CertPem && x.KeyPem == y.KeyPem &&
           x.Passphrase == y.Passphrase;
  });
}

bool sameItems(const config::List<config::CertItem>& a, const config::List<config::CertItem>& b) {
  if (a.has_value() != b.has_value()) {
    return false;
  }
  if (!a) {
    return true;
  }
  return std::equal(a->begin(), a->end(), b->begin(), b->end(), [](const auto& x, const auto& y) {
    return x.CertFile == y.CertFile && x.CertPem == y.CertPem;
  });
}

// Everything a backend profile is built from.
bool sameBackend(const config::Tunnel& a, const config::Tunnel& b) {
  const auto& x = a.Connect;
  const auto& y = b.Connect;
  return a.Name() == b.Name() && x.Addr == y.Addr && x.ServerName == y.ServerName &&
         x.ServerVerify == y.ServerVerify && x.Custom == y.Custom && x.CACerts == y.CACerts &&
         samePairs(x.Certs, y.Certs) && sameItems(x.CADatas, y.CADatas);
}

// The backend profile of each tunnel, built at its first connection. A tunnel's record lives
// as long as its listener, so its address finds its entry; the content check keeps a record
// that merely reuses an address from getting another tunnel's profile.
struct Cached {
  const config::Tunnel* record;
  config::Tunnel copy;
  std::shared_ptr<const tls::BackendProfile> profile;
};

std::shared_ptr<const tls::BackendProfile> backendProfile(const config::Tunnel& tunnel) {
  static std::mutex mu;
  static std::vector<Cached> cache;
  std::lock_guard lock(mu);
  for (auto& c : cache) {
    if (c.record == &tunnel) {
      if (!sameBackend(c.copy, tunnel)) {
        c.copy = tunnel;
        c.profile = tls::BackendProfile::Build(tunnel);
      }
      return c.profile;
    }
  }
  auto profile = tls::BackendProfile::Build(tunnel);
  cache.push_back(Cached{&tunnel, tunnel, profile});
  return profile;
}

}  // namespace

void checkConnectCustom(const config::Tunnel& tunnel, bool mono) {
  tls::checkConnectCustom(tunnel, mono);
}

Result<StreamFactory> openTlsListener(const config::Tunnel& tunnel, bool mono) {
  auto ctx = tls::BuildListenerContext(tunnel, mono);
  if (!ctx) {
    return ctx.error();
  }
  std::shared_ptr<SSL_CTX> shared(ctx->release(), SSL_CTX_free);
  return StreamFactory([shared](asio::ip::tcp::socket socket) -> std::unique_ptr<Stream> {
    auto ssl = tls::NewServerSsl(shared.get());
    if (!ssl) {
      return std::make_unique<TlsStream>(std::move(socket), ssl.error().text);
    }
    return std::make_unique<TlsStream>(std::move(socket), std::move(*ssl));
  });
}

asio::awaitable<Result<std::unique_ptr<Stream>>> dialTlsBackend(const config::Tunnel& tunnel,
                                                                std::string address,
                                                                DialDeadline deadline, bool mono) {
  auto ssl = backendProfile(tunnel)->NewConnection(mono);
  if (!ssl) {
    co_return ssl.error();
  }
  auto socket = co_await dialTcp(address, deadline);
  if (!socket) {
    co_return socket.error();
  }
  auto stream = std::make_unique<TlsStream>(std::move(*socket), std::move(*ssl));
  const std::error_code ec = co_await runWithin(deadline, stream->handshake());
  if (ec) {
    std::string text = ec == asio::error::timed_out
                           ? "tls handshake with " + address + ": i/o timeout"
                           : stream->lastError();
    stream->close();
    co_return Error(text.empty() ? ec.message() : text);
  }
  co_return std::unique_ptr<Stream>(std::move(stream));
}

}  // namespace kavrik::engine

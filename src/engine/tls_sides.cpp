// The TLS sides of a tunnel: TLS server streams for the listener, and the TLS dial of backend
// connections.
#include <asio/ip/tcp.hpp>
#include <new>
#include <optional>
#include <string>

#include "engine/loops.h"
#include "engine/sides.h"
#include "engine/tls_stream.h"
#include "pki/crl.h"
#include "tls/context.h"
#include "tls/profile.h"

namespace kavrik::engine {

namespace {

using ProfileSlot = util::SharedSlot<const tls::BackendProfile>;
using ContextSet = std::vector<pki::SslCtxPtr>;
using ContextSlot = util::SharedSlot<const ContextSet>;

// A profile is immutable once built, so connections on every thread share it without a lock;
// each dial takes a fresh SSL object from the one in force.
class TlsDialer final : public BackendDialer {
 public:
  TlsDialer(std::shared_ptr<ProfileSlot> profile, console::Sink& out, bool overUnix,
            std::optional<std::string> serverName = std::nullopt)
      : profile_(std::move(profile)),
        out_(out),
        overUnix_(overUnix),
        serverName_(std::move(serverName)) {}

  asio::awaitable<Result<std::unique_ptr<Stream>>> dial(const std::string& address,
                                                        DialDeadline deadline,
                                                        const std::string& preface) const override {
    const size_t loop = currentLoop();
    const std::shared_ptr<const tls::BackendProfile> profile = profile_->load(loop);
    auto ssl = serverName_ ? profile->newConnection(out_, loop, *serverName_)
                           : profile->newConnection(out_, loop);
    if (!ssl) {
      co_return ssl.error();
    }
    auto socket = co_await dialStream(address, overUnix_, deadline);
    if (!socket) {
      co_return socket.error();
    }
    // The PROXY header goes before the first TLS byte.
    if (Status err = co_await writePreface(*socket, address, preface, deadline)) {
      co_return std::move(*err);
    }
    auto created = TlsStream::create(std::move(*socket), std::move(*ssl));
    if (!created) {
      co_return created.error();
    }
    auto& stream = *created;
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

  // Shares the profile, and with it the reload's swap point.
  std::shared_ptr<const BackendDialer> forBackend(bool overUnix,
                                                  const std::string& serverName) const override {
    return std::make_shared<const TlsDialer>(profile_, out_, overUnix, serverName);
  }

 private:
  std::shared_ptr<ProfileSlot> profile_;
  console::Sink& out_;
  bool overUnix_;
  std::optional<std::string> serverName_;  // none: the profile's
};

}  // namespace

Result<std::shared_ptr<const BackendDialer>, console::StatusLine> openTlsBackend(
    const config::Tunnel& tunnel, console::Sink& out, TlsSwap& swap) {
  if (console::Fatal invalid = tls::checkConnectCustom(tunnel)) {
    return std::move(*invalid);
  }
  swap.backend =
      std::make_shared<ProfileSlot>(tls::BackendProfile::build(tunnel, swap.libs), swap.loops);
  return std::shared_ptr<const BackendDialer>(
      std::make_shared<const TlsDialer>(swap.backend, out, !tunnel.Connect.Unix.empty()));
}

Status reloadTls(const TlsSwap& swap, const config::Tunnel& tunnel) {
  // Both sides, each with a context for every event loop, are built before either is swapped
  // in. Their files were read and paired just now and the settings checked at the start, so a
  // failure here is rare; it keeps the old profiles all the same.
  std::shared_ptr<const ContextSet> listener;
  if (swap.listener) {
    console::Recorder warnings;
    auto params = tls::listenerParams(tunnel, warnings);
    if (!params) {
      return params.error().cause.value_or(Error("invalid listen settings"));
    }
    auto built = tls::buildListenerContexts(std::move(*params), swap.libs);
    if (!built) {
      return built.error();
    }
    listener = std::make_shared<const ContextSet>(std::move(*built));
  }
  std::shared_ptr<const tls::BackendProfile> backend;
  if (swap.backend) {
    backend = tls::BackendProfile::build(tunnel, swap.libs);
    if (Status err = backend->contextError()) {
      return err;
    }
  }
  if (listener) {
    swap.listener->store(std::move(listener));
  }
  if (backend) {
    swap.backend->store(std::move(backend));
  }
  if (swap.metrics) {
    swap.metrics->setCrls(crlUpdates(tunnel));
  }
  return std::nullopt;
}

std::vector<ops::CrlUpdate> crlUpdates(const config::Tunnel& tunnel) {
  std::vector<ops::CrlUpdate> out;
  const auto side = [&out](const char* name, const config::List<config::CertItem>& datas) {
    if (!datas) {
      return;
    }
    for (const config::CertItem& item : *datas) {
      auto crls = pki::crlsOf(item.CertPem);
      if (!crls) {
        continue;
      }
      std::optional<int64_t> earliest;
      for (const auto& crl : *crls) {
        if (auto next = pki::nextUpdateOf(crl.get()); next && (!earliest || *next < *earliest)) {
          earliest = next;
        }
      }
      if (earliest) {
        out.push_back(ops::CrlUpdate{name, item.CertFile, *earliest});
      }
    }
  };
  side("listen", tunnel.Listen.CRLDatas);
  if (tunnel.Connect.ConnectTLS) {
    side("connect", tunnel.Connect.CRLDatas);
  }
  return out;
}

bool authenticatesClients(const config::TCPListen& listen) {
  switch (tls::parseClientAuth(listen.ClientAuth)) {
    case tls::ClientAuth::RequireAny:
    case tls::ClientAuth::VerifyIfGiven:
    case tls::ClientAuth::RequireAndVerify:
      return true;
    case tls::ClientAuth::None:
    case tls::ClientAuth::Request:
      break;
  }
  return listen.ClientVerify == "cert";
}

Result<StreamFactory> openTlsListener(tls::ServerParams params, TlsSwap& swap) {
  auto ctxs = tls::buildListenerContexts(std::move(params), swap.libs);
  if (!ctxs) {
    return ctxs.error();
  }
  swap.listener = std::make_shared<ContextSlot>(
      std::make_shared<const ContextSet>(std::move(*ctxs)), swap.loops);
  StreamFactory wrap = [slot = swap.listener](StreamSocket socket) -> std::unique_ptr<Stream> {
    // The connection holds its own reference to its loop's context in force now, so a reload
    // leaves it alone. Only a want of memory keeps OpenSSL from setting up a connection: the
    // engine drops the connection then, as for any allocation that fails here.
    const size_t loop = currentLoop();
    const std::shared_ptr<const ContextSet> set = slot->load(loop);
    auto ssl = tls::newServerSsl((*set)[loop % set->size()].get());
    if (!ssl) {
      throw std::bad_alloc();
    }
    auto stream = TlsStream::create(std::move(socket), std::move(*ssl));
    if (!stream) {
      throw std::bad_alloc();
    }
    return std::move(*stream);
  };
  return wrap;
}

}  // namespace kavrik::engine

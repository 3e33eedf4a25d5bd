// The TLS sides of a tunnel: TLS server streams for the listener, and the TLS dial of backend
// connections.
#include <asio/ip/tcp.hpp>
#include <new>

#include "engine/seams.h"
#include "engine/tls_stream.h"
#include "tls/context.h"
#include "tls/profile.h"

namespace kavrik::engine {

namespace {

// The profile is immutable once built, so connections on every thread share it without a
// lock; each dial takes a fresh SSL object from it.
class TlsDialer final : public BackendDialer {
 public:
  TlsDialer(std::shared_ptr<const tls::BackendProfile> profile, console::Sink& out)
      : profile_(std::move(profile)), out_(out) {}

  asio::awaitable<Result<std::unique_ptr<Stream>>> dial(const std::string& address,
                                                        DialDeadline deadline,
                                                        const std::string& preface) const override {
    auto ssl = profile_->NewConnection(out_);
    if (!ssl) {
      co_return ssl.error();
    }
    auto socket = co_await dialTcp(address, deadline);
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

 private:
  std::shared_ptr<const tls::BackendProfile> profile_;
  console::Sink& out_;
};

}  // namespace

Result<std::shared_ptr<const BackendDialer>, console::StatusLine> openTlsBackend(
    const config::Tunnel& tunnel, console::Sink& out) {
  if (console::Fatal invalid = tls::checkConnectCustom(tunnel)) {
    return std::move(*invalid);
  }
  return std::shared_ptr<const BackendDialer>(
      std::make_shared<const TlsDialer>(tls::BackendProfile::Build(tunnel), out));
}

bool authenticatesClients(const config::TCPListen& listen) {
  switch (tls::ParseClientAuth(listen.ClientAuth)) {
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

Result<Result<StreamFactory>, console::StatusLine> openTlsListener(const config::Tunnel& tunnel,
                                                                   console::Sink& out) {
  auto built = tls::BuildListenerContext(tunnel, out);
  if (!built) {
    return built.error();
  }
  auto& ctx = *built;
  if (!ctx) {
    return Result<StreamFactory>(ctx.error());
  }
  std::shared_ptr<SSL_CTX> shared(ctx->release(), SSL_CTX_free);
  StreamFactory wrap = [shared](asio::ip::tcp::socket socket) -> std::unique_ptr<Stream> {
    // Only a want of memory keeps OpenSSL from setting up a connection: the engine drops
    // the connection then, as for any allocation that fails here.
    auto ssl = tls::NewServerSsl(shared.get());
    if (!ssl) {
      throw std::bad_alloc();
    }
    auto stream = TlsStream::create(std::move(socket), std::move(*ssl));
    if (!stream) {
      throw std::bad_alloc();
    }
    return std::move(*stream);
  };
  return Result<StreamFactory>(std::move(wrap));
}

}  // namespace kavrik::engine

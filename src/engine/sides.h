// The two sides of a tunnel as the engine uses them: how an accepted client connection becomes
// the stream its relay reads (StreamFactory: plain, or TLS server streams), how a backend
// connection is dialled (BackendDialer: plain, or TLS with the backend profile), and where a
// reload swaps a tunnel's TLS profiles (TlsSwap). The engine decides per tunnel which side is
// TLS (listen side: `listen.certs` non-empty; connect side: `connect.tls` true); the plain sides
// are in engine/sides.cpp, the TLS ones in engine/tls_sides.cpp.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/records.h"
#include "console/status.h"
#include "engine/net.h"
#include "engine/stream.h"
#include "ops/metrics.h"
#include "pki/ossl.h"
#include "tls/context.h"
#include "util/error.h"
#include "util/shared_slot.h"

namespace kavrik::tls {
class BackendProfile;
}

namespace kavrik::engine {

// Where a reload swaps in the TLS profiles of one tunnel, one copy per event loop: each
// connection takes the one in force once, through its loop's copy, when it is accepted (the
// listener's context) or dialled (the backend's profile), and keeps it to its end. Null for a
// side that is not TLS. The listener's contexts are a set, one per event loop, swapped whole;
// a connection takes the one of the loop that accepted it.
struct TlsSwap {
  std::shared_ptr<util::SharedSlot<const std::vector<pki::SslCtxPtr>>> listener;
  std::shared_ptr<util::SharedSlot<const tls::BackendProfile>> backend;
  // The library context of each event loop (a single null one: the default context), which
  // every build of the tunnel's contexts uses. Set by the engine before either side is opened.
  std::vector<OSSL_LIB_CTX*> libs{nullptr};
  // The number of event loops: each reads the swap points through a copy of its own.
  size_t loops = 1;

  // Where the next updates of the tunnel's CRL files are shown; none without metrics.
  std::shared_ptr<ops::TunnelMetrics> metrics;

  explicit operator bool() const { return listener || backend; }
};

// The next updates of the CRL files of tunnel, as the metrics show them.
std::vector<ops::CrlUpdate> crlUpdates(const config::Tunnel& tunnel);

// Builds both TLS sides of tunnel anew (its credential texts read again) and swaps them in
// together; on a failure, returned, neither side changes.
Status reloadTls(const TlsSwap& swap, const config::Tunnel& tunnel);

// Turns one accepted connection (TCP, already tuned, or UNIX) into the client stream of its relay:
// makePlainStream for a plain listener, openTlsListener's factory for a TLS one.
// Called on the accepting thread; the stream is then used on the connection's own thread.
// Must not block and must not start the handshake: the engine runs it (Stream::handshake)
// before the backend is dialled or right after, as openTlsListener says.
// Throws std::bad_alloc when memory runs out; the engine then drops the connection.
using StreamFactory = std::function<std::unique_ptr<Stream>(StreamSocket)>;

// Dials the backend connections of one tunnel. Built once per tunnel, read-only afterwards
// and shared (by shared_ptr) by every connection of the tunnel, whichever thread it runs on.
class BackendDialer {
 public:
  virtual ~BackendDialer() = default;
  // Dials address with dialStream(address, ..., deadline), writes preface (a PROXY protocol header,
  // or nothing) right after the TCP connect and, for TLS, then runs the client handshake, all
  // within the same deadline. An error is reported by the engine as "Failed to dial to
  // backend server".
  virtual asio::awaitable<Result<std::unique_ptr<Stream>>> dial(
      const std::string& address, DialDeadline deadline, const std::string& preface) const = 0;
  // The dialer of another backend of the same tunnel (a `connect.alternates` entry): the same
  // settings, over a UNIX socket with overUnix, and for TLS its certificate verified against
  // serverName (sent as SNI unless an IP address).
  virtual std::shared_ptr<const BackendDialer> forBackend(bool overUnix,
                                                          const std::string& serverName) const = 0;
};

// Plain TCP to the backend; with overUnix, to a backend on a UNIX socket (addresses from
// unixAddressText).
std::shared_ptr<const BackendDialer> plainDialer(bool overUnix = false);

// The backend's TLS side, in prepareSides (engine/tunnel.h) before the listener is opened,
// when `connect.tls` is true. Fails, to end the run with exit code 2, when `connect.custom` is
// invalid; otherwise builds the tunnel's backend TLS profile and returns the dialer that uses it.
// Every dial writes the profile's warnings to out again and starts a fresh TLS session; the TCP
// connection is closed when the handshake fails. out must outlive the dialer. The profile's
// swap point goes to swap.backend.
Result<std::shared_ptr<const BackendDialer>, console::StatusLine> openTlsBackend(
    const config::Tunnel& tunnel, console::Sink& out, TlsSwap& swap);

// The listener's TLS side, in prepareSides once tls::listenerParams has checked its settings
// (an invalid `listen.custom` ends the run there): builds the listener's contexts from params
// and returns the factory of TLS server streams that shares them. The engine then opens the
// TCP listener. A failure (no server certificate loaded, ...) is reported by the engine as
// "Failed to start tunnel". The contexts' swap point goes to swap.listener.
Result<StreamFactory> openTlsListener(tls::ServerParams params, TlsSwap& swap);

// Whether the listener asks for client certificates and checks them: its clients then
// complete their handshake before the backend is dialled, so that a peer that never
// authenticates holds no backend connection. Other TLS clients handshake after the dial.
bool authenticatesClients(const config::TCPListen& listen);

}  // namespace kavrik::engine

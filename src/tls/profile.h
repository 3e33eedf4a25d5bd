// The TLS profiles of a tunnel, built from its record: the listener's server context and the
// backend's client side, with the status lines their building prints.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "config/records.h"
#include "console/status.h"
#include "tls/context.h"
#include "util/error.h"

namespace kavrik::tls {

// The start-up check of a tunnel whose backend is TLS: an invalid `connect.custom` ends the
// run with "Tunnel %s connect settings is invalid." and exit code 2.
console::Fatal checkConnectCustom(const config::Tunnel& tunnel);

// The start-up check of a tunnel's identity rules, CRL files and verify depths: rules that can
// never be met (on a side that verifies no certificate) or entries that can never match end
// the run with "Tunnel %s connect settings is invalid." or "Tunnel %s listen settings is
// invalid." and exit code 2.
console::Fatal checkTrustSettings(const config::Tunnel& tunnel);

// The listener's parameters from its record: its certificates paired, warning to out for
// every certificate and CA entry that does not load, once. Fails, to end the run with "Tunnel
// %s listen settings is invalid." and exit code 2, on an invalid `listen.custom`.
Result<ServerParams, console::StatusLine> listenerParams(const config::Tunnel& tunnel,
                                                         console::Sink& out);

// Builds the listener's server contexts from params, one in each of libs (null: the default
// library context), all sharing their sessions (makeServerContexts). Fails, and with it only
// this tunnel, when no server certificate loaded or a context could not be built.
Result<std::vector<pki::SslCtxPtr>> buildListenerContexts(ServerParams params,
                                                          std::span<OSSL_LIB_CTX* const> libs);

// The backend side of one tunnel. What does not change between connections (key pairs,
// pools, the client contexts with their trust stores, one in each library context given) is
// built once, its warnings kept; every connection still sees them, and none resumes an
// earlier session.
class BackendProfile {
 public:
  // libs: one library context per event loop; empty or a single null one for the default.
  static std::shared_ptr<const BackendProfile> build(const config::Tunnel& tunnel,
                                                     std::span<OSSL_LIB_CTX* const> libs = {});

  // For one backend connection on event loop loop: writes the profile's warnings to out, then
  // returns its connection object, made in that loop's library context, or the error that
  // fails this dial.
  Result<pki::SslPtr> newConnection(console::Sink& out, size_t loop = 0) const;
  // The same for another backend of the tunnel, verified against serverName in place of the
  // profile's.
  Result<pki::SslPtr> newConnection(console::Sink& out, size_t loop,
                                    const std::string& serverName) const;

  const std::string& serverName() const { return serverName_; }
  // Why the client context could not be built, failing every dial; none when it was.
  const Status& contextError() const { return ctxError_; }

 private:
  struct Token {};

 public:
  explicit BackendProfile(Token) {}

 private:
  std::string serverName_;
  console::Recorder warnings_;
  std::vector<pki::SslCtxPtr> ctxs_;  // one per library context
  Status ctxError_;
};

}  // namespace kavrik::tls

// The TLS profiles of a tunnel, built from its record: the listener's server context and the
// backend's client side, with the status lines their building prints.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "tls/context.h"
#include "util/error.h"

namespace kavrik::tls {

// The start-up check of a tunnel whose backend is TLS: an invalid `connect.custom` ends the
// process with "Tunnel %s connect settings is invalid." and exit code 2.
void checkConnectCustom(const config::Tunnel& tunnel, bool mono);

// Builds the listener's server context, printing a warning for every certificate and CA
// entry that does not load; an invalid `listen.custom` ends the process (exit code 2). Fails
// when no server certificate loaded.
Result<pki::SslCtxPtr> BuildListenerContext(const config::Tunnel& tunnel, bool mono);

// The backend side of one tunnel. What does not change between connections (key pairs,
// pools, the client context with its trust store) is built once; every connection still
// sees the same warnings, and none resumes an earlier session.
class BackendProfile {
 public:
  static std::shared_ptr<const BackendProfile> Build(const config::Tunnel& tunnel);

  // For one backend connection: prints the profile's warnings, then returns its connection
  // object, or the error that fails this dial.
  Result<pki::SslPtr> NewConnection(bool mono) const;

  const std::string& serverName() const { return serverName_; }

 private:
  struct Token {};

 public:
  explicit BackendProfile(Token) {}

 private:
  std::string tunnelName_;
  std::string serverName_;
  std::vector<std::pair<int, Error>> certFailures_;  // entry index, error
  std::vector<std::string> caFailures_;              // file names of CA entries without certs
  Status customError_;
  pki::SslCtxPtr ctx_;
  Status ctxError_;
};

}  // namespace kavrik::tls

// Interim stub; replaced by the TLS profiles. Until then a TLS side fails like any listener
// or dial that cannot be set up.
#include "engine/seams.h"

namespace kavrik::engine {

void checkConnectCustom(const config::Tunnel& /*tunnel*/, bool /*mono*/) {}

Result<StreamFactory> openTlsListener(const config::Tunnel& /*tunnel*/, bool /*mono*/) {
  return Error("TLS listeners are not available in this build");
}

asio::awaitable<Result<std::unique_ptr<Stream>>> dialTlsBackend(const config::Tunnel& /*tunnel*/,
                                                                std::string address,
                                                                DialDeadline /*deadline*/,
                                                                bool /*mono*/) {
  co_return Error("dial tcp " + address + ": TLS backends are not available in this build");
}

}  // namespace kavrik::engine

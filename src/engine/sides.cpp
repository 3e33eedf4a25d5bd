// The plain sides of a tunnel: a plain TCP (or UNIX socket) dial of its backend connections.
#include "engine/sides.h"

namespace kavrik::engine {
namespace {

class PlainDialer final : public BackendDialer {
 public:
  explicit PlainDialer(bool overUnix) : overUnix_(overUnix) {}

  asio::awaitable<Result<std::unique_ptr<Stream>>> dial(const std::string& address,
                                                        DialDeadline deadline,
                                                        const std::string& preface) const override {
    auto socket = co_await dialStream(address, overUnix_, deadline);
    if (!socket) {
      co_return socket.error();
    }
    if (Status err = co_await writePreface(*socket, address, preface, deadline)) {
      co_return std::move(*err);
    }
    co_return makePlainStream(std::move(*socket));
  }

  std::shared_ptr<const BackendDialer> forBackend(
      bool overUnix, const std::string& /*serverName*/) const override {
    return plainDialer(overUnix);
  }

 private:
  bool overUnix_;
};

}  // namespace

std::shared_ptr<const BackendDialer> plainDialer(bool overUnix) {
  static const auto kTcp = std::make_shared<const PlainDialer>(false);
  static const auto kUnix = std::make_shared<const PlainDialer>(true);
  return overUnix ? kUnix : kTcp;
}

}  // namespace kavrik::engine

// The plain sides of a tunnel: a plain TCP dial of its backend connections.
#include "engine/sides.h"

namespace kavrik::engine {
namespace {

class PlainDialer final : public BackendDialer {
 public:
  asio::awaitable<Result<std::unique_ptr<Stream>>> dial(const std::string& address,
                                                        DialDeadline deadline,
                                                        const std::string& preface) const override {
    auto socket = co_await dialTcp(address, deadline);
    if (!socket) {
      co_return socket.error();
    }
    if (Status err = co_await writePreface(*socket, address, preface, deadline)) {
      co_return std::move(*err);
    }
    co_return makePlainStream(std::move(*socket));
  }
};

}  // namespace

std::shared_ptr<const BackendDialer> plainDialer() {
  static const auto kDialer = std::make_shared<const PlainDialer>();
  return kDialer;
}

}  // namespace kavrik::engine

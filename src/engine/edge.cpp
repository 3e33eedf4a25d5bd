#include "engine/edge.h"

#include <sys/socket.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>

#include "engine/net.h"

// g++ 12 misreads the sized operator delete of Asio's coroutine frames as a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace kavrik::engine {
namespace {

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Reads into got until parseProxyHeader settles. Each round peeks at what has arrived and
// takes from the socket only bytes the header holds: all of them while it asks for more (they
// are all its own), then the rest of it. A header split over many segments is read piece by
// piece; a peek that finds no new byte never repeats, since everything peeked was taken.
asio::awaitable<std::error_code> readHeader(TcpSocket& socket, ops::ProxyExpect expect,
                                            std::string& got, ops::ProxyParse& result) {
  for (;;) {
    auto [ec] = co_await socket.async_wait(asio::socket_base::wait_read, kAsTuple);
    if (ec) {
      co_return ec;
    }
    const size_t before = got.size();
    got.resize(ops::kMaxProxyV2);
    const ssize_t n = ::recv(socket.native_handle(), got.data() + before, ops::kMaxProxyV2 - before,
                             MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) {
      got.resize(before);
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        continue;
      }
      co_return std::error_code(errno, std::system_category());
    }
    if (n == 0) {
      co_return asio::error::eof;
    }
    got.resize(before + static_cast<size_t>(n));
    result = ops::parseProxyHeader(got, expect);
    if (result.state == ops::ProxyParse::State::Failed) {
      co_return asio::error::invalid_argument;
    }
    const size_t take = result.state == ops::ProxyParse::State::Done ? result.header.length - before
                                                                     : static_cast<size_t>(n);
    // Bytes already peeked: the receive finds them there and takes them at once.
    const ssize_t taken = ::recv(socket.native_handle(), got.data() + before, take, MSG_DONTWAIT);
    if (taken != static_cast<ssize_t>(take)) {
      co_return taken < 0 ? std::error_code(errno, std::system_category())
                          : std::make_error_code(std::errc::io_error);
    }
    if (result.state == ops::ProxyParse::State::Done) {
      co_return std::error_code{};
    }
  }
}

Result<ops::AddressList> addressList(const config::List<std::string>& entries, const char* key) {
  return ops::AddressList::parse(entries ? *entries : std::vector<std::string>{}, key);
}

}  // namespace

bool ListenEdge::expectsHeader(const asio::ip::address& peer) const {
  return proxy != ops::ProxyExpect::None && (proxyFrom.empty() || proxyFrom.contains(peer));
}

bool ListenEdge::admits(const asio::ip::address& client) const {
  return !denyFrom.contains(client) && (allowFrom.empty() || allowFrom.contains(client));
}

Result<ListenEdge, console::StatusLine> checkEdge(const config::Tunnel& tunnel,
                                                  console::Sink& out) {
  const config::TCPListen& listen = tunnel.Listen;
  auto invalid = [&tunnel](Error cause) {
    return console::StatusLine::fatal(2, "Tunnel %s listen settings is invalid.", {tunnel.Name()},
                                      std::move(cause));
  };
  ListenEdge edge;
  auto proxy = ops::parseProxyExpect(listen.ProxyProtocol);
  if (!proxy) {
    return invalid(proxy.error());
  }
  edge.proxy = *proxy;
  auto proxyFrom = addressList(listen.ProxyFrom, "proxy-from");
  if (!proxyFrom) {
    return invalid(proxyFrom.error());
  }
  edge.proxyFrom = std::move(*proxyFrom);
  auto allowFrom = addressList(listen.AllowFrom, "allow-from");
  if (!allowFrom) {
    return invalid(allowFrom.error());
  }
  edge.allowFrom = std::move(*allowFrom);
  auto denyFrom = addressList(listen.DenyFrom, "deny-from");
  if (!denyFrom) {
    return invalid(denyFrom.error());
  }
  edge.denyFrom = std::move(*denyFrom);
  edge.timeout = listen.HandshakeTimeout;
  if (edge.proxy != ops::ProxyExpect::None && edge.proxyFrom.empty() &&
      (!edge.allowFrom.empty() || !edge.denyFrom.empty())) {
    out.warn("Tunnel %s admits clients by the PROXY header of any peer.", {tunnel.Name()},
             Error("proxy-from is empty: every peer's header is trusted by allow-from and "
                   "deny-from"));
  }
  return edge;
}

asio::awaitable<EdgeHeader> readProxyHeader(TcpSocket& socket, const ListenEdge& edge) {
  EdgeHeader out;
  std::string got;
  ops::ProxyParse result;
  const std::error_code ec = co_await runWithin(handshakeDeadline(edge.timeout),
                                                readHeader(socket, edge.proxy, got, result));
  if (!ec) {
    out.header = std::move(result.header);
  } else if (ec == asio::error::timed_out) {
    out.failure = "timeout";
  } else if (ec == asio::error::invalid_argument) {
    out.failure = result.what;
  } else {
    out.failure = "closed";
  }
  co_return out;
}

}  // namespace kavrik::engine

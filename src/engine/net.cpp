#include "engine/net.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <variant>
#include <vector>

#include "engine/stream.h"
#include "util/strings.h"

namespace kavrik::engine {

std::string endpointText(const std::string& host, int32_t port) {
  if (host.find(':') != std::string::npos) {
    return "[" + host + "]:" + std::to_string(port);
  }
  return host + ":" + std::to_string(port);
}
namespace {

using asio::ip::tcp;
// Makes an awaited operation return its error code as the first tuple element instead of throwing,
// so ordinary network failures stay on the normal path.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

Error addrError(std::string_view address, std::string_view why) {
  return Error("address " + std::string(address) + ": " + std::string(why));
}

// No value means "not a literal", which is no failure: the caller goes on to resolve the text as a
// name. An empty host takes that path too.
std::optional<asio::ip::address> ipLiteral(const std::string& host) {
  std::error_code ec;
  auto a = asio::ip::make_address(host, ec);
  if (ec) {
    return std::nullopt;
  }
  return a;
}

// Resolves host (a name, or empty for the local system) into the addresses to try, or
// takes a literal address as it is.
asio::awaitable<Result<std::vector<tcp::endpoint>>> endpointsOf(const HostPort& hp, bool passive) {
  std::vector<tcp::endpoint> eps;
  if (auto ip = ipLiteral(hp.host)) {
    eps.emplace_back(*ip, hp.port);
    co_return eps;
  }
  tcp::resolver resolver(co_await asio::this_coro::executor);
  // The port is already a number, so no service name is looked up; address_configured leaves out
  // address families the system has no address configured for.
  auto flags = tcp::resolver::numeric_service | tcp::resolver::address_configured;
  if (passive) {
    flags |= tcp::resolver::passive;
  }
  auto [ec, results] =
      co_await resolver.async_resolve(hp.host, std::to_string(hp.port), flags, kAsTuple);
  if (ec) {
    co_return Error("lookup " + hp.host + ": " + ec.message());
  }
  for (const auto& r : results) {
    eps.push_back(r.endpoint());
  }
  // Guarantees callers at least one endpoint on success; listenTcp calls front() without a check
  // of its own.
  if (eps.empty()) {
    co_return Error("lookup " + hp.host + ": no such host");
  }
  co_return eps;
}

std::error_code errnoCode() { return {errno, std::system_category()}; }

// Connects the open, non-blocking socket s to ep. A loopback connect has often completed by
// the time the call returns: a second connect tells (EISCONN) without a round through the
// reactor. Otherwise one wait for the socket to become writable, then its pending error: the
// poll Asio's own connect adds before it is left out.
asio::awaitable<std::error_code> connectSocket(TcpSocket& s, const tcp::endpoint& ep) {
  const int fd = s.native_handle();
  if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0) {
    co_return std::error_code{};
  }
  if (errno != EINPROGRESS) {
    co_return errnoCode();
  }
  if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0 || errno == EISCONN) {
    co_return std::error_code{};
  }
  if (errno != EALREADY && errno != EINPROGRESS) {
    co_return errnoCode();  // refused, unreachable: the attempt is over
  }
  auto [waited] = co_await s.async_wait(TcpSocket::wait_write, kAsTuple);
  if (waited) {
    co_return waited;
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
    co_return errnoCode();
  }
  co_return std::error_code(err, std::system_category());
}

asio::awaitable<Result<TcpSocket>> connectAny(std::string address, HostPort hp) {
  auto eps = co_await endpointsOf(hp, false);
  if (!eps) {
    co_return Error("dial tcp " + address + ": " + eps.error().text);
  }
  std::error_code first;
  for (const auto& ep : *eps) {
    TcpSocket s(loopExecutor(co_await asio::this_coro::executor));
    std::error_code ec;
    s.open(ep.protocol(), ec);
    if (!ec) {
      // Set now, the mode serves the connect and the relay alike: one ioctl, not two.
      s.non_blocking(true, ec);
    }
    if (!ec) {
      ec = co_await connectSocket(s, ep);
    }
    if (!ec) {
      tuneSocket(s);  // best effort: the relay works without it
      co_return std::move(s);
    }
    if (!first) {
      first = ec;
    }
  }
  co_return Error("dial tcp " + address + ": connect: " + first.message());
}

Error timeoutError(const std::string& address) {
  return Error("dial tcp " + address + ": i/o timeout");
}

constexpr std::string_view kUnixPrefix = "unix:";

// "dial tcp ADDRESS" or, for an address from unixAddressText, "dial unix PATH".
std::string dialText(std::string_view address) {
  if (address.starts_with(kUnixPrefix)) {
    return "dial unix " + std::string(address.substr(kUnixPrefix.size()));
  }
  return "dial tcp " + std::string(address);
}

std::error_code sysCode(int err) { return {err, std::system_category()}; }

// The address of path, "@name" in the abstract namespace; nothing when it does not fit.
std::optional<std::pair<sockaddr_un, socklen_t>> unixAddress(const std::string& path) {
  const bool abstract = !path.empty() && path.front() == '@';
  const size_t len = abstract ? path.size() - 1 : path.size();
  if (len == 0 || len > kMaxUnixPath) {
    return std::nullopt;
  }
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path + (abstract ? 1 : 0), path.data() + (abstract ? 1 : 0), len);
  // An abstract name is exactly its bytes; a file name ends at its terminating zero.
  const size_t size = offsetof(sockaddr_un, sun_path) + len + 1;
  return std::pair{sa, static_cast<socklen_t>(size)};
}

Error unixPathError(const std::string& op, const std::string& path) {
  if (path.empty() || path == "@") {
    return Error(op + " unix " + path + ": empty socket path");
  }
  return Error(op + " unix " + path + ": socket path longer than " + std::to_string(kMaxUnixPath) +
               " bytes");
}

// Whether a listener answers on the socket at sa: true when it does (or cannot be told, as
// with a full backlog), false when the connection is refused.
Result<bool> answered(const sockaddr_un& sa, socklen_t size) {
  util::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!probe) {
    return Error(std::strerror(errno));
  }
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&sa), size) == 0 ||
      errno == EAGAIN || errno == EINPROGRESS) {
    return true;
  }
  if (errno == ECONNREFUSED) {
    return false;
  }
  return Error(std::strerror(errno));
}

asio::awaitable<Result<StreamSocket>> connectUnix(std::string path) {
  using Local = asio::local::stream_protocol;
  const std::string text = "dial unix " + path;
  const auto addr = unixAddress(path);
  if (!addr) {
    co_return unixPathError("dial", path);
  }
  std::string name = path;
  if (name.front() == '@') {
    name.front() = '\0';
  }
  LocalSocket s(loopExecutor(co_await asio::this_coro::executor));
  std::error_code ec;
  s.open(Local(), ec);
  if (!ec) {
    s.non_blocking(true, ec);
  }
  if (!ec) {
    std::tie(ec) = co_await s.async_connect(Local::endpoint(name), kAsTuple);
  }
  if (ec) {
    co_return Error(text + ": connect: " + ec.message());
  }
  co_return StreamSocket(std::move(s));
}

}  // namespace

Result<HostPort> splitHostPort(std::string_view address) {
  HostPort hp;
  std::string_view portText;
  if (!address.empty() && address.front() == '[') {
    const size_t end = address.find(']');
    if (end == std::string_view::npos) {
      return addrError(address, "missing ']' in address");
    }
    const std::string_view inner = address.substr(1, end - 1);
    if (inner.find('[') != std::string_view::npos) {
      return addrError(address, "unexpected '[' in address");
    }
    if (end + 1 == address.size()) {
      return addrError(address, "missing port in address");
    }
    if (address[end + 1] != ':') {
      return addrError(address, "unexpected ']' in address");
    }
    if (address.find(']', end + 1) != std::string_view::npos) {
      return addrError(address, "unexpected ']' in address");
    }
    hp.host = std::string(inner);
    portText = address.substr(end + 2);
  } else {
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
      return addrError(address, "missing port in address");
    }
    const std::string_view host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return addrError(address, "too many colons in address");
    }
    if (host.find_first_of("[]") != std::string_view::npos) {
      return addrError(address, "unexpected bracket in address");
    }
    hp.host = std::string(host);
    portText = address.substr(colon + 1);
  }
  uint32_t port = 0;
  for (char c : portText) {
    if (c < '0' || c > '9' || port > 65535) {
      return Error("invalid port " + std::string(portText));
    }
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (port > 65535) {
    return Error("invalid port " + std::string(portText));
  }
  hp.port = static_cast<uint16_t>(port);
  return hp;
}

DialDeadline DialDeadline::fromSeconds(int32_t seconds) {
  DialDeadline d;
  d.nanos_ = static_cast<int64_t>(seconds) * 1'000'000'000;
  if (d.nanos_ > 0) {
    d.at_ = Clock::now() + std::chrono::nanoseconds(d.nanos_);
  }
  return d;
}

DialDeadline handshakeDeadline(int32_t seconds) {
  constexpr int32_t kDefaultSeconds = 15;
  if (seconds == 0) {
    return DialDeadline::fromSeconds(kDefaultSeconds);
  }
  return DialDeadline::fromSeconds(seconds < 0 ? 0 : seconds);
}

asio::awaitable<Result<tcp::acceptor>> listenTcp(std::string address) {
  auto fail = [&](const std::string& op, const std::error_code& ec) {
    return Error("listen tcp " + address + ": " + op + ec.message());
  };
  auto hp = splitHostPort(address);
  if (!hp) {
    co_return Error("listen tcp " + address + ": " + hp.error().text);
  }
  tcp::acceptor acceptor(co_await asio::this_coro::executor);
  std::error_code ec;
  tcp::endpoint ep;
  bool dualStack = false;
  if (hp->host.empty()) {
    // Every local address: one IPv6 socket that also takes IPv4, or IPv4 alone where the
    // system has no IPv6.
    acceptor.open(tcp::v6(), ec);
    if (!ec) {
      acceptor.set_option(asio::ip::v6_only(false), ec);
    }
    if (!ec) {
      ep = tcp::endpoint(asio::ip::address_v6::any(), hp->port);
      dualStack = true;
    } else {
      acceptor.close(ec);
      ep = tcp::endpoint(asio::ip::address_v4::any(), hp->port);
      ec.clear();
    }
  } else {
    auto eps = co_await endpointsOf(*hp, true);
    if (!eps) {
      co_return Error("listen tcp " + address + ": " + eps.error().text);
    }
    ep = eps->front();
    for (const auto& e : *eps) {
      if (e.address().is_v4()) {
        ep = e;
        break;
      }
    }
  }
  if (!dualStack) {
    acceptor.open(ep.protocol(), ec);
    if (ec) {
      co_return fail("socket: ", ec);
    }
  }
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (ec) {
    co_return fail("bind: ", ec);
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    co_return fail("listen: ", ec);
  }
  tuneDescriptor(acceptor.native_handle());  // best effort: the relay works without it
  co_return std::move(acceptor);
}

Result<std::optional<uint32_t>> parseUnixMode(std::string_view text) {
  if (text.empty()) {
    return std::optional<uint32_t>();
  }
  uint32_t mode = 0;
  for (char c : text) {
    if (c < '0' || c > '7' || mode > 07777) {
      mode = 010000;
      break;
    }
    mode = mode * 8 + static_cast<uint32_t>(c - '0');
  }
  if (mode > 07777) {
    return Error("invalid unix-mode " + util::quote(text) + R"( (octal, such as "0660"))");
  }
  return std::optional<uint32_t>(mode);
}

std::string unixAddressText(const std::string& path) { return std::string(kUnixPrefix) + path; }

Result<ListenSocket> listenUnix(const std::string& path, std::optional<uint32_t> mode) {
  const std::string text = "listen unix " + path;
  auto fail = [&](const std::string& op, int err) {
    return Error(text + ": " + op + sysCode(err).message());
  };
  const auto addr = unixAddress(path);
  if (!addr) {
    return unixPathError("listen", path);
  }
  const auto& [sa, size] = *addr;
  const bool abstract = path.front() == '@';
  if (!abstract) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) {
        return Error(text + ": bind: the path exists and is not a socket; it is left in place");
      }
      auto busy = answered(sa, size);
      if (!busy) {
        return Error(text + ": connect: " + busy.error().text);
      }
      if (*busy) {
        return fail("bind: ", EADDRINUSE);
      }
      // Nobody serves it: a socket left behind by a process that ended.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return fail("unlink: ", errno);
      }
    }
  }
  util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    return fail("socket: ", errno);
  }
  // Bound under a narrow umask, the socket is never reachable with wider rights than meant,
  // not even between the bind and the chmod.
  const mode_t old = ::umask(0177);
  const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), size);
  const int bindErr = errno;
  ::umask(old);
  if (bound != 0) {
    return fail("bind: ", bindErr);
  }
  ListenSocket ls;
  if (!abstract) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      return fail("stat: ", errno);
    }
    ls.file = std::make_shared<util::SocketFile>(path, st.st_dev, st.st_ino);
    const mode_t want = mode ? static_cast<mode_t>(*mode) : (0777 & ~old);
    if (::chmod(path.c_str(), want) != 0) {
      return fail("chmod: ", errno);
    }
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    return fail("listen: ", errno);
  }
  ls.fd = std::move(fd);
  return ls;
}

asio::awaitable<Result<StreamSocket>> dialStream(std::string address, bool overUnix,
                                                 DialDeadline deadline) {
  using asio::experimental::awaitable_operators::operator||;
  if (!overUnix) {
    auto s = co_await dialTcp(std::move(address), deadline);
    if (!s) {
      co_return s.error();
    }
    co_return StreamSocket(std::move(*s));
  }
  std::string path = address.substr(std::min(address.size(), kUnixPrefix.size()));
  if (deadline.passed()) {
    co_return Error("dial unix " + path + ": i/o timeout");
  }
  try {
    if (deadline.none()) {
      co_return co_await connectUnix(path);
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline.at());
    auto won = co_await (connectUnix(path) || timer.async_wait(kAsTuple));
    if (won.index() == 0) {
      co_return std::move(std::get<0>(won));
    }
  } catch (const std::exception& e) {
    co_return Error("dial unix " + path + ": " + e.what());
  }
  co_return Error("dial unix " + path + ": i/o timeout");
}

asio::awaitable<Result<TcpSocket>> dialTcp(std::string address, DialDeadline deadline) {
  using asio::experimental::awaitable_operators::operator||;
  if (deadline.passed()) {
    co_return timeoutError(address);
  }
  auto hp = splitHostPort(address);
  if (!hp) {
    co_return Error("dial tcp " + address + ": " + hp.error().text);
  }
  try {
    if (deadline.none()) {
      co_return co_await connectAny(address, *hp);
    }
    // The timer's wait completes with a code, not an exception, when the connection wins
    // and it is cancelled: a dial that succeeds throws nothing.
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline.at());
    auto won = co_await (connectAny(address, *hp) || timer.async_wait(kAsTuple));
    if (won.index() == 0) {
      co_return std::move(std::get<0>(won));
    }
  } catch (const std::exception& e) {
    co_return Error("dial tcp " + address + ": " + e.what());
  }
  co_return timeoutError(address);
}

asio::awaitable<std::error_code> runWithin(DialDeadline deadline,
                                           asio::awaitable<std::error_code> op) {
  using asio::experimental::awaitable_operators::operator||;
  // An awaitable does not start until it is awaited, so op never runs at all when the deadline has
  // already passed.
  if (deadline.passed()) {
    co_return asio::error::timed_out;
  }
  if (deadline.none()) {
    co_return co_await std::move(op);
  }
  try {
    // As in dialTcp, an operation that ends in time throws nothing.
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline.at());
    auto won = co_await (std::move(op) || timer.async_wait(kAsTuple));
    if (won.index() == 0) {
      co_return std::get<0>(won);
    }
  } catch (const std::system_error& e) {
    co_return e.code();
  } catch (...) {
    // The caller gets a code here rather than an exception; whatever carries no code of its own is
    // reported as no_memory.
    co_return asio::error::no_memory;
  }
  co_return asio::error::timed_out;
}

asio::awaitable<Status> writePreface(StreamSocket& socket, const std::string& address,
                                     const std::string& preface, DialDeadline deadline) {
  if (preface.empty()) {
    co_return std::nullopt;
  }
  auto write = [](StreamSocket& s, const std::string& bytes) -> asio::awaitable<std::error_code> {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes), kAsTuple);
    (void)n;
    co_return ec;
  };
  const std::error_code ec = co_await runWithin(deadline, write(socket, preface));
  if (ec) {
    co_return Error(dialText(address) + ": " +
                    (ec == asio::error::timed_out ? std::string("i/o timeout") : ec.message()));
  }
  co_return std::nullopt;
}

}  // namespace kavrik::engine

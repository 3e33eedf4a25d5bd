/*
 * Does plain socket I/O by calling recv and send on the descriptor, with asio supplying the
 * readiness waits and the close. Reads hand a would-block result back to the caller, while writes
 * wait inside the call until everything is sent or an error occurs. Closing, aborting and
 * half-closing sit in the base class, so other stream kinds share them.
 */
#include "engine/stream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>

namespace kavrik::engine {
namespace {

// Makes a failed wait come back as a value; use_awaitable alone would throw it as an exception.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr int kKeepAliveSeconds = 15;

// Call it straight after the failing system call, before anything else can overwrite errno.
std::error_code lastError() { return {errno, std::system_category()}; }

}  // namespace

Stream::Stream(StreamSocket socket) : socket_(std::move(socket)) {
  // A dialled socket is made non-blocking before its connect (net.cpp): no second ioctl.
  if (!socket_.non_blocking()) {
    std::error_code ec;
    socket_.non_blocking(true, ec);
  }
}

Stream::~Stream() = default;

asio::awaitable<std::error_code> Stream::waitFor(asio::socket_base::wait_type what) {
  if (!socket_.is_open()) {
    co_return asio::error::bad_descriptor;
  }
  auto [ec] = co_await socket_.async_wait(what, kAsTuple);
  co_return ec;
}

void Stream::close() noexcept {
  std::error_code ec;
  socket_.close(ec);
}

void Stream::abort() noexcept {
  if (socket_.is_open()) {
    // Has to be set before the close, which gives up the descriptor.
    const linger now{1, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
  }
  close();
}

// Never suspends: on would_block the caller waits through waitFor and calls again. An empty buf
// makes recv return 0, which reads as an end of stream.
asio::awaitable<ReadResult> PlainStream::readSome(std::span<std::byte> buf) {
  for (;;) {
    const int fd = nativeHandle();
    if (fd < 0) {
      co_return ReadResult{asio::error::bad_descriptor, 0};
    }
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n >= 0) {
      co_return ReadResult{{}, static_cast<size_t>(n)};
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      co_return ReadResult{asio::error::would_block, 0};
    }
    co_return ReadResult{lastError(), 0};
  }
}

asio::awaitable<std::error_code> PlainStream::writeAll(std::span<const std::byte> data) {
  while (!data.empty()) {
    // Fetched on each turn because the stream may have been closed while the wait below was
    // suspended.
    const int fd = nativeHandle();
    if (fd < 0) {
      co_return asio::error::bad_descriptor;
    }
    // MSG_NOSIGNAL: a vanished peer is an error for this relay, not a signal for the process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      // A short send keeps the rest: of 10000 bytes with 6000 taken, the next turn offers the last
      // 4000.
      data = data.subspan(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      co_return lastError();
    }
    if (auto ec = co_await waitFor(asio::socket_base::wait_write)) {
      co_return ec;
    }
  }
  co_return std::error_code{};
}

std::error_code Stream::shutdownSocket() noexcept {
  const int fd = nativeHandle();
  if (fd < 0) {
    return asio::error::bad_descriptor;
  }
  return ::shutdown(fd, SHUT_WR) != 0 ? lastError() : std::error_code{};
}

std::error_code Stream::stillOpen() noexcept {
  return nativeHandle() < 0 ? std::error_code(asio::error::bad_descriptor) : std::error_code{};
}

asio::awaitable<std::error_code> PlainStream::shutdownWrite() { co_return shutdownSocket(); }

asio::awaitable<std::error_code> PlainStream::shutdownBeforeClose() { co_return stillOpen(); }

std::unique_ptr<Stream> makePlainStream(StreamSocket socket) {
  return std::make_unique<PlainStream>(std::move(socket));
}

std::error_code tuneSocket(TcpSocket& socket) { return tuneDescriptor(socket.native_handle()); }

std::error_code tuneDescriptor(int fd) {
  const int one = 1;
  const int secs = kKeepAliveSeconds;
  // Stops at the first option that fails, leaving the earlier ones set. The number of unanswered
  // probes before the connection drops stays at the system's setting.
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) != 0) {
    return lastError();
  }
  return {};
}

}  // namespace kavrik::engine

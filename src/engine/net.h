// TCP listening and dialling on endpoint address texts, with the dial time-out.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"

namespace kavrik::engine {

// The endpoint text: host and port, the host put in brackets when it contains a colon.
std::string endpointText(const std::string& host, int32_t port);

struct HostPort {
  std::string host;  // without brackets; empty for "every address" / "the local system"
  uint16_t port = 0;
};

// Reads an endpoint address text back into host and port: "host:port" or "[host]:port", the
// port in decimal from 0 to 65535. Anything else (a host with a colon but no brackets, stray
// brackets, a negative or oversized port) is an error.
Result<HostPort> splitHostPort(std::string_view address);

// The dialler's time-out, fixed when the dial starts.
class DialDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  // 0 seconds: no time-out of the program's own. Negative: a deadline already passed.
  static DialDeadline fromSeconds(int32_t seconds);

  bool none() const { return nanos_ == 0; }
  bool passed() const { return nanos_ < 0 || (nanos_ > 0 && Clock::now() >= at_); }
  Clock::time_point at() const { return at_; }

 private:
  int64_t nanos_ = 0;
  Clock::time_point at_{};
};

// The time a TLS client has for its handshake, from now: seconds, 15 for 0, none for a
// negative value.
DialDeadline handshakeDeadline(int32_t seconds);

// Opens, binds and starts listening on address. An empty host listens on every local
// address (IPv6 and IPv4 alike where the system allows it); a name is resolved first.
// Error texts read "listen tcp ADDRESS: ...". address_reuse is set, as servers do. The
// connections it accepts come tuned (tuneSocket's options, inherited from the listener).
asio::awaitable<Result<asio::ip::tcp::acceptor>> listenTcp(std::string address);

// Connects to address within the deadline: name resolution and the attempts on each
// resolved address in turn. An empty host dials the local system. The connected socket is
// already tuned (tuneSocket). Error texts read "dial tcp ADDRESS: ..."; a deadline reached
// ends with "dial tcp ADDRESS: i/o timeout".
asio::awaitable<Result<asio::ip::tcp::socket>> dialTcp(std::string address, DialDeadline deadline);

// Writes bytes that must precede everything else on a freshly dialled connection (a PROXY
// protocol header) within the dial's deadline. Error texts read "dial tcp ADDRESS: ...".
asio::awaitable<Status> writePreface(asio::ip::tcp::socket& socket, const std::string& address,
                                     const std::string& preface, DialDeadline deadline);

// Runs op unless the deadline passes first, in which case op is cancelled and the result
// is asio::error::timed_out. Meant for a TLS handshake, within a dial or after an accept.
// op must give up promptly when cancelled (plain asio waits on a socket do).
asio::awaitable<std::error_code> runWithin(DialDeadline deadline,
                                           asio::awaitable<std::error_code> op);

}  // namespace kavrik::engine

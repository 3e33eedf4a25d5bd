// TCP listening and dialling on endpoint address texts, UNIX socket listening and dialling on
// paths, with the dial time-out.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/sockets.h"
#include "util/error.h"
#include "util/socket_file.h"
#include "util/unique_fd.h"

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
asio::awaitable<Result<TcpSocket>> dialTcp(std::string address, DialDeadline deadline);

// The longest socket path a UNIX address holds ("@name" counts its name only).
inline constexpr size_t kMaxUnixPath = 107;

// `listen.unix-mode`: octal text such as "0660" (at most 07777); empty is none.
Result<std::optional<uint32_t>> parseUnixMode(std::string_view text);

// A listening UNIX socket: its descriptor, and the file it was bound to (null for an abstract
// name), which removes itself when its last holder lets go of it.
struct ListenSocket {
  util::UniqueFd fd;
  std::shared_ptr<util::SocketFile> file;
};

// Opens, binds and starts listening on the UNIX socket path ("@name": the abstract
// namespace). A socket file nobody answers on is replaced; one somebody answers on fails like
// an address in use; a path that is not a socket is left alone and fails. The socket is bound
// under umask 0177 and then given mode (by default what the umask in force allows); it belongs
// to the process's user and group. Sets the process's umask for the bind: call it only where no
// other thread creates files (the main thread, before the event loops take tunnels). Error
// texts read "listen unix PATH: ...".
Result<ListenSocket> listenUnix(const std::string& path, std::optional<uint32_t> mode);

// The address text of a backend on a UNIX socket ("unix:PATH"), as the log and the messages
// show it; dialStream takes it back apart.
std::string unixAddressText(const std::string& path);

// Dials a backend: address is an endpoint text, or with overUnix an address from
// unixAddressText; as dialTcp, within the deadline. Error texts read "dial tcp ADDRESS: ..." or
// "dial unix PATH: ...".
asio::awaitable<Result<StreamSocket>> dialStream(std::string address, bool overUnix,
                                                 DialDeadline deadline);

// Writes bytes that must precede everything else on a freshly dialled connection (a PROXY
// protocol header) within the dial's deadline. Error texts read "dial tcp ADDRESS: ..." (or
// "dial unix PATH: ...").
asio::awaitable<Status> writePreface(StreamSocket& socket, const std::string& address,
                                     const std::string& preface, DialDeadline deadline);

// Runs op unless the deadline passes first, in which case op is cancelled and the result
// is asio::error::timed_out. Meant for a TLS handshake, within a dial or after an accept.
// op must give up promptly when cancelled (plain asio waits on a socket do).
asio::awaitable<std::error_code> runWithin(DialDeadline deadline,
                                           asio::awaitable<std::error_code> op);

}  // namespace kavrik::engine

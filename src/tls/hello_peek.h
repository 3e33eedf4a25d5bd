// The server name of a client's ClientHello, read from the bytes peeked from its socket
// before any TLS object exists, so that the route, and with it the TLS context, can be chosen
// first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kavrik::tls {

// The most bytes of a connection's start that are read for its ClientHello.
inline constexpr size_t kHelloCap = 16384;

enum class HelloState {
  NeedMore,  // so far a ClientHello, and its end may still come within the cap
  NotTls,    // no TLS ClientHello: another record or message, an SSLv2 hello, a broken one
  TooLong,   // a ClientHello that does not end within the cap
  Hello,     // a whole ClientHello
};

struct HelloPeek {
  HelloState state = HelloState::NeedMore;
  // Hello: the host name of its server_name extension, as sent; none without that extension.
  std::optional<std::string> serverName;
};

// What the first bytes of a connection hold, looking at no byte past the first cap of them:
// TLS records of the handshake type, carrying one ClientHello (its message may be cut across
// records). Every state but NeedMore is final: more bytes do not change it. A hello whose
// lengths do not add up, or whose server_name extension is not one host name, as a TLS server
// reads it, is NotTls.
HelloPeek peekClientHello(std::span<const uint8_t> peeked, size_t cap = kHelloCap);

}  // namespace kavrik::tls

// The PROXY protocol header that tells a backend whom it really serves: version 1 (one text
// line) or version 2 (binary, with TLVs for what the client's TLS handshake agreed on); and
// the reader of one that a load balancer sends in front of a client's bytes.
#pragma once

#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace kavrik::ops {

enum class ProxyVersion { None, V1, V2 };

// The value of `connect.proxy-protocol`: "v1" or "v2", trimmed, in any case; empty is none.
Result<ProxyVersion> parseProxyVersion(std::string_view text);

// What the client's TLS handshake settled, for version 2's TLVs. Empty texts are left out.
struct ProxyTls {
  std::string version;    // "TLSv1.3"
  std::string cipher;     // "TLS_AES_128_GCM_SHA256"
  std::string alpn;       // the protocol agreed on
  std::string sni;        // the server name the client asked for
  std::string cn;         // the common name of the client certificate
  bool certConn = false;  // the client presented a certificate on this connection
  bool certSess = false;  // the session carries a client certificate (presented now or before)
  bool verified = false;  // that certificate was checked against a CA or a pin and passed
};

// Type codes of version 2.
inline constexpr uint8_t kPp2TypeAlpn = 0x01;
inline constexpr uint8_t kPp2TypeAuthority = 0x02;
inline constexpr uint8_t kPp2TypeSsl = 0x20;
inline constexpr uint8_t kPp2SubtypeSslVersion = 0x21;
inline constexpr uint8_t kPp2SubtypeSslCn = 0x22;
inline constexpr uint8_t kPp2SubtypeSslCipher = 0x23;
inline constexpr uint8_t kPp2ClientSsl = 0x01;
inline constexpr uint8_t kPp2ClientCertConn = 0x02;
inline constexpr uint8_t kPp2ClientCertSess = 0x04;

// The header for a connection from client to local (the address the client reached). An
// IPv4-mapped IPv6 address is sent as IPv4; a pair of mixed families is sent as IPv6. Version 1
// carries no TLS details; tls may be null for a plain listener. passed: version 2 TLVs received
// from a load balancer (ReceivedProxy::tlvs), appended after kavrik's own; with tls set, the
// ALPN, authority and SSL ones are left out, since kavrik tells its own handshake's.
std::string encodeProxyHeader(ProxyVersion version, const asio::ip::tcp::endpoint& client,
                              const asio::ip::tcp::endpoint& local, const ProxyTls* tls,
                              std::string_view passed = {});

// What a listener expects first on every connection from a load balancer
// (`listen.proxy-protocol`): nothing, one version, or either, told apart by the first bytes.
enum class ProxyExpect { None, V1, V2, Any };

// The value of `listen.proxy-protocol`: "v1", "v2" or "any", trimmed, in any case; empty is
// none.
Result<ProxyExpect> parseProxyExpect(std::string_view text);

// The longest headers a listener waits for: a version 1 line, CRLF included, and a version 2
// header with its addresses and TLVs (the protocol allows 64 KiB; no balancer sends that much).
inline constexpr size_t kMaxProxyV1 = 107;
inline constexpr size_t kMaxProxyV2 = 16 + 4096;

// A header read at the start of a connection.
struct ReceivedProxy {
  size_t length = 0;       // the bytes it takes; the client's own bytes follow
  bool addresses = false;  // it names the client: PROXY over TCP, IPv4 or IPv6. Version 2's
                           // LOCAL, version 1's UNKNOWN and other families keep the real ones.
  asio::ip::tcp::endpoint source;
  asio::ip::tcp::endpoint destination;
  std::string tlvs;  // version 2's TLVs as received, CRC32C and NOOP left out
};

// How far the first bytes of a connection go: a whole header; a correct beginning of one
// (More: read on); or not a header the listener takes, what telling why: "missing" (the
// bytes begin neither version), "version" (the other version, or a version 2 header of
// another version number), "malformed", "too-long".
struct ProxyParse {
  enum class State { Done, More, Failed };
  State state = State::More;
  ReceivedProxy header;
  const char* what = "";
};

// Reads the header at the start of data. Looks at no byte after the header's end, so what a
// client sent after it (a ClientHello in the same segment) stays the client's.
ProxyParse parseProxyHeader(std::string_view data, ProxyExpect expect);

// The same for a client of a UNIX socket: client is the client's socket path (usually empty:
// clients seldom bind one), local the path it reached; "@name" is an abstract name. Version 2
// carries AF_UNIX stream addresses (108 bytes each, a path cut to 107); version 1 has no UNIX
// family and says "PROXY UNKNOWN".
std::string encodeUnixProxyHeader(ProxyVersion version, std::string_view client,
                                  std::string_view local, const ProxyTls* tls);

}  // namespace kavrik::ops

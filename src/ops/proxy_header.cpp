#include "ops/proxy_header.h"

#include <arpa/inet.h>

#include <array>

#include "util/strings.h"
#include "util/unicode.h"

namespace kavrik::ops {

namespace {

constexpr std::string_view kV2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};
constexpr uint8_t kV2Proxy = 0x21;  // version 2, command PROXY
constexpr uint8_t kTcp4 = 0x11;
constexpr uint8_t kTcp6 = 0x21;
constexpr uint8_t kUnixStream = 0x31;
constexpr size_t kUnixAddress = 108;  // each of the two addresses of AF_UNIX
constexpr size_t kMaxValue = 0xffff;

asio::ip::address unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

asio::ip::address_v6 asV6(const asio::ip::address& a) {
  return a.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()) : a.to_v6();
}

// The canonical text without a scope suffix, which the header has no room for.
std::string addressText(const asio::ip::address& a) {
  std::array<char, INET6_ADDRSTRLEN> buf{};
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    ::inet_ntop(AF_INET, b.data(), buf.data(), buf.size());
  } else {
    const auto b = a.to_v6().to_bytes();
    ::inet_ntop(AF_INET6, b.data(), buf.data(), buf.size());
  }
  return buf.data();
}

size_t roomLeft(size_t used, size_t reserve = 0) {
  return used + reserve >= kMaxValue ? 0 : kMaxValue - used - reserve;
}

void putU16(std::string& out, size_t v) {
  out.push_back(static_cast<char>((v >> 8) & 0xff));
  out.push_back(static_cast<char>(v & 0xff));
}

// Appends a TLV unless its value cannot be framed in the room left.
void putTlv(std::string& out, uint8_t type, std::string_view value, size_t room) {
  if (value.empty() || value.size() + 3 > room) {
    return;
  }
  out.push_back(static_cast<char>(type));
  putU16(out, value.size());
  out.append(value);
}

// The version 2 header of an address block for family: the TLVs of tls appended, then the
// signature, the command, the family and the length put in front.
std::string frameV2(uint8_t family, std::string body, const ProxyTls* tls);

template <size_t N>
void putBytes(std::string& out, const std::array<unsigned char, N>& b) {
  out.append(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace

Result<ProxyVersion> parseProxyVersion(std::string_view text) {
  const std::string v = util::lowerUnicode(util::trimUnicodeSpace(text));
  if (v.empty()) {
    return ProxyVersion::None;
  }
  if (v == "v1") {
    return ProxyVersion::V1;
  }
  if (v == "v2") {
    return ProxyVersion::V2;
  }
  return Error("invalid proxy protocol version " + util::quote(text) + " (v1 or v2)");
}

std::string encodeProxyHeader(ProxyVersion version, const asio::ip::tcp::endpoint& client,
                              const asio::ip::tcp::endpoint& local, const ProxyTls* tls) {
  if (version == ProxyVersion::None) {
    return {};
  }
  asio::ip::address src = unmapped(client.address());
  asio::ip::address dst = unmapped(local.address());
  const bool v4 = src.is_v4() && dst.is_v4();
  if (!v4) {
    src = asV6(src);
    dst = asV6(dst);
  }
  if (version == ProxyVersion::V1) {
    return std::string("PROXY ") + (v4 ? "TCP4 " : "TCP6 ") + addressText(src) + " " +
           addressText(dst) + " " + std::to_string(client.port()) + " " +
           std::to_string(local.port()) + "\r\n";
  }

  std::string body;
  if (v4) {
    putBytes(body, src.to_v4().to_bytes());
    putBytes(body, dst.to_v4().to_bytes());
  } else {
    putBytes(body, src.to_v6().to_bytes());
    putBytes(body, dst.to_v6().to_bytes());
  }
  putU16(body, client.port());
  putU16(body, local.port());
  return frameV2(v4 ? kTcp4 : kTcp6, std::move(body), tls);
}

std::string encodeUnixProxyHeader(ProxyVersion version, std::string_view client,
                                  std::string_view local, const ProxyTls* tls) {
  if (version == ProxyVersion::None) {
    return {};
  }
  if (version == ProxyVersion::V1) {
    return "PROXY UNKNOWN\r\n";
  }
  std::string body;
  for (std::string_view path : {client, local}) {
    std::string address(kUnixAddress, '\0');
    // "@name" is the abstract name: a zero byte, then the name.
    const size_t skip = !path.empty() && path.front() == '@' ? 1 : 0;
    const std::string_view name = path.substr(skip, kUnixAddress - 1 - skip);
    address.replace(skip, name.size(), name);
    body += address;
  }
  return frameV2(kUnixStream, std::move(body), tls);
}

namespace {

std::string frameV2(uint8_t family, std::string body, const ProxyTls* tls) {
  if (tls != nullptr) {
    putTlv(body, kPp2TypeAlpn, tls->alpn, roomLeft(body.size()));
    putTlv(body, kPp2TypeAuthority, tls->sni, roomLeft(body.size()));
    std::string ssl;
    uint8_t clientFlags = kPp2ClientSsl;
    if (tls->certConn) {
      clientFlags |= kPp2ClientCertConn;
    }
    if (tls->certSess) {
      clientFlags |= kPp2ClientCertSess;
    }
    ssl.push_back(static_cast<char>(clientFlags));
    // Zero only for a certificate that was presented and passed its check.
    const bool ok = tls->verified && (tls->certConn || tls->certSess);
    ssl.append(ok ? std::string_view("\0\0\0\0", 4) : std::string_view("\0\0\0\1", 4));
    // The SSL block's own type and length come before its sub-TLVs.
    putTlv(ssl, kPp2SubtypeSslVersion, tls->version, roomLeft(body.size() + ssl.size(), 3));
    putTlv(ssl, kPp2SubtypeSslCn, tls->cn, roomLeft(body.size() + ssl.size(), 3));
    putTlv(ssl, kPp2SubtypeSslCipher, tls->cipher, roomLeft(body.size() + ssl.size(), 3));
    putTlv(body, kPp2TypeSsl, ssl, roomLeft(body.size()));
  }

  std::string out(kV2Signature);
  out.push_back(static_cast<char>(kV2Proxy));
  out.push_back(static_cast<char>(family));
  putU16(out, body.size());
  out += body;
  return out;
}

}  // namespace

}  // namespace kavrik::ops

/*
 * Writes the PROXY protocol header that goes ahead of a connection's bytes, and reads one that
 * arrives there. On the way out, the encoders return a text line for version 1 or build an address
 * block, which frameV2 extends with TLVs and prefixes with 16 fixed bytes. On the way in,
 * parseProxyHeader picks the version from the first bytes and hands over to parseV1 or parseV2.
 * Nothing is remembered between calls: after a More result the caller passes the whole beginning
 * again with further bytes added.
 */
#include "ops/proxy_header.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include "util/strings.h"
#include "util/unicode.h"

namespace kavrik::ops {

namespace {

// The length is given because the signature holds a zero byte at index 4, where a view of the bare
// literal would end.
constexpr std::string_view kV2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};
constexpr uint8_t kV2Proxy = 0x21;  // version 2, command PROXY
// The high four bits are the address family and the low four the transport: 0x11 is IPv4 over a
// stream, 0x21 IPv6, 0x31 UNIX. parseV2 splits the byte the same way.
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
    // to_bytes leaves the scope id behind, so fe80::1%2 is printed as fe80::1.
    const auto b = a.to_v6().to_bytes();
    ::inet_ntop(AF_INET6, b.data(), buf.data(), buf.size());
  }
  return buf.data();
}

// Testing the sum first keeps the unsigned subtraction from wrapping: 65530 used and 3 reserved
// leave 2, while 65534 and 3 leave 0.
size_t roomLeft(size_t used, size_t reserve = 0) {
  return used + reserve >= kMaxValue ? 0 : kMaxValue - used - reserve;
}

// High byte first: port 443 becomes 0x01 0xbb. Higher bits are dropped, so v has to be at most
// kMaxValue.
void putU16(std::string& out, size_t v) {
  out.push_back(static_cast<char>((v >> 8) & 0xff));
  out.push_back(static_cast<char>(v & 0xff));
}

// Appends a TLV unless its value cannot be framed in the room left.
void putTlv(std::string& out, uint8_t type, std::string_view value, size_t room) {
  // The 3 is the type byte plus the two length bytes.
  if (value.empty() || value.size() + 3 > room) {
    return;
  }
  out.push_back(static_cast<char>(type));
  putU16(out, value.size());
  out.append(value);
}

// The version 2 header of an address block for family: the TLVs of tls and those passed on
// appended, then the signature, the command, the family and the length put in front.
std::string frameV2(uint8_t family, std::string body, const ProxyTls* tls, std::string_view passed);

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
                              const asio::ip::tcp::endpoint& local, const ProxyTls* tls,
                              std::string_view passed) {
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

  // Source, destination, then the two ports: 12 bytes for IPv4 and 36 for IPv6, the layout parseV2
  // reads back.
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
  return frameV2(v4 ? kTcp4 : kTcp6, std::move(body), tls, passed);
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
    // Holds one byte back so that the last stays zero: a plain path gets up to 107 bytes, an
    // abstract name up to 106 after its leading zero.
    const std::string_view name = path.substr(skip, kUnixAddress - 1 - skip);
    address.replace(skip, name.size(), name);
    body += address;
  }
  return frameV2(kUnixStream, std::move(body), tls, {});
}

namespace {

// The TLVs from tls are added first, so the passed ones get only the room that remains. Each
// addition is checked against roomLeft, which keeps the body within what the two-byte length field
// can state.
std::string frameV2(uint8_t family, std::string body, const ProxyTls* tls,
                    std::string_view passed) {
  if (tls != nullptr) {
    putTlv(body, kPp2TypeAlpn, tls->alpn, roomLeft(body.size()));
    putTlv(body, kPp2TypeAuthority, tls->sni, roomLeft(body.size()));
    std::string ssl;
    // One bit for each fact: a certificate shown on this connection and held by the session gives
    // 0x01 | 0x02 | 0x04 = 0x07.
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
    // The four-byte result follows the flags, so the sub-TLVs start at offset 5. The views need an
    // explicit length, since the literals begin with zero bytes.
    ssl.append(ok ? std::string_view("\0\0\0\0", 4) : std::string_view("\0\0\0\1", 4));
    // The SSL block's own type and length come before its sub-TLVs.
    putTlv(ssl, kPp2SubtypeSslVersion, tls->version, roomLeft(body.size() + ssl.size(), 3));
    putTlv(ssl, kPp2SubtypeSslCn, tls->cn, roomLeft(body.size() + ssl.size(), 3));
    putTlv(ssl, kPp2SubtypeSslCipher, tls->cipher, roomLeft(body.size() + ssl.size(), 3));
    // With only the version "TLSv1.3" set, ssl is 5 + 3 + 7 = 15 bytes and takes 18 in the body.
    putTlv(body, kPp2TypeSsl, ssl, roomLeft(body.size()));
  }

  // A well-formed block, as parseProxyHeader gives it; a TLV that would not fit is left out.
  for (size_t at = 0; at + 3 <= passed.size();) {
    const auto type = static_cast<uint8_t>(passed[at]);
    const size_t n = (static_cast<size_t>(static_cast<uint8_t>(passed[at + 1])) << 8) |
                     static_cast<uint8_t>(passed[at + 2]);
    const std::string_view value = passed.substr(at + 3, n);
    at += 3 + n;
    // The range runs from 0x20 to 0x25. With tls set these types are dropped, so the backend does
    // not get two accounts of the handshake.
    const bool ours = type == kPp2TypeAlpn || type == kPp2TypeAuthority ||
                      (type >= kPp2TypeSsl && type <= kPp2TypeSsl + 5);
    // Copied whole, an empty value too.
    if ((tls == nullptr || !ours) && value.size() + 3 <= roomLeft(body.size())) {
      body.push_back(static_cast<char>(type));
      putU16(body, value.size());
      body.append(value);
    }
  }

  std::string out(kV2Signature);
  out.push_back(static_cast<char>(kV2Proxy));
  out.push_back(static_cast<char>(family));
  // Counts only what follows the 16 fixed bytes: an IPv4 header without TLVs states 12 and is 28
  // bytes long.
  putU16(out, body.size());
  out += body;
  return out;
}

}  // namespace

Result<ProxyExpect> parseProxyExpect(std::string_view text) {
  const std::string v = util::lowerUnicode(util::trimUnicodeSpace(text));
  if (v.empty()) {
    return ProxyExpect::None;
  }
  if (v == "v1") {
    return ProxyExpect::V1;
  }
  if (v == "v2") {
    return ProxyExpect::V2;
  }
  if (v == "any") {
    return ProxyExpect::Any;
  }
  return Error("invalid proxy protocol version " + util::quote(text) + " (v1, v2 or any)");
}

namespace {

constexpr std::string_view kV1Prefix = "PROXY ";
constexpr uint8_t kPp2TypeCrc32c = 0x03;
constexpr uint8_t kPp2TypeNoop = 0x04;

// what is kept as a pointer, so the text must outlive the result; the callers pass literals.
ProxyParse failed(const char* what) {
  ProxyParse p;
  p.state = ProxyParse::State::Failed;
  p.what = what;
  return p;
}

bool parseAddress(std::string_view s, bool v6, asio::ip::address& out) {
  if (s.empty() || s.size() >= INET6_ADDRSTRLEN) {
    return false;
  }
  const std::string text(s);
  if (v6) {
    asio::ip::address_v6::bytes_type b{};
    if (::inet_pton(AF_INET6, text.c_str(), b.data()) != 1) {
      return false;
    }
    out = asio::ip::address_v6(b);
  } else {
    asio::ip::address_v4::bytes_type b{};
    if (::inet_pton(AF_INET, text.c_str(), b.data()) != 1) {
      return false;
    }
    out = asio::ip::address_v4(b);
  }
  return true;
}

// "PROXY TCP4 src dst sport dport\r\n", "PROXY TCP6 ...", or "PROXY UNKNOWN ...\r\n".
ProxyParse parseV1(std::string_view data) {
  // The search stops at 107 bytes, so a line feed beyond them counts as none: with fewer bytes the
  // answer is More, with 107 or more it is a failure.
  const size_t lf = data.substr(0, kMaxProxyV1).find('\n');
  if (lf == std::string_view::npos) {
    return data.size() >= kMaxProxyV1 ? failed("too-long") : ProxyParse{};
  }
  if (data[lf - 1] != '\r') {
    return failed("malformed");
  }
  std::string_view line = data.substr(kV1Prefix.size(), lf - 1 - kV1Prefix.size());
  std::array<std::string_view, 5> words{};
  size_t count = 0;
  for (;;) {
    const size_t sp = line.find(' ');
    // A sixth word, or a space after the fifth, ends here. Single spaces separate words, so two in
    // a row make an empty word that takes one of the five places.
    if (count == words.size()) {
      return failed("malformed");
    }
    words[count++] = line.substr(0, sp);
    if (sp == std::string_view::npos) {
      break;
    }
    line.remove_prefix(sp + 1);
    if (count == 1 && words[0] == "UNKNOWN") {
      break;  // whatever follows is not read
    }
  }
  ProxyParse p;
  p.state = ProxyParse::State::Done;
  p.header.length = lf + 1;
  if (words[0] == "UNKNOWN") {
    return p;
  }
  const bool v6 = words[0] == "TCP6";
  if ((!v6 && words[0] != "TCP4") || count != 5) {
    return failed("malformed");
  }
  asio::ip::address src;
  asio::ip::address dst;
  // The ports in decimal, 0 to 65535, digits only.
  const auto sport = util::parseDecimal(words[3], 0xffff);
  const auto dport = util::parseDecimal(words[4], 0xffff);
  if (!parseAddress(words[1], v6, src) || !parseAddress(words[2], v6, dst) || !sport || !dport) {
    return failed("malformed");
  }
  p.header.addresses = true;
  p.header.source = {src, static_cast<uint16_t>(*sport)};
  p.header.destination = {dst, static_cast<uint16_t>(*dport)};
  return p;
}

uint16_t be16(std::string_view s, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) |
                               static_cast<uint8_t>(s[at + 1]));
}

template <size_t N>
std::array<unsigned char, N> bytesAt(std::string_view s, size_t at) {
  std::array<unsigned char, N> b{};
  for (size_t i = 0; i < N; ++i) {
    b[i] = static_cast<unsigned char>(s[at + i]);
  }
  return b;
}

// The fixed bytes are judged as soon as all 16 are there, so a wrong version, an unknown command
// or a length above 4096 fails at once instead of waiting for more. After that, More is returned
// until the stated length has arrived.
ProxyParse parseV2(std::string_view data) {
  constexpr size_t kFixed = 16;
  if (data.size() < kFixed) {
    return {};
  }
  const auto verCmd = static_cast<uint8_t>(data[12]);
  if ((verCmd >> 4) != 2) {
    return failed("version");
  }
  const unsigned command = verCmd & 0x0f;
  const auto family = static_cast<uint8_t>(data[13]);
  const size_t length = be16(data, 14);
  if (kFixed + length > kMaxProxyV2) {
    return failed("too-long");
  }
  if (command > 1) {
    return failed("malformed");
  }
  if (data.size() < kFixed + length) {
    return {};
  }
  const unsigned af = family >> 4;
  const unsigned transport = family & 0x0f;
  // Indexed by family: none, IPv4 (4 + 4 + 2 + 2), IPv6 (16 + 16 + 2 + 2) and UNIX (108 + 108).
  // The check against length also keeps the fixed offsets read below inside the block.
  constexpr std::array<size_t, 4> kAddressBytes = {0, 12, 36, 216};
  if (af >= kAddressBytes.size() || transport > 2 || kAddressBytes[af] > length) {
    return failed("malformed");
  }
  ProxyParse p;
  p.state = ProxyParse::State::Done;
  p.header.length = kFixed + length;
  // The TLVs of such a header are neither checked nor kept; length still covers them, so the
  // caller can skip them.
  if (command == 0) {
    return p;  // LOCAL: the balancer's own connection, a health check
  }
  const std::string_view block = data.substr(kFixed, length);
  for (size_t at = kAddressBytes[af]; at < block.size();) {
    if (block.size() - at < 3) {
      return failed("malformed");
    }
    const size_t n = be16(block, at + 1);
    if (block.size() - at - 3 < n) {
      return failed("malformed");
    }
    const auto type = static_cast<uint8_t>(block[at]);
    // Both belong to the received header alone: the checksum covers its exact bytes and would not
    // match a header built anew, and the other is padding.
    if (type != kPp2TypeCrc32c && type != kPp2TypeNoop) {
      p.header.tlvs.append(block.substr(at, 3 + n));
    }
    at += 3 + n;
  }
  // The TLVs gathered above stay in the result even when no addresses are given.
  if (transport != 1 || (af != 1 && af != 2)) {
    return p;  // a family the header sent to the backend cannot carry: the real addresses
  }
  p.header.addresses = true;
  if (af == 1) {
    p.header.source = {asio::ip::address_v4(bytesAt<4>(block, 0)), be16(block, 8)};
    p.header.destination = {asio::ip::address_v4(bytesAt<4>(block, 4)), be16(block, 10)};
  } else {
    p.header.source = {asio::ip::address_v6(bytesAt<16>(block, 0)), be16(block, 32)};
    p.header.destination = {asio::ip::address_v6(bytesAt<16>(block, 16)), be16(block, 34)};
  }
  return p;
}

// Whether data begins like marker: More while it is shorter and agrees so far.
bool beginsLike(std::string_view data, std::string_view marker) {
  const size_t n = std::min(data.size(), marker.size());
  return data.substr(0, n) == marker.substr(0, n);
}

}  // namespace

ProxyParse parseProxyHeader(std::string_view data, ProxyExpect expect) {
  if (expect == ProxyExpect::None) {
    return failed("missing");
  }
  if (data.empty()) {
    return {};
  }
  const bool v1 = beginsLike(data, kV1Prefix);
  const bool v2 = !v1 && beginsLike(data, kV2Signature);
  if (!v1 && !v2) {
    return failed("missing");
  }
  // An incomplete marker waits before expect is applied: "PRO" gives More even where V2 is
  // expected, and "PROXY " then fails as "version", while "GET" fails as "missing" at once.
  // parseV1 and parseV2 rely on their marker being complete.
  if (data.size() < (v1 ? kV1Prefix : kV2Signature).size()) {
    return {};
  }
  if ((v1 && expect == ProxyExpect::V2) || (v2 && expect == ProxyExpect::V1)) {
    return failed("version");
  }
  return v1 ? parseV1(data) : parseV2(data);
}

}  // namespace kavrik::ops

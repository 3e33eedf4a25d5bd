/*
 * Checks both directions of the PROXY protocol: encoding the header sent to a backend and parsing
 * one received from a balancer, in the text form of version 1 and the binary form of version 2.
 * Expected bytes are written as hex strings, with small helpers converting both ways and building
 * version 2 headers with a computed length. Most checks compare with literal bytes, one feeds an
 * encoded header back to the parser, and the last group sends headers to HAProxy and nginx and
 * compares the addresses those report. The settings parsers for the version sent and the version
 * expected are covered too.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "ops/proxy_header.h"
#include "peer_process.h"
#include "scratch_dir.h"

namespace kavrik::ops {
namespace {

using asio::ip::make_address;
using asio::ip::tcp;

// The text must be a valid address, since make_address throws otherwise. An IPv6 scope such as
// "%1" is accepted.
tcp::endpoint ep(const char* a, unsigned short port) { return {make_address(a), port}; }

std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The bytes are taken as unsigned: a plain char may be negative from 0x80 up, and its shifted
  // value would then index before the table. 0xc0 gives d[12] and d[0], "c0".
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Blank text means that no header is sent, and blanks around a version are ignored, but blanks
// inside it are not. The error has to repeat the refused text.
TEST(ProxyVersion, ParsesTrimmedAnyCaseAndRefusesTheRest) {
  struct Case {
    const char* text;
    bool ok;
    ProxyVersion want;
  } cases[] = {
      {"", true, ProxyVersion::None},
      {"  ", true, ProxyVersion::None},
      {"v1", true, ProxyVersion::V1},
      {" V2\t", true, ProxyVersion::V2},
      {"V1", true, ProxyVersion::V1},
      {"v3", false, {}},
      {"1", false, {}},
      {"v1 v2", false, {}},
  };
  for (const auto& c : cases) {
    const auto got = parseProxyVersion(c.text);
    ASSERT_EQ(got.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      EXPECT_NE(got.error().text.find(c.text), std::string::npos) << got.error().text;
    }
  }
}

// IPv4 is written only if both ends are IPv4 or mapped IPv4. With one real IPv6 end the line is
// TCP6 and the other end is written in mapped form. Scope ids are dropped, as they mean nothing on
// another host.
TEST(ProxyHeader, VersionOneLines) {
  struct Case {
    tcp::endpoint client, local;
    const char* want;
  } cases[] = {
      {ep("192.0.2.7", 50123), ep("10.0.0.1", 443), "PROXY TCP4 192.0.2.7 10.0.0.1 50123 443\r\n"},
      // A dual-stack listener sees IPv4 clients as mapped addresses; they go out as IPv4.
      {ep("::ffff:192.0.2.7", 1), ep("::ffff:127.0.0.1", 8443),
       "PROXY TCP4 192.0.2.7 127.0.0.1 1 8443\r\n"},
      {ep("2001:db8::1", 65535), ep("::1", 0), "PROXY TCP6 2001:db8::1 ::1 65535 0\r\n"},
      {ep("fe80::1%1", 7), ep("fe80::2%1", 8), "PROXY TCP6 fe80::1 fe80::2 7 8\r\n"},
      {ep("192.0.2.7", 5), ep("2001:db8::2", 6), "PROXY TCP6 ::ffff:192.0.2.7 2001:db8::2 5 6\r\n"},
  };
  // The version 1 line has no place for TLS details, so passing them must give the same text as
  // passing none.
  ProxyTls tls;
  tls.sni = "ignored.example";
  for (const auto& c : cases) {
    EXPECT_EQ(encodeProxyHeader(ProxyVersion::V1, c.client, c.local, nullptr), c.want);
    EXPECT_EQ(encodeProxyHeader(ProxyVersion::V1, c.client, c.local, &tls), c.want);
  }
  EXPECT_EQ(encodeProxyHeader(ProxyVersion::None, ep("1.2.3.4", 1), ep("1.2.3.4", 2), nullptr), "");
}

// The twelve bytes that open a version 2 header, in hex; the version and command byte follows at
// offset 12.
constexpr const char* kSig = "0d0a0d0a000d0a515549540a";

// Unlike the version to send, the version to expect may be "any". A list such as "v1,v2" is
// refused, and the full message is compared because it tells the user the allowed values.
TEST(ProxyExpect, ParsesTrimmedAnyCaseAndRefusesTheRest) {
  struct Case {
    const char* text;
    bool ok;
    ProxyExpect want;
  } cases[] = {
      {"", true, ProxyExpect::None}, {" v1", true, ProxyExpect::V1},
      {"V2", true, ProxyExpect::V2}, {"ANY ", true, ProxyExpect::Any},
      {"both", false, {}},           {"v1,v2", false, {}},
  };
  for (const auto& c : cases) {
    const auto got = parseProxyExpect(c.text);
    ASSERT_EQ(got.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      EXPECT_EQ(got.error().text,
                "invalid proxy protocol version \"" + std::string(c.text) + "\" (v1, v2 or any)");
    }
  }
}

// Takes two digits at a time, so "01bb" becomes the bytes 01 and bb. A single digit left over at
// the end is dropped without notice, which means test data must have an even number of digits.
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// A version 2 header: the signature, then ver/cmd, family, and body (hex), its length computed.
std::string v2(const char* verCmd, const char* family, std::string_view body) {
  // The length covers the body only, not the 16 bytes before it, and goes out high byte first: the
  // 12 bytes of kV4Body give 00 0c, and a body of 4097 bytes gives 10 01.
  const std::string b = unhex(body);
  std::string out = unhex(kSig) + unhex(verCmd) + unhex(family);
  out.push_back(static_cast<char>(b.size() >> 8));
  out.push_back(static_cast<char>(b.size() & 0xff));
  return out + b;
}

// The body of a TCP over IPv4 header: 192.0.2.7:50123 -> 10.0.0.1:443 (hex).
const std::string kV4Body =
    "c0000207"
    "0a000001"
    "c3cb"
    "01bb";

std::string text(const tcp::endpoint& e) {
  return e.address().to_string() + " " + std::to_string(e.port());
}

// Length tells how many bytes belong to the header, so whatever follows, like "HELLO" or the start
// of a TLS record, is left for the connection. The addresses flag is set only for TCP over IPv4 or
// IPv6. The TLV case has 6 + 7 + 5 = 18 bytes after the addresses, and of these only the first TLV
// is handed on; the checksum and the padding count towards the length but are not kept.
TEST(ProxyParse, WholeHeadersAndWhatTheyName) {
  struct Case {
    std::string data;
    ProxyExpect expect;
    size_t length;
    const char* source;  // empty: the real addresses stay
    const char* destination;
    std::string tlvs;
  } cases[] = {
      {"PROXY TCP4 192.0.2.7 10.0.0.1 50123 443\r\nHELLO", ProxyExpect::V1, 41, "192.0.2.7 50123",
       "10.0.0.1 443", ""},
      {"PROXY TCP6 2001:db8::1 ::1 65535 0\r\n", ProxyExpect::Any, 36, "2001:db8::1 65535", "::1 0",
       ""},
      {"PROXY UNKNOWN whatever follows\r\nX", ProxyExpect::Any, 32, "", "", ""},
      {"PROXY UNKNOWN\r\n", ProxyExpect::V1, 15, "", "", ""},
      {v2("21", "11", kV4Body) + "\x16\x03\x01", ProxyExpect::V2, 28, "192.0.2.7 50123",
       "10.0.0.1 443", ""},
      // kV4Body, then a TLV of type 0xEA ("vpc") and a CRC32C and a NOOP.
      {v2("21", "11",
          kV4Body + "ea000376706303000400000000"
                    "0400020000"),
       ProxyExpect::Any, 28 + 18, "192.0.2.7 50123", "10.0.0.1 443", unhex("ea0003767063")},
      {v2("21", "21",
          "20010db8000000000000000000000001"
          "00000000000000000000000000000001"
          "0001"
          "0002"),
       ProxyExpect::Any, 52, "2001:db8::1 1", "::1 2", ""},
      // LOCAL (a balancer's health check), UNSPEC, UNIX and UDP keep the real addresses.
      {v2("20", "00", ""), ProxyExpect::V2, 16, "", "", ""},
      {v2("20", "11", kV4Body), ProxyExpect::V2, 28, "", "", ""},
      {v2("21", "00", "ea0001ff"), ProxyExpect::V2, 20, "", "", unhex("ea0001ff")},
      {v2("21", "31", std::string(432, '0')), ProxyExpect::V2, 232, "", "", ""},
      {v2("21", "12", kV4Body), ProxyExpect::V2, 28, "", "", ""},
  };
  for (const auto& c : cases) {
    const ProxyParse p = parseProxyHeader(c.data, c.expect);
    ASSERT_EQ(p.state, ProxyParse::State::Done) << hex(c.data) << " " << p.what;
    EXPECT_EQ(p.header.length, c.length) << hex(c.data);
    // An empty source in the table stands for a header that is valid but names no usable address.
    // The parser must then leave the flag unset, and the endpoints are not looked at.
    EXPECT_EQ(p.header.addresses, *c.source != '\0') << hex(c.data);
    if (p.header.addresses) {
      EXPECT_EQ(text(p.header.source), c.source);
      EXPECT_EQ(text(p.header.destination), c.destination);
    }
    EXPECT_EQ(hex(p.header.tlvs), hex(c.tlvs));
    // Every shorter beginning asks for more, so a header split over many segments is read.
    for (size_t n = 0; n < c.length; ++n) {
      EXPECT_EQ(parseProxyHeader(c.data.substr(0, n), c.expect).state, ProxyParse::State::More)
          << hex(c.data) << " cut at " << n;
    }
  }
}

// The four words tell the causes apart: "missing" for data that does not begin like a header,
// "version" for a header of a version not expected, "malformed" for a broken one, and "too-long"
// for one over the limit. "PROXZ" shows that a wrong byte is refused at once, without waiting for
// a whole line. The last case would also be broken as a TLV, so the length is judged before the
// TLVs are.
TEST(ProxyParse, RefusesWhatIsNotAHeaderTheListenerTakes) {
  struct Case {
    std::string data;
    ProxyExpect expect;
    const char* what;
  } cases[] = {
      {"\x16\x03\x01\x02\x00", ProxyExpect::Any, "missing"},  // a ClientHello
      {"GET / HTTP/1.1\r\n", ProxyExpect::Any, "missing"},
      {"PROXZ", ProxyExpect::V1, "missing"},
      {"proxy TCP4 1.2.3.4 1.2.3.4 1 2\r\n", ProxyExpect::V1, "missing"},
      {"PROXY TCP4 1.2.3.4 1.2.3.4 1 2\r\n", ProxyExpect::V2, "version"},
      {v2("21", "11", kV4Body), ProxyExpect::V1, "version"},
      {v2("11", "11", kV4Body), ProxyExpect::V2, "version"},
      {"PROXY TCP4 1.2.3.4 1.2.3.4 1 2\n", ProxyExpect::V1, "malformed"},
      {"PROXY TCP4 1.2.3.4 1.2.3.4 1 2 \r\n", ProxyExpect::V1, "malformed"},
      {"PROXY TCP4  1.2.3.4 1.2.3.4 1 2\r\n", ProxyExpect::V1, "malformed"},
      {"PROXY TCP4 1.2.3.4 1.2.3.4 1\r\n", ProxyExpect::V1, "malformed"},
      {"PROXY TCP4 ::1 ::1 1 2\r\n", ProxyExpect::V1, "malformed"},
      {"PROXY TCP6 1.2.3.4 1.2.3.4 1 2\r\n", ProxyExpect::V1, "malformed"},
      {"PROXY TCP4 1.2.3.4 1.2.3.4 65536 2\r\n", ProxyExpect::V1, "malformed"},
      {"PROXY TCP4 1.2.3.4 1.2.3.4 01 2\r\n", ProxyExpect::V1, "malformed"},
      {"PROXY TCP4 1.2.3.4 1.2.3.4 -1 2\r\n", ProxyExpect::V1, "malformed"},
      {"PROXY UDP4 1.2.3.4 1.2.3.4 1 2\r\n", ProxyExpect::V1, "malformed"},
      {"PROXY \r\n", ProxyExpect::V1, "malformed"},
      {"PROXY UNKNOWN " + std::string(92, 'x') + "\r\n", ProxyExpect::V1, "too-long"},
      {v2("22", "11", kV4Body), ProxyExpect::V2, "malformed"},           // command 2
      {v2("21", "41", kV4Body), ProxyExpect::V2, "malformed"},           // family 4
      {v2("21", "13", kV4Body), ProxyExpect::V2, "malformed"},           // transport 3
      {v2("21", "21", kV4Body), ProxyExpect::V2, "malformed"},           // too short for IPv6
      {v2("21", "11", kV4Body + "ea00"), ProxyExpect::V2, "malformed"},  // a cut TLV
      {v2("21", "11", kV4Body + "ea000501"), ProxyExpect::V2, "malformed"},
      {v2("21", "11", kV4Body + std::string(2 * 4085, 'a')), ProxyExpect::V2, "too-long"},
  };
  for (const auto& c : cases) {
    const ProxyParse p = parseProxyHeader(c.data, c.expect);
    EXPECT_EQ(p.state, ProxyParse::State::Failed) << hex(c.data);
    EXPECT_STREQ(p.what, c.what) << hex(c.data);
  }
  // The longest line a listener takes, and the longest block.
  const std::string longest = "PROXY UNKNOWN " + std::string(91, 'x') + "\r\n";
  // 14 + 91 + 2 = 107 bytes, line end included. The table above has the same line with one more
  // byte, which is refused.
  ASSERT_EQ(longest.size(), kMaxProxyV1);
  EXPECT_EQ(parseProxyHeader(longest, ProxyExpect::V1).state, ProxyParse::State::Done);
  const std::string biggest = v2("21", "11", kV4Body + "ea0ff1" + std::string(2 * 4081, 'a'));
  // The TLV's length 0x0ff1 is 4081, so the body is 12 + 3 + 4081 = 4096 bytes, and the header is
  // 4112 with its first 16. The refused case above has a body of 4097.
  ASSERT_EQ(biggest.size(), kMaxProxyV2);
  EXPECT_EQ(parseProxyHeader(biggest, ProxyExpect::V2).state, ProxyParse::State::Done);
  // Nothing at all is expected: every byte is the client's.
  EXPECT_EQ(parseProxyHeader("PROXY UNKNOWN\r\n", ProxyExpect::None).state,
            ProxyParse::State::Failed);
}

TEST(ProxyHeader, PassesReceivedTlvsOnAndKeepsItsOwn) {
  const std::string vpc = unhex("ea0003767063");
  // The received TLVs are an ALPN of "h2", an authority of "z", the VPC one and an SSL block. All
  // but the VPC one are of types that kavrik writes itself when it has TLS details.
  const std::string theirs = unhex("01000268320200017a") + vpc + unhex("2000050100000000");
  const auto plain =
      encodeProxyHeader(ProxyVersion::V2, ep("192.0.2.7", 1), ep("10.0.0.1", 2), nullptr, theirs);
  // A plain listener tells nothing of its own: everything received goes on.
  EXPECT_EQ(hex(plain.substr(16)), "c00002070a00000100010002" + hex(theirs));
  // With TLS details given, kavrik vouches for those types and drops the received ones. This holds
  // even for the authority, which is not set here: the received "z" must not pass for a name that
  // kavrik saw.
  ProxyTls tls;
  tls.alpn = "h2";
  const auto own =
      encodeProxyHeader(ProxyVersion::V2, ep("192.0.2.7", 1), ep("10.0.0.1", 2), &tls, theirs);
  const std::string body = own.substr(16);
  // kavrik's ALPN and SSL block, then only the balancer's VPC TLV.
  EXPECT_EQ(hex(body.substr(12, 5)), "0100026832");
  EXPECT_EQ(hex(body.substr(body.size() - vpc.size())), hex(vpc));
  EXPECT_EQ(body.find(unhex("0200017a")), std::string::npos);
  // What is sent reads back as it was meant.
  const ProxyParse back = parseProxyHeader(own, ProxyExpect::V2);
  ASSERT_EQ(back.state, ProxyParse::State::Done);
  // The length equals the whole string, so the length field written by the encoder covers the TLVs
  // it appended.
  EXPECT_EQ(back.header.length, own.size());
  EXPECT_EQ(text(back.header.source), "192.0.2.7 1");
}

// A mapped client with a plain IPv4 local end still makes an IPv4 block: family 11 and length
// 0x0c, which is 4 + 4 + 2 + 2. For IPv6 it is family 21 and 0x24, or 36, which is 16 + 16 + 2 +
// 2.
TEST(ProxyHeader, VersionTwoAddressBlocks) {
  EXPECT_EQ(hex(encodeProxyHeader(ProxyVersion::V2, ep("::ffff:192.0.2.7", 50123),
                                  ep("10.0.0.1", 443), nullptr)),
            std::string(kSig) + "2111000c" + "c0000207" + "0a000001" + "c3cb" + "01bb");
  EXPECT_EQ(hex(encodeProxyHeader(ProxyVersion::V2, ep("2001:db8::1", 1), ep("::1", 2), nullptr)),
            std::string(kSig) + "21210024" + "20010db8000000000000000000000001" +
                "00000000000000000000000000000001" + "0001" + "0002");
}

TEST(ProxyHeader, VersionTwoTlsBlock) {
  // The SSL block holds a byte of flags, four bytes that are zero only for a verified certificate,
  // and then sub-TLVs. The three booleans are in turn: certificate on this connection (flag 02),
  // certificate in the session (flag 04), and verified. Flag 01 is always set here. Empty strings
  // leave their TLV out. In the first case the block's length is 5 + 10 for the version + 25 for
  // the cipher = 40, or 0x28.
  struct Case {
    const char* what;
    ProxyTls tls;
    const char* tlvs;
  } cases[] = {
      {"no certificate",
       {"TLSv1.3", "TLS_AES_128_GCM_SHA256", "h2", "a.example", "", false, false, false},
       "010002"
       "6832"  // ALPN h2
       "020009"
       "612e6578616d706c65"  // authority a.example
       "200028"
       "01"
       "00000001"  // SSL: client SSL, not verified
       "210007"
       "544c5376312e33"  // version TLSv1.3
       "230016"
       "544c535f4145535f3132385f47434d5f534841323536"},  // cipher
      {"verified certificate on this connection",
       {"TLSv1.2", "X", "", "", "cn", true, true, true},
       "200018"
       "07"
       "00000000"
       "210007"
       "544c5376312e32"
       "220002"
       "636e"
       "230001"
       "58"},
      {"certificate accepted unchecked",
       {"TLSv1.2", "", "", "", "cn", true, true, false},
       "200014"
       "07"
       "00000001"
       "210007"
       "544c5376312e32"
       "220002"
       "636e"},
      {"resumed session with a verified certificate",
       {"TLSv1.3", "", "", "", "", false, true, true},
       "20000f"
       "05"
       "00000000"
       "210007"
       "544c5376312e33"},
      {"verified but no certificate is never zero",
       {"", "", "", "", "", false, false, true},
       "200005"
       "01"
       "00000001"},
  };
  for (const auto& c : cases) {
    const std::string got =
        hex(encodeProxyHeader(ProxyVersion::V2, ep("1.2.3.4", 1), ep("5.6.7.8", 2), &c.tls));
    const std::string tlvs = c.tlvs;
    char len[20];
    // The expected TLVs are hex, two digits a byte, and the 12 address bytes come on top. The last
    // case has 8 bytes of TLVs, so its length is 20, written 0014.
    snprintf(len, sizeof len, "%04zx", 12 + tlvs.size() / 2);
    EXPECT_EQ(got, std::string(kSig) + "2111" + len + "01020304050607080001" + "0002" + tlvs)
        << c.what;
  }
}

// Lengths are 16 bits wide, for one TLV as for the whole header. A value that does not fit is
// dropped whole, since a cut length would make the receiver read the rest of the value as further
// TLVs.
TEST(ProxyHeader, OversizedValuesAreLeftOutNotMisframed) {
  ProxyTls tls;
  tls.version = "TLSv1.3";
  tls.sni = std::string(70000, 'a');   // cannot be framed at all
  // This takes 3 + 65000 bytes after the 12 of the addresses, leaving 520 of the 65535. The SSL
  // block with only the version needs 18 and fits; the common name of 1000 does not.
  tls.alpn = std::string(65000, 'b');  // fits, and leaves no room for a large common name
  tls.cn = std::string(1000, 'c');
  const std::string h =
      encodeProxyHeader(ProxyVersion::V2, ep("1.2.3.4", 1), ep("5.6.7.8", 2), &tls);
  const size_t len = (static_cast<unsigned char>(h[14]) << 8) | static_cast<unsigned char>(h[15]);
  // The declared length has to match the bytes really written, or the walk below would start from
  // a false end.
  ASSERT_EQ(h.size(), 16 + len);
  // Walk the TLVs: each must end inside the header, and the SSL block's sub-TLVs inside it.
  size_t off = 16 + 12;
  std::string types;
  while (off < h.size()) {
    // A TLV begins with one byte of type and two of length. Both checks come before the bytes are
    // relied on, and the walk can only end exactly at the end of the header.
    ASSERT_LE(off + 3, h.size());
    const size_t n =
        (static_cast<unsigned char>(h[off + 1]) << 8) | static_cast<unsigned char>(h[off + 2]);
    ASSERT_LE(off + 3 + n, h.size());
    types += hex(h.substr(off, 1));
    off += 3 + n;
  }
  // Only the ALPN (01) and the SSL block (20) are left: the authority was too long to frame, and
  // the common name had no room.
  EXPECT_EQ(types, "0120");
  EXPECT_EQ(h.find("ccc"), std::string::npos);
}

// Receivers that are not ours read the header: HAProxy with accept-proxy answers with the
// client address it took from it, nginx's stream module with $proxy_protocol_addr.
class ProxyReceivers : public ::testing::Test {
 protected:
  // FAIL and GTEST_SKIP return from this helper only, not from the test that calls it. A caller
  // must therefore check for failure or skip afterwards and return itself.
  void requirePeer(const std::string& path) {
    if (path.empty()) {
      if (::geteuid() == 0) {
        FAIL() << "peer missing: run scripts/install-deps.sh";
      }
      GTEST_SKIP() << "peer not installed";
    }
  }
  testing::ScratchDir dir_;
};

TEST_F(ProxyReceivers, HaproxyReadsClientAddressAndAuthority) {
  const std::string haproxy = testing::findPeer("haproxy");
  requirePeer(haproxy);
  if (HasFatalFailure() || IsSkipped()) {
    return;
  }
  const int port = testing::freePort();
  // With accept-proxy HAProxy requires the header and takes the connection's addresses from it.
  // The frontend needs no backend: it answers by itself with the values it read, so the reply
  // shows the header as another implementation understands it.
  const std::string cfg = testing::writeFile(
      dir_.path() + "/haproxy.cfg",
      "defaults\n  mode http\n  timeout connect 5s\n  timeout client 5s\n  timeout server 5s\n"
      "frontend fe\n  bind 127.0.0.1:" +
          std::to_string(port) +
          " accept-proxy\n"
          "  http-request return status 200 content-type text/plain lf-string "
          "\"src=%[src] sport=%[src_port] dst=%[dst] dport=%[dst_port] "
          "authority=%[fc_pp_authority]\\n\"\n");
  // The -db option keeps HAProxy in the foreground, so the process started here is the one that
  // serves.
  testing::PeerProcess peer({haproxy, "-db", "-q", "-f", cfg});
  ASSERT_TRUE(peer.running());

  ProxyTls tls{
      "TLSv1.3", "TLS_AES_256_GCM_SHA384", "http/1.1", "backend.example", "client one", true, true,
      true};
  // Version 1 cannot carry the authority, so that field is empty in its replies, while version 2
  // gives back the name from the TLS details. The mapped addresses must come out as plain IPv4.
  struct Case {
    ProxyVersion v;
    tcp::endpoint client, local;
    const ProxyTls* tls;
    const char* want;
  } cases[] = {
      {ProxyVersion::V1, ep("192.0.2.7", 50123), ep("10.0.0.1", 443), nullptr,
       "src=192.0.2.7 sport=50123 dst=10.0.0.1 dport=443 authority=\n"},
      {ProxyVersion::V1, ep("2001:db8::5", 2), ep("2001:db8::6", 3), nullptr,
       "src=2001:db8::5 sport=2 dst=2001:db8::6 dport=3 authority=\n"},
      {ProxyVersion::V2, ep("::ffff:198.51.100.9", 40000), ep("::ffff:127.0.0.1", 8443), &tls,
       "src=198.51.100.9 sport=40000 dst=127.0.0.1 dport=8443 authority=backend.example\n"},
      {ProxyVersion::V2, ep("2001:db8::5", 2), ep("2001:db8::6", 3), &tls,
       "src=2001:db8::5 sport=2 dst=2001:db8::6 dport=3 authority=backend.example\n"},
  };
  for (const auto& c : cases) {
    // A header can only open a connection, so each case needs a new one.
    const auto fd = testing::connectWhenListening(port);
    ASSERT_TRUE(fd);
    testing::sendAll(fd.get(),
                     encodeProxyHeader(c.v, c.client, c.local, c.tls) + "GET / HTTP/1.0\r\n\r\n");
    const std::string reply = testing::readToEnd(fd.get());
    ASSERT_NE(reply.find("\r\n\r\n"), std::string::npos) << reply;
    // What is compared starts after the blank line that ends the HTTP head, 4 bytes past where it
    // is found.
    EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), c.want);
  }
}

TEST_F(ProxyReceivers, NginxStreamReadsClientAddress) {
  const std::string nginx = testing::findPeer("nginx");
  requirePeer(nginx);
  if (HasFatalFailure() || IsSkipped()) {
    return;
  }
  const std::string module = "/usr/lib/nginx/modules/ngx_stream_module.so";
  // In some installations the stream module is a separate package. nginx without it counts as a
  // missing peer, and the empty path reuses the rule for failing or skipping.
  if (::access(module.c_str(), R_OK) != 0) {
    requirePeer("");
    return;
  }
  const int port = testing::freePort();
  const std::string& d = dir_.path();
  // Log, pid file and prefix all point into the scratch directory, so nginx needs no rights
  // outside it. It stays in the foreground as a single process, and the return directive sends the
  // four values back in place of proxying.
  const std::string conf = testing::writeFile(
      d + "/nginx.conf",
      "load_module " + module + ";\ndaemon off;\nmaster_process off;\npid \"" + d +
          "/nginx.pid\";\nerror_log \"" + d +
          "/error.log\";\nevents {}\nstream {\n  server {\n"
          "    listen 127.0.0.1:" +
          std::to_string(port) +
          " proxy_protocol;\n    return \"$proxy_protocol_addr $proxy_protocol_port "
          "$proxy_protocol_server_addr $proxy_protocol_server_port\\n\";\n  }\n}\n");
  // The log is also given by -e because nginx opens its error log before it has read the
  // configuration.
  testing::PeerProcess peer({nginx, "-e", d + "/error.log", "-p", d, "-c", conf});
  ASSERT_TRUE(peer.running());

  // nginx 1.22's stream module refuses a header longer than 107 bytes ("header is too
  // large"), so its TLS case is IPv4 with short values.
  ProxyTls tls{"TLSv1.2", "ECDHE-RSA-AES128-GCM-SHA256", "h2", "x.example", "", false, false,
               false};
  // The TLS case for IPv4 comes to 28 bytes of header and addresses plus 5 + 12 + 48 of TLVs,
  // which is 93. The IPv6 case would be 24 bytes longer, 117 in all, and so it goes without TLS
  // details.
  struct Case {
    ProxyVersion v;
    tcp::endpoint client, local;
    const ProxyTls* tls;
    const char* want;
  } cases[] = {
      {ProxyVersion::V1, ep("::ffff:192.0.2.7", 50123), ep("::ffff:10.0.0.1", 443), &tls,
       "192.0.2.7 50123 10.0.0.1 443\n"},
      {ProxyVersion::V2, ep("192.0.2.8", 1), ep("10.0.0.2", 2), &tls, "192.0.2.8 1 10.0.0.2 2\n"},
      {ProxyVersion::V2, ep("2001:db8::5", 2), ep("::1", 3), nullptr, "2001:db8::5 2 ::1 3\n"},
  };
  for (const auto& c : cases) {
    const auto fd = testing::connectWhenListening(port);
    ASSERT_TRUE(fd);
    // No request follows the header: nginx answers as soon as it has read it and then closes,
    // which ends the read below.
    testing::sendAll(fd.get(), encodeProxyHeader(c.v, c.client, c.local, c.tls));
    EXPECT_EQ(testing::readToEnd(fd.get()), c.want);
  }
}

// Version 1 has no form for unix sockets, so it says UNKNOWN and the receiver keeps the addresses
// it sees. In version 2 a leading "@" stands for an abstract socket and goes out as a zero byte.
TEST(ProxyHeader, UnixClientsCarryAfUnixInVersionTwoAndUnknownInVersionOne) {
  EXPECT_EQ(encodeUnixProxyHeader(ProxyVersion::None, "", "/run/a.sock", nullptr), "");
  EXPECT_EQ(encodeUnixProxyHeader(ProxyVersion::V1, "", "/run/a.sock", nullptr),
            "PROXY UNKNOWN\r\n");
  const std::string longPath = "/" + std::string(200, 'p');
  struct Case {
    std::string client, local, wantSrc, wantDst;
  } cases[] = {
      {"", "/run/a.sock", std::string(), "/run/a.sock"},
      {"/tmp/c", "@front", "/tmp/c", std::string(1, '\0') + "front"},
      // No address holds more than 107 bytes and its zero.
      {"", longPath, std::string(), longPath.substr(0, 107)},
  };
  for (const auto& c : cases) {
    const std::string h = encodeUnixProxyHeader(ProxyVersion::V2, c.client, c.local, nullptr);
    // Two fixed fields of 108 bytes follow the first 16, however short the paths are. An unnamed
    // client therefore takes the same room, filled with zeros.
    ASSERT_EQ(h.size(), 16u + 216u) << c.local;
    EXPECT_EQ(hex(h.substr(12, 4)), "213100d8");  // PROXY, AF_UNIX stream, 216 bytes
    std::string src = c.wantSrc, dst = c.wantDst;
    // The padding is part of what is compared, so bytes left over after a short path would be
    // noticed.
    src.resize(108, '\0');
    dst.resize(108, '\0');
    EXPECT_EQ(h.substr(16, 108), src) << c.local;
    EXPECT_EQ(h.substr(124, 108), dst) << c.local;
  }
  // The TLS details follow the addresses as for TCP.
  ProxyTls tls;
  tls.sni = "db.example";
  const std::string h = encodeUnixProxyHeader(ProxyVersion::V2, "", "/a", &tls);
  // 216 address bytes, the authority (3 + 10) and the SSL block (3 + 5, no sub-TLV).
  ASSERT_EQ(h.size(), 16u + 216u + 13u + 8u);
  // 216 + 13 + 8 = 237, or 0x00ed: the length takes in the TLVs and not just the address fields.
  EXPECT_EQ(hex(h.substr(14, 2)), "00ed");
  // The explicit size of 3 is needed because the literal contains a zero byte, at which a C string
  // would end. The search starts at 232, the first byte after the addresses.
  EXPECT_NE(h.find(std::string("\x02\x00\x0a", 3) + "db.example", 232), std::string::npos);
}

}  // namespace
}  // namespace kavrik::ops

/*
 * Checks which state and server name peekClientHello reports for the first bytes of a connection.
 * The input comes from builders that nest from the inside out, extensions into a body, a body into
 * a message, a message into records, each adding its own length; a case can thus break one layer
 * while the lengths around it stay right. Hellos captured from OpenSSL's client are cut into
 * records of other sizes by the same record builder. The tests cover real hellos and all their
 * prefixes, then well-formed and broken hand-made input, and finally the cap on how many bytes a
 * hello may take.
 */
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <optional>
#include <string>
#include <vector>

#include "pki/ossl.h"
#include "tls/hello_peek.h"

namespace kavrik::tls {
namespace {

using Bytes = std::vector<uint8_t>;

// The left side is taken by value and extended, so chains of pieces read in wire order.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The view's length decides, not a terminator: a std::string holding a NUL keeps all its bytes,
// while a plain literal would stop there.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Writes v in network byte order, least significant byte last: be(300, 2) is 1, 44. Bits beyond
// the width are dropped.
Bytes be(size_t v, size_t width) {
  Bytes out(width);
  for (size_t i = 0; i < width; ++i) {
    out[width - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
  }
  return out;
}

// A vector with its length in width bytes in front.
Bytes vec(const Bytes& b, size_t width) { return be(b.size(), width) + b; }

// Two bytes of type, two of length, then the data: type 10 with four bytes of data starts 0, 10,
// 0, 4.
Bytes extension(size_t type, const Bytes& data) { return be(type, 2) + vec(data, 2); }

// A server_name extension with these entries (type, name).
Bytes serverNames(const std::vector<std::pair<uint8_t, std::string>>& entries) {
  // The list carries its own length inside the extension's. For the single name "a" the entry is
  // 0, 0, 1, 'a', the list length 4 and the extension length 6.
  Bytes list;
  for (const auto& [type, name] : entries) {
    list = list + Bytes{type} + vec(text(name), 2);
  }
  return extension(0, vec(list, 2));
}

// The sizes are in bytes and the contents are filler, so suites = 4 means two cipher suites and 3
// one and a half. The defaults make a well-formed hello.
struct Body {
  size_t sessionId = 32;
  size_t suites = 4;
  size_t compressions = 1;
  // An empty value still writes a length of zero; only a reset optional leaves the length out as
  // well.
  std::optional<Bytes> extensions = Bytes{};  // none: the body ends before them
  // Lies after the extension block but inside the message length, so it is the body that has bytes
  // left over.
  Bytes trailer;
};

Bytes helloBody(const Body& b) {
  // Version, 32 random bytes, then session ID, suites and compression methods with lengths of 1, 2
  // and 1 bytes. Parentheses build a count of equal bytes, braces list the bytes themselves. With
  // the defaults this comes to 75 bytes, or 77 with an empty extension block.
  Bytes out = Bytes{3, 3} + Bytes(32, 0xAB) + vec(Bytes(b.sessionId, 1), 1) +
              vec(Bytes(b.suites, 0x13), 2) + vec(Bytes(b.compressions, 0), 1);
  if (b.extensions) {
    out = out + vec(*b.extensions, 2);
  }
  return out + b.trailer;
}

// One byte of type and three of length. Type 1 is a ClientHello; a test passes 2 for a
// ServerHello.
Bytes message(const Bytes& body, uint8_t type = 1) { return Bytes{type} + vec(body, 3); }

// Handshake records carrying payload, fragment bytes each at most.
Bytes records(const Bytes& payload, size_t fragment = 16384, uint8_t contentType = 22) {
  Bytes out;
  // Ten bytes with a fragment of 3 become records of 3, 3, 3 and 1. An empty payload gives no
  // record at all, and fragment must not be zero or the loop never advances.
  for (size_t at = 0; at < payload.size(); at += fragment) {
    const size_t n = std::min(fragment, payload.size() - at);
    out = out + Bytes{contentType, 3, 1} +
          vec(Bytes(payload.begin() + static_cast<ptrdiff_t>(at),
                    payload.begin() + static_cast<ptrdiff_t>(at + n)),
              2);
  }
  return out;
}

Bytes hello(const Body& b, size_t fragment = 16384) {
  return records(message(helloBody(b)), fragment);
}

// What OpenSSL's client sends first, with this server name and at most this version.
Bytes clientHelloOf(std::optional<std::string> sni, int maxVersion) {
  pki::SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_max_proto_version(ctx.get(), maxVersion);
  pki::SslPtr ssl(SSL_new(ctx.get()));
  // Without a name OpenSSL sends no server_name extension, which gives the test its nameless
  // hello.
  if (sni) {
    SSL_set_tlsext_host_name(ssl.get(), sni->c_str());
  }
  // The input stays empty, so the handshake writes its hello and then stops to wait for an answer;
  // its result is therefore of no interest.
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), in, out);  // the connection owns both
  SSL_set_connect_state(ssl.get());
  (void)SSL_do_handshake(ssl.get());
  char* data = nullptr;
  // The bytes belong to a BIO that the connection frees on return, so they are copied into the
  // result.
  const long n = BIO_get_mem_data(out, &data);
  return Bytes(data, data + n);
}

// The handshake payload of records, refragmented fragment bytes a record.
Bytes refragment(const Bytes& in, size_t fragment) {
  Bytes payload;
  // Expects whole records, since n is used without a bounds check. Bytes 3 and 4 of each header
  // hold the length: 1 and 44 make 300.
  for (size_t at = 0; at + 5 <= in.size();) {
    const size_t n = size_t{in[at + 3]} << 8 | in[at + 4];
    payload.insert(payload.end(), in.begin() + static_cast<ptrdiff_t>(at + 5),
                   in.begin() + static_cast<ptrdiff_t>(at + 5 + n));
    at += 5 + n;
  }
  return records(payload, fragment);
}

HelloPeek peek(const Bytes& b, size_t cap = kHelloCap) { return peekClientHello(b, cap); }

// Lets a failure print a word instead of a number. Callers wrap one side in std::string, as
// comparing two char pointers would compare addresses.
const char* stateName(HelloState s) {
  switch (s) {
    case HelloState::NeedMore:
      return "need-more";
    case HelloState::NotTls:
      return "not-tls";
    case HelloState::TooLong:
      return "too-long";
    case HelloState::Hello:
      return "hello";
  }
  return "?";
}

TEST(PeekClientHello, RealClientsNameTheirServerWhateverTheRecordsCarry) {
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    for (const std::optional<std::string>& sni :
         {std::optional<std::string>("a.example.com"), std::optional<std::string>()}) {
      const Bytes sent = clientHelloOf(sni, version);
      // A capture that came out empty would leave the prefix loop below with nothing to check.
      ASSERT_GT(sent.size(), 50u);
      // A fragment of 1 gives every payload byte a header of its own, six bytes on the wire for
      // each, so even the message's length field is spread over records.
      for (const size_t fragment : {size_t{16384}, size_t{1}, size_t{3}, size_t{100}}) {
        const Bytes in = refragment(sent, fragment);
        const std::string what = std::to_string(version) + " " + sni.value_or("(none)") + " by " +
                                 std::to_string(fragment);
        const HelloPeek got = peek(in);
        EXPECT_EQ(stateName(got.state), std::string("hello")) << what;
        EXPECT_EQ(got.serverName, sni) << what;
        // Every shorter start waits for more, nothing earlier decides.
        for (size_t n = 0; n < in.size(); ++n) {
          ASSERT_EQ(
              stateName(peek(Bytes(in.begin(), in.begin() + static_cast<ptrdiff_t>(n))).state),
              std::string("need-more"))
              << what << " at " << n;
        }
      }
    }
  }
}

TEST(PeekClientHello, TheServerNameAsATlsServerReadsIt) {
  struct Case {
    const char* what;
    Bytes in;
    HelloState state;
    std::optional<std::string> name;
  };
  const Body plain;
  const Bytes plainMessage = message(helloBody(plain));
  Body noExtensions;
  noExtensions.extensions.reset();
  const Bytes other = extension(10, Bytes{0, 2, 0, 29});
  const std::string longName(255, 'n');
  // Puts raw bytes into the extension block, so a case may hold malformed extensions while the
  // block, message and record lengths around them remain correct.
  auto with = [](Bytes exts) {
    Body b;
    b.extensions = std::move(exts);
    return hello(b);
  };
  // Starts from a hello with a valid name and then damages another part. Expecting no name
  // afterwards shows that a broken hello doesn't leak the one it carried.
  auto bodyWith = [](auto change) {
    Body b;
    b.extensions = serverNames({{0, "a.test"}});
    change(b);
    return hello(b);
  };
  // The broken rows contradict their own lengths. In "an extension past the end" the header
  // announces 9 bytes and one follows; in "a list longer than its extension" the list claims 9 and
  // has 4. The record over 16 KiB declares 0x4001, or 16385, one more than allowed, and is refused
  // before its content arrives.
  const Case cases[] = {
      {"no extensions at all", hello(noExtensions), HelloState::Hello, std::nullopt},
      {"an empty extension list", hello(plain), HelloState::Hello, std::nullopt},
      {"other extensions only", with(other), HelloState::Hello, std::nullopt},
      {"the name among others", with(other + serverNames({{0, "B.test."}}) + other),
       HelloState::Hello, "B.test."},
      {"an empty name, as sent", with(serverNames({{0, ""}})), HelloState::Hello, ""},
      {"a long name", with(serverNames({{0, longName}})), HelloState::Hello, longName},
      {"a name that is no host name", with(serverNames({{0, std::string("a\0b", 3)}})),
       HelloState::Hello, std::string("a\0b", 3)},
      {"bytes after the hello", hello(plain) + Bytes{0x17, 3, 3, 0, 1, 0}, HelloState::Hello,
       std::nullopt},
      // Broken hellos: a TLS server fails them, the route is the default one.
      {"two server_name extensions",
       with(serverNames({{0, "a.test"}}) + serverNames({{0, "b.test"}})), HelloState::NotTls,
       std::nullopt},
      {"two names in the list", with(serverNames({{0, "a.test"}, {0, "b.test"}})),
       HelloState::NotTls, std::nullopt},
      {"a name of another type", with(serverNames({{1, "a.test"}})), HelloState::NotTls,
       std::nullopt},
      {"an empty name list", with(extension(0, vec({}, 2))), HelloState::NotTls, std::nullopt},
      {"a list longer than its extension", with(extension(0, Bytes{0, 9, 0, 0, 1, 'a'})),
       HelloState::NotTls, std::nullopt},
      {"bytes after the list", with(extension(0, vec(Bytes{0} + vec(text("a"), 2), 2) + Bytes{0})),
       HelloState::NotTls, std::nullopt},
      {"an extension past the end", with(Bytes{0, 10, 0, 9, 0}), HelloState::NotTls, std::nullopt},
      {"a cut extension header", with(Bytes{0, 10, 0}), HelloState::NotTls, std::nullopt},
      {"bytes after the extensions", bodyWith([](Body& b) { b.trailer = Bytes{0}; }),
       HelloState::NotTls, std::nullopt},
      {"a session ID of 33 bytes", bodyWith([](Body& b) { b.sessionId = 33; }), HelloState::NotTls,
       std::nullopt},
      {"no cipher suite", bodyWith([](Body& b) { b.suites = 0; }), HelloState::NotTls,
       std::nullopt},
      {"half a cipher suite", bodyWith([](Body& b) { b.suites = 3; }), HelloState::NotTls,
       std::nullopt},
      {"no compression method", bodyWith([](Body& b) { b.compressions = 0; }), HelloState::NotTls,
       std::nullopt},
      {"a body cut short", records(message(Bytes{3, 3, 1, 2})), HelloState::NotTls, std::nullopt},
      {"an empty message", records(message({})), HelloState::NotTls, std::nullopt},
      {"a ServerHello", records(message(helloBody(plain), 2)), HelloState::NotTls, std::nullopt},
      {"an alert", Bytes{0x15, 3, 1, 0, 2, 2, 40}, HelloState::NotTls, std::nullopt},
      {"application data", records(message(helloBody(plain)), 16384, 0x17), HelloState::NotTls,
       std::nullopt},
      {"an alert between the hello's records",
       records(Bytes(plainMessage.begin(), plainMessage.begin() + 10)) +
           Bytes{0x15, 3, 1, 0, 2, 2, 40},
       HelloState::NotTls, std::nullopt},
      {"an empty record", Bytes{0x16, 3, 1, 0, 0}, HelloState::NotTls, std::nullopt},
      {"a record over 16 KiB", Bytes{0x16, 3, 1, 0x40, 0x01, 1}, HelloState::NotTls, std::nullopt},
      {"record version 2", Bytes{0x16, 2, 0, 0, 5, 1}, HelloState::NotTls, std::nullopt},
      {"an SSLv2 hello",
       Bytes{0x80, 0x2e, 0x01, 0x03, 0x01, 0x00, 0x15, 0x00, 0x00, 0x00, 0x10} + Bytes(37, 7),
       HelloState::NotTls, std::nullopt},
      {"HTTP", text("GET / HTTP/1.1\r\nHost: a.test\r\n\r\n"), HelloState::NotTls, std::nullopt},
      // Decided on the first bytes.
      {"one byte of HTTP", text("G"), HelloState::NotTls, std::nullopt},
      {"a handshake record of version 1", Bytes{0x16, 1}, HelloState::NotTls, std::nullopt},
      {"a record header's start", Bytes{0x16, 3}, HelloState::NeedMore, std::nullopt},
      {"nothing yet", Bytes{}, HelloState::NeedMore, std::nullopt},
      {"another message type, first byte", Bytes{0x16, 3, 1, 0, 9, 11}, HelloState::NotTls,
       std::nullopt},
      {"a hello's type and no length yet", Bytes{0x16, 3, 1, 0, 9, 1, 0}, HelloState::NeedMore,
       std::nullopt},
  };
  for (const Case& tc : cases) {
    const HelloPeek got = peek(tc.in);
    EXPECT_EQ(stateName(got.state), std::string(stateName(tc.state))) << tc.what;
    // Checked for refused input as well, where no name may be reported.
    EXPECT_EQ(got.serverName, tc.name) << tc.what;
  }
}

TEST(PeekClientHello, AHelloMustEndWithinTheCap) {
  Body b;
  // The extra 300-byte extension gives the hello a known size: a body of 396 bytes, a message of
  // 400 and one record of 405.
  b.extensions = serverNames({{0, "a.test"}}) + extension(21, Bytes(300, 0));
  const Bytes whole = hello(b);
  struct Case {
    const char* what;
    Bytes in;
    size_t cap;
    HelloState state;
  };
  // Five bytes of record header and four of message header. They already tell where the hello
  // ends, 9 + 396 = 405, so a cap of 404 is refused here and a cap of 405 waits for the rest.
  const Bytes cut(whole.begin(), whole.begin() + 9);  // record and message headers
  // In one-byte records the 400 message bytes take 400 * 6 = 2400, so 2399 is too small a cap.
  // Three bytes of a record header under a cap of 3 can never become the five needed, while a cap
  // of 5 still has room for them.
  const Case cases[] = {
      {"it ends at the cap", whole, whole.size(), HelloState::Hello},
      {"bytes past the cap are not read", whole + Bytes(100000, 0xEE), whole.size(),
       HelloState::Hello},
      {"one byte over", whole, whole.size() - 1, HelloState::TooLong},
      // Its length tells as soon as it is there.
      {"the headers of a hello too long", cut, whole.size() - 1, HelloState::TooLong},
      {"the headers of one that fits", cut, whole.size(), HelloState::NeedMore},
      {"a message longer than the cap can hold", records(Bytes{1, 0, 0x40, 0}), kHelloCap,
       HelloState::TooLong},
      {"the largest length there is", records(Bytes{1, 0xFF, 0xFF, 0xFF}), kHelloCap,
       HelloState::TooLong},
      // Cut in records of a byte each: the record headers count.
      {"small records that do not fit", refragment(whole, 1), refragment(whole, 1).size() - 1,
       HelloState::TooLong},
      {"small records that fit", refragment(whole, 1), refragment(whole, 1).size(),
       HelloState::Hello},
      {"a record header cut by the cap", Bytes{0x16, 3, 1}, 3, HelloState::TooLong},
      {"a record header that may still come", Bytes{0x16, 3, 1}, 5, HelloState::NeedMore},
      {"a record cut by the cap", Bytes{0x16, 3, 1, 0, 9, 1}, 6, HelloState::TooLong},
      {"a zero cap", Bytes{0x16}, 0, HelloState::TooLong},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(stateName(peek(tc.in, tc.cap).state), std::string(stateName(tc.state))) << tc.what;
  }
  // The name still comes out right with junk behind the cap, where the table above compares only
  // states.
  EXPECT_EQ(peek(whole + Bytes(100000, 0xEE), whole.size()).serverName, "a.test");
}

}  // namespace
}  // namespace kavrik::tls

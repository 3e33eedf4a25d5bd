/*
 * Checks that parsed custom settings take effect in OpenSSL, first by reading back contexts that
 * applySettings has written, then through handshakes between a client and a server. A settings
 * string goes through parse into the parameters of one side, a context is built from these, and
 * the handshake result shows the version, cipher, protocol or alert that came of it. The cipher
 * table ties the configured suite names to OpenSSL's names and to code points. A suite without an
 * OpenSSL name can be configured but is not offered.
 */
#include <gtest/gtest.h>

#include "tls/context.h"
#include "tls/settings.h"
#include "tls_fixture.h"

namespace kavrik::tls {
namespace {

using namespace kavrik::tls::testing;

TEST(CipherTable, EveryOfferedSuiteHasItsCodePoint) {
  pki::SslCtxPtr ctx(SSL_CTX_new(TLS_method()));
  for (const auto& suite : cipherTable()) {
    const std::string_view name = suite.openssl;
    // RC4 and 3DES suites must have an empty OpenSSL name in the table, and the other suites must
    // have one.
    const bool legacy = suite.name.find("rc4") != std::string_view::npos ||
                        suite.name.find("3des") != std::string_view::npos;
    ASSERT_EQ(name.empty(), legacy) << suite.name;
    if (legacy) {
      continue;
    }
    // Narrows the list to this one suite. The copy into a std::string supplies the terminating
    // zero that a string_view does not promise.
    ASSERT_EQ(SSL_CTX_set_cipher_list(ctx.get(), std::string(name).c_str()), 1) << name;
    bool found = false;
    STACK_OF(SSL_CIPHER)* list = SSL_CTX_get_ciphers(ctx.get());
    // The list can hold more than the suite asked for, since OpenSSL keeps the TLS 1.3 suites
    // apart from the list set above and reports them here too. Hence a search for the code point
    // and not a look at the first entry.
    for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
      const SSL_CIPHER* c = sk_SSL_CIPHER_value(list, i);
      if (SSL_CIPHER_get_protocol_id(c) == suite.code) {
        found = true;
      }
    }
    EXPECT_TRUE(found) << suite.name << " as " << name;
  }
}

TEST(ApplySettings, WritesTheContext) {
  pki::SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  // The result is an optional error, so nullopt means that the settings were applied. The last
  // argument is false for a client context and true for a server one.
  ASSERT_EQ(
      applySettings(ctx.get(),
                    parse("minVersion: tls1.1; maxVersion: tls1.2; sessionTicketsDisabled: true;"
                          "cipherSuites: ecdhe_rsa-aes_256_gcm_sha384, rsa-rc4_128_sha, "
                          "rsa-aes_128_cbc_sha"),
                    false),
      std::nullopt);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx.get()), TLS1_1_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx.get()), TLS1_2_VERSION);
  EXPECT_NE(SSL_CTX_get_options(ctx.get()) & SSL_OP_NO_TICKET, 0u);
  // The TLS 1.2 part of the list, in the order given, without what the library cannot offer.
  std::vector<unsigned> tls12;
  STACK_OF(SSL_CIPHER)* list = SSL_CTX_get_ciphers(ctx.get());
  for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
    const SSL_CIPHER* c = sk_SSL_CIPHER_value(list, i);
    // TLS 1.3 suites have code points of the form 0x13xx, so 0x1302 shifted by 8 gives 0x13 and is
    // left out, while 0xC030 gives 0xC0 and stays.
    if ((SSL_CIPHER_get_protocol_id(c) >> 8) != 0x13) {
      tls12.push_back(SSL_CIPHER_get_protocol_id(c));
    }
  }
  // 0xC030 is ecdhe_rsa-aes_256_gcm_sha384 and 0x002F is rsa-aes_128_cbc_sha. The RC4 suite
  // between them is dropped without an error.
  EXPECT_EQ(tls12, (std::vector<unsigned>{0xC030, 0x002F}));

  pki::SslCtxPtr srv(SSL_CTX_new(TLS_server_method()));
  ASSERT_EQ(applySettings(srv.get(), parse("sessionTicketsDisabled: true"), true), std::nullopt);
  // A server needs more than SSL_OP_NO_TICKET: with that option alone OpenSSL still sends stateful
  // tickets in TLS 1.3, so their number has to be 0 as well.
  EXPECT_EQ(SSL_CTX_get_num_tickets(srv.get()), 0u);
}

TEST(ApplySettings, NoOfferableSuiteLeavesOnlyTls13) {
  pki::SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  ASSERT_EQ(
      applySettings(ctx.get(), parse("cipherSuites: rsa-rc4_128_sha, ecdhe_rsa-3des_ede_cbc_sha"),
                    false),
      std::nullopt);
  // With no suite left for TLS 1.2 the minimum version is raised. The TLS 1.3 suites are not
  // subject to this list and remain usable.
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx.get()), TLS1_3_VERSION);
}

TEST(ApplySettings, ClientAlpnNamesMustBeEncodable) {
  pki::SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  // The trailing comma yields an empty second name. ALPN writes each name behind a length byte and
  // does not allow a length of 0, so a client cannot send this list.
  auto err = applySettings(ctx.get(), parse("nextProtos: h2,"), false);
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->text.find("application protocol"), std::string::npos);
  // The server only compares names, so an empty one is harmless there.
  EXPECT_TRUE(makeServerContext([] {
                auto p = plainServer();
                p.settings = parse("nextProtos: h2,");
                return p;
              }())
                  .ok());
}

// A custom string for each side and the outcome expected of the handshake. An empty alpn is a real
// expectation, that no protocol was agreed, unlike nullptr.
struct Negotiation {
  const char* clientCustom;
  const char* serverCustom;
  bool ok;
  int version;       // 0: not checked
  unsigned cipher;   // 0: not checked
  const char* alpn;  // nullptr: not checked
  int clientAlert;   // -1: not checked
};

TEST(Handshake, NegotiatesWhatTheSettingsSay) {
  // 0xC030 - 0x0004 is 0xC02C, the ECDSA counterpart of the RSA suite. In the ALPN rows the
  // server's order decides, so h2 wins although the client lists http/1.1 first. If only one side
  // has a list, the handshake succeeds without a protocol; two lists with nothing in common end it
  // with an alert.
  const Negotiation cases[] = {
      {"", "", true, TLS1_3_VERSION, 0, "", -1},
      {"", "maxVersion: tls1.2", true, TLS1_2_VERSION, 0, nullptr, -1},
      {"maxVersion: tls1.2", "", true, TLS1_2_VERSION, 0, nullptr, -1},
      {"minVersion: tls1.3", "maxVersion: tls1.2", false, 0, 0, nullptr, -1},
      // SSL 3.0 is accepted as a bound, but the library no longer speaks it.
      {"minVersion: ssl3.0", "", true, TLS1_3_VERSION, 0, nullptr, -1},
      {"maxVersion: ssl3.0", "", false, 0, 0, nullptr, -1},
      {"maxVersion: tls1.2; cipherSuites: ecdhe_ecdsa-aes_256_gcm_sha384", "", true, TLS1_2_VERSION,
       0xC030 - 0x0004, nullptr, -1},
      {"maxVersion: tls1.2; cipherSuites: ecdhe_ecdsa-chacha20_poly1305_sha256", "", true,
       TLS1_2_VERSION, 0xCCA9, nullptr, -1},
      {"", "maxVersion: tls1.2; cipherSuites: ecdhe_ecdsa-aes_128_cbc_sha256", true, TLS1_2_VERSION,
       0xC023, nullptr, -1},
      // Only suites the library cannot offer: TLS 1.2 is out, TLS 1.3 still works...
      {"cipherSuites: ecdhe_ecdsa-rc4_128_sha", "", true, TLS1_3_VERSION, 0, nullptr, -1},
      // ...and with TLS 1.3 out as well nothing is left, rather than the library's defaults.
      {"cipherSuites: ecdhe_ecdsa-rc4_128_sha; maxVersion: tls1.2", "", false, 0, 0, nullptr, -1},
      {"maxVersion: tls1.2", "cipherSuites: ecdhe_ecdsa-rc4_128_sha", false, 0, 0, nullptr, -1},
      // Suites that do not suit the server's key fail rather than fall back.
      {"maxVersion: tls1.2; cipherSuites: ecdhe_rsa-aes_128_gcm_sha256", "", false, 0, 0, nullptr,
       -1},
      {"nextProtos: http/1.1, h2", "nextProtos: h2, http/1.1", true, 0, 0, "h2", -1},
      {"nextProtos: http/1.1", "nextProtos: h2, http/1.1", true, 0, 0, "http/1.1", -1},
      {"", "nextProtos: h2", true, 0, 0, "", -1},
      {"nextProtos: h2", "", true, 0, 0, "", -1},
      {"nextProtos: h3", "nextProtos: h2, http/1.1", false, 0, 0, nullptr,
       SSL_AD_NO_APPLICATION_PROTOCOL},
      {"sessionTicketsDisabled: true", "sessionTicketsDisabled: true", true, 0, 0, nullptr, -1},
      {"dynamicRecordSizingDisabled: true", "dynamicRecordSizingDisabled: true", true, 0, 0,
       nullptr, -1},
  };
  for (const auto& c : cases) {
    // Both parameter sets are made anew for each row, because building the contexts takes them by
    // move.
    auto sp = plainServer();
    sp.settings = parse(c.serverCustom);
    auto cp = trustingClient();
    cp.settings = parse(c.clientCustom);
    auto s = server(std::move(sp));
    auto cl = client(std::move(cp));
    ASSERT_TRUE(s && cl);
    auto h = handshake(cl.get(), s.get(), "backend.test");
    const std::string label = std::string(c.clientCustom) + " | " + c.serverCustom;
    // Both sides have to finish, since one may complete while the other fails.
    EXPECT_EQ(h.clientOk && h.serverOk, c.ok)
        << label << ": " << h.clientError << " / " << h.serverError;
    if (c.version != 0) {
      EXPECT_EQ(h.version, c.version) << label;
    }
    if (c.cipher != 0) {
      EXPECT_EQ(h.cipher, c.cipher) << label;
    }
    if (c.alpn != nullptr) {
      EXPECT_EQ(h.alpn, c.alpn) << label;
    }
    // The alert tells a missing common protocol from the other ways in which a handshake can fail.
    if (c.clientAlert != -1) {
      EXPECT_EQ(h.clientAlert, c.clientAlert) << label;
    }
  }
}

TEST(Handshake, CurvePreferencesPickTheGroup) {
  // The first group listed is the one expected. In the last row x25519 appears twice, and the
  // repetition must neither make the setting invalid nor change the result.
  const std::pair<const char*, int> cases[] = {
      {"curvePreferences: p384", NID_secp384r1},
      {"curvePreferences: p521, p256", NID_secp521r1},
      {"curvePreferences: x25519, x25519, p256", NID_X25519},
  };
  for (const auto& [custom, nid] : cases) {
    auto sp = plainServer();
    auto cp = trustingClient();
    cp.settings = parse(custom);
    auto s = server(std::move(sp));
    auto cl = client(std::move(cp));
    // The connections are made here, not from the contexts inside handshake, because the
    // negotiated group is read from the client's SSL object afterwards.
    auto c = newClientSsl(cl.get(), "backend.test");
    auto sv = newServerSsl(s.get());
    ASSERT_TRUE(c && sv);
    auto h = handshake(c->get(), sv->get());
    ASSERT_TRUE(h.clientOk && h.serverOk) << custom << h.clientError << h.serverError;
    EXPECT_EQ(SSL_get_negotiated_group(c->get()), nid) << custom;
  }
  // Server preferences decide among groups both offer in TLS 1.2 as well.
  auto sp = plainServer();
  // Here the server holds the setting and the client has none. As p521 is the only group the
  // server allows and TLS 1.3 is ruled out, the result shows that the list also governs the TLS
  // 1.2 key exchange.
  sp.settings = parse("curvePreferences: p521; maxVersion: tls1.2");
  auto s = server(std::move(sp));
  auto cl = client(trustingClient());
  auto c = newClientSsl(cl.get(), "backend.test");
  auto sv = newServerSsl(s.get());
  auto h = handshake(c->get(), sv->get());
  ASSERT_TRUE(h.clientOk && h.serverOk);
  EXPECT_EQ(SSL_get_negotiated_group(c->get()), NID_secp521r1);
}

}  // namespace
}  // namespace kavrik::tls

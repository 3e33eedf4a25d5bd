#include <gtest/gtest.h>

#include "tls/context.h"
#include "tls/pem.h"
#include "tls_fixture.h"

namespace kavrik::tls {
namespace {

using namespace kavrik::tls::testing;

SslCtxPtr server(ServerParams p) {
  auto ctx = MakeServerContext(std::move(p));
  EXPECT_TRUE(ctx.ok()) << (ctx ? "" : ctx.error().text);
  return ctx ? std::move(*ctx) : nullptr;
}

SslCtxPtr client(ClientParams p) {
  auto ctx = MakeClientContext(std::move(p));
  EXPECT_TRUE(ctx.ok()) << (ctx ? "" : ctx.error().text);
  return ctx ? std::move(*ctx) : nullptr;
}

ServerParams plainServer() {
  ServerParams p;
  p.certs.push_back(pki().serverPair());
  return p;
}

ClientParams trustingClient() {
  ClientParams p;
  p.rootCAs = certs({&pki().ca});
  return p;
}

Settings parse(const char* custom) {
  Settings s;
  EXPECT_EQ(applyCustom(custom, s), std::nullopt) << custom;
  return s;
}

TEST(OpenSslCipherName, EveryOfferedSuiteHasItsCodePoint) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_method()));
  for (const auto& suite : CipherTable()) {
    std::string_view name = OpenSslCipherName(suite.code);
    const bool legacy = suite.name.find("rc4") != std::string_view::npos ||
                        suite.name.find("3des") != std::string_view::npos;
    ASSERT_EQ(name.empty(), legacy) << suite.name;
    if (legacy) {
      continue;
    }
    ASSERT_EQ(SSL_CTX_set_cipher_list(ctx.get(), std::string(name).c_str()), 1) << name;
    bool found = false;
    STACK_OF(SSL_CIPHER)* list = SSL_CTX_get_ciphers(ctx.get());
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
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  ASSERT_EQ(
      ApplySettings(ctx.get(),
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
    if ((SSL_CIPHER_get_protocol_id(c) >> 8) != 0x13) {
      tls12.push_back(SSL_CIPHER_get_protocol_id(c));
    }
  }
  EXPECT_EQ(tls12, (std::vector<unsigned>{0xC030, 0x002F}));

  SslCtxPtr srv(SSL_CTX_new(TLS_server_method()));
  ASSERT_EQ(ApplySettings(srv.get(), parse("sessionTicketsDisabled: true"), true), std::nullopt);
  EXPECT_EQ(SSL_CTX_get_num_tickets(srv.get()), 0u);
}

TEST(ApplySettings, NoOfferableSuiteLeavesOnlyTls13) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  ASSERT_EQ(
      ApplySettings(ctx.get(), parse("cipherSuites: rsa-rc4_128_sha, ecdhe_rsa-3des_ede_cbc_sha"),
                    false),
      std::nullopt);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx.get()), TLS1_3_VERSION);
}

TEST(ApplySettings, ClientAlpnNamesMustBeEncodable) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  auto err = ApplySettings(ctx.get(), parse("nextProtos: h2,"), false);
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->text.find("application protocol"), std::string::npos);
  // The server only compares names, so an empty one is harmless there.
  EXPECT_TRUE(MakeServerContext([] {
                auto p = plainServer();
                p.settings = parse("nextProtos: h2,");
                return p;
              }())
                  .ok());
}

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
    auto sp = plainServer();
    sp.settings = parse(c.serverCustom);
    auto cp = trustingClient();
    cp.settings = parse(c.clientCustom);
    auto s = server(std::move(sp));
    auto cl = client(std::move(cp));
    ASSERT_TRUE(s && cl);
    auto h = handshake(cl.get(), s.get(), "backend.test");
    const std::string label = std::string(c.clientCustom) + " | " + c.serverCustom;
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
    if (c.clientAlert != -1) {
      EXPECT_EQ(h.clientAlert, c.clientAlert) << label;
    }
  }
}

TEST(Handshake, CurvePreferencesPickTheGroup) {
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
    auto c = NewClientSsl(cl.get(), "backend.test");
    auto sv = NewServerSsl(s.get());
    ASSERT_TRUE(c && sv);
    auto h = handshake(c->get(), sv->get());
    ASSERT_TRUE(h.clientOk && h.serverOk) << custom << h.clientError << h.serverError;
    EXPECT_EQ(SSL_get_negotiated_group(c->get()), nid) << custom;
  }
  // Server preferences decide among groups both offer in TLS 1.2 as well.
  auto sp = plainServer();
  sp.settings = parse("curvePreferences: p521; maxVersion: tls1.2");
  auto s = server(std::move(sp));
  auto cl = client(trustingClient());
  auto c = NewClientSsl(cl.get(), "backend.test");
  auto sv = NewServerSsl(s.get());
  auto h = handshake(c->get(), sv->get());
  ASSERT_TRUE(h.clientOk && h.serverOk);
  EXPECT_EQ(SSL_get_negotiated_group(c->get()), NID_secp521r1);
}

TEST(ParseClientAuth, LowerCasedButNotTrimmed) {
  const std::pair<const char*, ClientAuth> rows[] = {
      {"request", ClientAuth::Request},
      {"Any", ClientAuth::RequireAny},
      {"OPTIONAL", ClientAuth::VerifyIfGiven},
      {"required", ClientAuth::RequireAndVerify},
      {"REQU\xc4\xb0RED", ClientAuth::RequireAndVerify},  // capital I with dot lowers to i
      {" required", ClientAuth::None},
      {"required ", ClientAuth::None},
      {"require", ClientAuth::None},
      {"no", ClientAuth::None},
      {"", ClientAuth::None},
  };
  for (const auto& [value, want] : rows) {
    EXPECT_EQ(ParseClientAuth(value), want) << '"' << value << '"';
  }
}

// Client certificates against each policy of the listener.
TEST(Handshake, ClientAuthPolicies) {
  enum Sent { NoCert, Valid, Unknown };
  struct Row {
    const char* policy;
    bool pinned;  // client-verify "cert" with the client's issuer pinned
    bool ok[3];   // accepted with no certificate, a valid one, an unknown one
  };
  const Row rows[] = {
      {"no", false, {true, true, true}},
      {"", false, {true, true, true}},
      {"bogus", false, {true, true, true}},
      {"request", false, {true, true, true}},
      {"REQUEST", false, {true, true, true}},
      {"any", false, {false, true, true}},
      {"optional", false, {true, true, false}},
      {"required", false, {false, true, false}},
      // A pinned listener always wants a certificate that chains to a pin, whatever else it says;
      // with verification the chain must also verify against the CA pool.
      {"no", true, {false, true, false}},
      {"request", true, {false, true, false}},
      {"any", true, {false, true, false}},
      {"optional", true, {false, true, false}},
      {"required", true, {false, true, false}},
  };
  const auto& k = pki();
  for (const auto& row : rows) {
    for (Sent sent : {NoCert, Valid, Unknown}) {
      auto sp = plainServer();
      sp.clientAuth = ParseClientAuth(row.policy);
      sp.clientCAs = certs({&k.ca});
      if (row.pinned) {
        sp.pins = certs({&k.inter});
      }
      auto cp = trustingClient();
      if (sent == Valid) {
        cp.certs.push_back(k.clientPair());
      } else if (sent == Unknown) {
        cp.certs.push_back(certKey(k.rogue, k.rogueKey));
      }
      auto s = server(std::move(sp));
      auto cl = client(std::move(cp));
      auto h = handshake(cl.get(), s.get(), "backend.test");
      EXPECT_EQ(h.clientOk && h.serverOk, row.ok[sent])
          << row.policy << (row.pinned ? " pinned" : "") << " sent=" << sent << ": "
          << h.serverError;
      if (!row.ok[sent]) {
        EXPECT_FALSE(h.clientOk) << "the client must learn of the refusal";
      }
    }
  }
}

// Every certificate of a pool is a trust anchor, whether or not it is a self-signed root: a
// pool of the issuing intermediate, or of the peer's own certificate, verifies that peer.
TEST(Handshake, PoolCertificatesAreAnchors) {
  const auto& k = pki();
  enum Pool { Root, Intermediate, PeerLeaf, Outsider };
  const std::pair<Pool, bool> rows[] = {
      {Root, true}, {Intermediate, true}, {PeerLeaf, true}, {Outsider, false}};
  for (const auto& row : rows) {
    const Pool pool = row.first;
    const bool ok = row.second;
    auto anchors = [&](const X509Ptr& leaf) {
      const X509Ptr* pick[] = {&k.ca, &k.inter, &leaf, &k.rogue};
      return certs({pick[pool]});
    };
    // The backend's chain against the root CA pool.
    auto cp = ClientParams{};
    cp.rootCAs = anchors(k.server);
    auto cl = client(std::move(cp));
    auto s = server(plainServer());
    auto h = handshake(cl.get(), s.get(), "backend.test");
    EXPECT_EQ(h.clientOk, ok) << "backend, pool " << pool << ": " << h.clientError;

    // A client's chain against the client CA pool.
    auto sp = plainServer();
    sp.clientAuth = ClientAuth::RequireAndVerify;
    sp.clientCAs = anchors(k.client);
    cp = trustingClient();
    cp.certs.push_back(k.clientPair());
    s = server(std::move(sp));
    cl = client(std::move(cp));
    h = handshake(cl.get(), s.get(), "backend.test");
    EXPECT_EQ(h.clientOk && h.serverOk, ok) << "client, pool " << pool << ": " << h.serverError;
  }
}

TEST(Handshake, ClientCaPoolDefaultsToTrustRoots) {
  // Without a pool, a certificate from a private CA does not verify.
  auto sp = plainServer();
  sp.clientAuth = ClientAuth::RequireAndVerify;
  auto cp = trustingClient();
  cp.certs.push_back(pki().clientPair());
  auto s = server(std::move(sp));
  auto cl = client(std::move(cp));
  EXPECT_FALSE(handshake(cl.get(), s.get(), "backend.test").serverOk);

  // An empty pool verifies nothing either.
  sp = plainServer();
  sp.clientAuth = ClientAuth::VerifyIfGiven;
  sp.clientCAs = std::vector<X509Ptr>{};
  cp = trustingClient();
  cp.certs.push_back(pki().clientPair());
  s = server(std::move(sp));
  cl = client(std::move(cp));
  EXPECT_FALSE(handshake(cl.get(), s.get(), "backend.test").serverOk);
}

TEST(PinCheck, AcceptsOnlyChainsToAPin) {
  const auto& k = pki();
  struct Row {
    const char* what;
    const X509Ptr* leaf;
    std::vector<const X509Ptr*> presented;  // after the leaf
    std::vector<const X509Ptr*> pins;
    bool ok;
  };
  const Row rows[] = {
      {"pinned leaf", &k.client, {}, {&k.client}, true},
      {"pinned leaf, self-signed", &k.rogue, {}, {&k.rogue}, true},
      {"pinned issuer", &k.client, {&k.inter}, {&k.inter}, true},
      {"pinned root through the intermediate", &k.client, {&k.inter}, {&k.ca}, true},
      {"pinned root, intermediate not sent", &k.client, {}, {&k.ca}, false},
      {"appended pinned CA", &k.rogue, {&k.ca}, {&k.ca}, false},
      {"appended pinned intermediate", &k.rogue, {&k.inter, &k.ca}, {&k.inter}, false},
      {"other pins only", &k.client, {&k.inter}, {&k.rogue, &k.clientDirect}, false},
      {"expired but pinned", &k.expired, {}, {&k.expired}, true},
      {"expired, issuer pinned", &k.expired, {}, {&k.ca}, true},
      {"no pins", &k.client, {&k.inter}, {}, false},
  };
  for (const auto& row : rows) {
    std::vector<X509Ptr> pins;
    for (const auto* p : row.pins) {
      pins.push_back(copy(*p));
    }
    auto store = MakeStore(pins);
    ASSERT_TRUE(store.ok());
    X509StackViewPtr presented(sk_X509_new_null());
    sk_X509_push(presented.get(), row.leaf->get());
    for (const auto* c : row.presented) {
      sk_X509_push(presented.get(), c->get());
    }
    EXPECT_EQ(PinAccepts(store->get(), row.leaf->get(), presented.get()), row.ok) << row.what;
  }
  auto store = MakeStore(certs({&k.ca}));
  EXPECT_FALSE(PinAccepts(store->get(), nullptr, nullptr)) << "no certificate";
}

TEST(PinCheck, BackendRefusalText) {
  const auto& k = pki();
  auto cp = trustingClient();
  cp.pins = certs({&k.rogue});
  auto s = server(plainServer());
  auto cl = client(std::move(cp));
  auto h = handshake(cl.get(), s.get(), "backend.test");
  EXPECT_FALSE(h.clientOk);
  EXPECT_EQ(h.clientError, "Failed to verify server certificate");

  cp = trustingClient();
  cp.pins = certs({&k.inter});
  cl = client(std::move(cp));
  EXPECT_TRUE(handshake(cl.get(), s.get(), "backend.test").clientOk);

  // The pin comes on top of the chain and name checks, not instead of them.
  cp = trustingClient();
  cp.pins = certs({&k.inter});
  cl = client(std::move(cp));
  h = handshake(cl.get(), s.get(), "other.test");
  EXPECT_FALSE(h.clientOk);
  EXPECT_EQ(h.clientError, "certificate verify failed: hostname mismatch");
}

TEST(ServerName, VerificationAndSni) {
  const auto& k = pki();
  struct Row {
    const char* name;
    bool skip;
    bool ok;
    const char* sni;  // what the server saw, "" for none
  };
  const Row rows[] = {
      {"backend.test", false, true, "backend.test"},
      {"BACKEND.test", false, true, "BACKEND.test"},
      {"x.wild.test", false, true, "x.wild.test"},
      {"x.y.wild.test", false, false, nullptr},
      {"wild.test", false, false, nullptr},
      {"other.test", false, false, nullptr},
      {"127.0.0.1", false, true, ""},
      {"::1", false, true, ""},
      {"127.0.0.2", false, false, nullptr},
      {"other.test", true, true, "other.test"},
      {"10.0.0.1", true, true, ""},
      {"", true, true, ""},
  };
  for (const auto& row : rows) {
    auto cp = trustingClient();
    cp.skipVerify = row.skip;
    auto s = server(plainServer());
    auto cl = client(std::move(cp));
    auto c = NewClientSsl(cl.get(), row.name);
    auto sv = NewServerSsl(s.get());
    ASSERT_TRUE(c && sv) << row.name;
    auto h = handshake(c->get(), sv->get());
    EXPECT_EQ(h.clientOk, row.ok) << row.name << ": " << h.clientError;
    if (row.sni != nullptr) {
      const char* seen = SSL_get_servername(sv->get(), TLSEXT_NAMETYPE_host_name);
      EXPECT_EQ(std::string(seen ? seen : ""), row.sni) << row.name;
    }
  }
  // Verification with no name to check is refused outright, never done without the name.
  auto cl = client(trustingClient());
  auto none = NewClientSsl(cl.get(), "");
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().text.find("server name"), std::string::npos);

  // Without a root pool the default trust roots apply, which do not know the private CA.
  ClientParams defaults;
  auto dc = client(std::move(defaults));
  auto s = server(plainServer());
  auto h = handshake(dc.get(), s.get(), "backend.test");
  EXPECT_FALSE(h.clientOk);
  EXPECT_EQ(h.clientError, "certificate verify failed: unable to get local issuer certificate");
  (void)k;
}

TEST(ServerCertSelection, ByNameThenKeyElseFirst) {
  const auto& k = pki();
  X509Ptr a = makeCert(CertSpec("a.test", 20), k.leafKey, k.ca.get(), k.caKey);
  X509Ptr b =
      makeCert(CertSpec("b", 21).names({"*.b.test", "b.test"}), k.leafKey, k.ca.get(), k.caKey);
  X509Ptr rsaB = makeCert(CertSpec("rsa-b", 22).names({"*.b.test"}), k.rsaKey, k.ca.get(), k.caKey);
  struct Row {
    const char* sni;
    const char* sigalgs;  // client's signature schemes, nullptr: the library's
    const char* want;     // CN of the certificate chosen
  };
  const Row rows[] = {
      {"a.test", nullptr, "a.test"},                       // common name, no alternative names
      {"x.b.test", nullptr, "b"},                          // leading wildcard
      {"B.TEST", nullptr, "b"},                            // any case
      {"b.test.", nullptr, "b"},                           // a trailing dot
      {"x.y.b.test", nullptr, "a.test"},                   // the wildcard covers one label only
      {"nobody.test", nullptr, "a.test"},                  // no match: the first
      {"", nullptr, "a.test"},                             // no name: the first that suits
      {"x.b.test", "RSA-PSS+SHA256:RSA+SHA256", "rsa-b"},  // the key must suit the client
  };
  for (const auto& row : rows) {
    ServerParams sp;
    sp.certs.push_back(certKey(a, k.leafKey));
    sp.certs.push_back(certKey(b, k.leafKey));
    sp.certs.push_back(certKey(rsaB, k.rsaKey));
    ClientParams cp;
    cp.skipVerify = true;
    auto s = server(std::move(sp));
    auto cl = client(std::move(cp));
    auto c = NewClientSsl(cl.get(), row.sni);
    auto sv = NewServerSsl(s.get());
    ASSERT_TRUE(c && sv);
    if (row.sigalgs != nullptr) {
      ASSERT_EQ(SSL_set1_sigalgs_list(c->get(), row.sigalgs), 1);
    }
    auto h = handshake(c->get(), sv->get());
    ASSERT_TRUE(h.clientOk && h.serverOk) << row.sni << h.clientError << h.serverError;
    EXPECT_EQ(h.serverCertCn, row.want) << row.sni;
  }
}

TEST(ServerCertSelection, KeyTypesFromOneListener) {
  const auto& k = pki();
  const std::pair<const char*, const char*> rows[] = {
      {"ECDSA+SHA256", "server"},
      {"RSA-PSS+SHA256", "rsa"},
      {"ed25519", "ed"},
  };
  for (const auto& [sigalgs, want] : rows) {
    ServerParams sp;
    sp.certs.push_back(k.serverPair());
    sp.certs.push_back(certKey(k.rsaOnly, k.rsaKey));
    sp.certs.push_back(certKey(k.edOnly, k.edKey));
    auto s = server(std::move(sp));
    auto cl = client(trustingClient());
    auto c = NewClientSsl(cl.get(), "backend.test");
    auto sv = NewServerSsl(s.get());
    ASSERT_EQ(SSL_set1_sigalgs_list(c->get(), sigalgs), 1);
    auto h = handshake(c->get(), sv->get());
    ASSERT_TRUE(h.clientOk && h.serverOk) << sigalgs << h.clientError << h.serverError;
    EXPECT_EQ(h.serverCertCn, want) << sigalgs;
  }
}

// One self-signed certificate per kind of key, all for backend.test (and one for another name),
// each with its kind as common name.
struct KeyedCerts {
  struct Entry {
    std::string cn;
    EVP_PKEY* key;
    X509Ptr cert;
  };
  std::vector<Entry> entries;

  KeyedCerts() {
    add("ec", sharedKey(KeyKind::Ec, 2), "backend.test");
    add("ec384", sharedKey(KeyKind::EcP384, 0), "backend.test");
    add("rsa", sharedKey(KeyKind::Rsa, 0), "backend.test");
    add("ed", sharedKey(KeyKind::Ed25519, 0), "backend.test");
    add("ec-other", sharedKey(KeyKind::Ec, 2), "other.test");
  }
  void add(const char* cn, EVP_PKEY* key, const char* name) {
    const long serial = 50 + static_cast<long>(entries.size());
    entries.push_back({cn, key, makeCert(CertSpec(cn, serial).names({name}), key)});
  }
  // The certificates named in order, "ec384,rsa" for instance.
  std::vector<CertKey> list(const std::string& order) const {
    std::vector<CertKey> out;
    size_t from = 0;
    while (from <= order.size()) {
      size_t to = order.find(',', from);
      to = to == std::string::npos ? order.size() : to;
      const std::string cn = order.substr(from, to - from);
      for (const auto& e : entries) {
        if (e.cn == cn) {
          out.push_back(certKey(e.cert, e.key));
        }
      }
      from = to + 1;
    }
    return out;
  }
};

const KeyedCerts& keyedCerts() {
  static const KeyedCerts k;
  return k;
}

std::string commonName(const X509* cert) {
  if (cert == nullptr) {
    return "(none)";
  }
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  return cn;
}

// What a client offers decides which certificate of a listener it gets: at TLS 1.2 and below its
// cipher suites and groups as well as its signature schemes, under TLS 1.3 the schemes alone.
TEST(ServerCertSelection, SuitsTheClientsOffer) {
  struct Row {
    const char* certs;     // the listener's certificates, in order
    int maxVersion;        // the client's highest version
    const char* ciphers;   // the client's TLS 1.2 suites, nullptr: the library's
    const char* sigalgs;   // the client's signature schemes, nullptr: the library's
    const char* groups;    // the client's groups, nullptr: the library's
    const char* listener;  // the listener's custom settings
    const char* sni;
    const char* want;  // the certificate presented
    bool ok;
  };
  const int v12 = TLS1_2_VERSION;
  const int v13 = TLS1_3_VERSION;
  const char* const ecdheRsa = "ECDHE-RSA-AES128-GCM-SHA256";
  const char* const ecdheEcdsa = "ECDHE-ECDSA-AES128-GCM-SHA256";
  const char* const name = "backend.test";
  const Row rows[] = {
      {"ec,rsa", v12, ecdheRsa, nullptr, nullptr, "", name, "rsa", true},
      {"rsa,ec", v12, ecdheRsa, nullptr, nullptr, "", name, "rsa", true},
      {"rsa,ec", v12, ecdheEcdsa, nullptr, nullptr, "", name, "ec", true},
      {"ec,rsa", v12, ecdheEcdsa, nullptr, nullptr, "", name, "ec", true},
      {"ed,rsa", v12, ecdheRsa, nullptr, nullptr, "", name, "rsa", true},
      {"rsa,ed", v12, ecdheRsa, nullptr, nullptr, "", name, "rsa", true},
      {"ed,rsa", v13, nullptr, "RSA-PSS+SHA256", nullptr, "", name, "rsa", true},
      {"ec,rsa", v12, "AES128-GCM-SHA256", nullptr, nullptr, "", name, "rsa", true},
      // DHE suites need DH parameters, which a listener does not have.
      {"rsa,ec", v12, "DHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256", nullptr, nullptr,
       "", name, "ec", true},
      // Only suites the listener enables count.
      {"ec,rsa", v12, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256", nullptr, nullptr,
       "cipherSuites: ecdhe_rsa-aes_128_gcm_sha256", name, "rsa", true},
      // Below TLS 1.3 an ECDSA key's curve must be one of the client's groups...
      {"ec384,ec", v12, ecdheEcdsa, nullptr, "P-256", "", name, "ec", true},
      {"ec,ec384", v12, ecdheEcdsa, nullptr, "P-384:P-256", "", name, "ec", true},
      {"ec384,ec", v12, ecdheEcdsa, nullptr, "P-384:P-256", "", name, "ec384", true},
      // ...while TLS 1.3 binds each ECDSA scheme to one curve...
      {"ec384,ec", v13, nullptr, "ECDSA+SHA256:RSA-PSS+SHA256", nullptr, "", name, "ec", true},
      {"ec,ec384", v13, nullptr, "ECDSA+SHA256:RSA-PSS+SHA256", nullptr, "", name, "ec", true},
      {"ec384,rsa", v13, nullptr, "ECDSA+SHA256:RSA-PSS+SHA256", nullptr, "", name, "rsa", true},
      {"rsa,ec384", v13, nullptr, "ECDSA+SHA256:RSA-PSS+SHA256", nullptr, "", name, "rsa", true},
      // ...and signs with RSA only by PSS, where TLS 1.2 takes PKCS #1 too.
      {"rsa,ec", v13, nullptr, "RSA+SHA256:ECDSA+SHA256", nullptr, "", name, "ec", true},
      {"ec,rsa", v12, nullptr, "RSA+SHA256", nullptr, "", name, "rsa", true},
      {"ed,ec", v12, ecdheEcdsa, "ECDSA+SHA256", nullptr, "", name, "ec", true},
      // Nothing suits: the first certificate for the name, else the first of all.
      {"ec-other,ec,ed", v12, ecdheRsa, nullptr, nullptr, "", name, "ec", false},
      {"ec-other,rsa", v12, ecdheRsa, nullptr, nullptr, "", "nobody.test", "ec-other", false},
  };
  for (const auto& row : rows) {
    const std::string label = std::string(row.certs) + " | " + (row.ciphers ? row.ciphers : "") +
                              " | " + (row.sigalgs ? row.sigalgs : "") + " | " +
                              (row.groups ? row.groups : "") + " | " + row.listener;
    ServerParams sp;
    sp.certs = keyedCerts().list(row.certs);
    sp.settings = parse(row.listener);
    ClientParams cp;
    cp.skipVerify = true;
    auto s = server(std::move(sp));
    auto cl = client(std::move(cp));
    auto c = NewClientSsl(cl.get(), row.sni);
    auto sv = NewServerSsl(s.get());
    ASSERT_TRUE(c && sv);
    ASSERT_EQ(SSL_set_max_proto_version(c->get(), row.maxVersion), 1);
    if (row.ciphers != nullptr) {
      ASSERT_EQ(SSL_set_cipher_list(c->get(), row.ciphers), 1) << label;
    }
    if (row.sigalgs != nullptr) {
      ASSERT_EQ(SSL_set1_sigalgs_list(c->get(), row.sigalgs), 1) << label;
    }
    if (row.groups != nullptr) {
      ASSERT_EQ(SSL_set1_groups_list(c->get(), row.groups), 1) << label;
    }
    auto h = handshake(c->get(), sv->get());
    EXPECT_EQ(commonName(SSL_get_certificate(sv->get())), row.want) << label;
    EXPECT_EQ(h.clientOk && h.serverOk, row.ok)
        << label << ": " << h.clientError << " / " << h.serverError;
    if (row.ok) {
      EXPECT_EQ(h.serverCertCn, row.want) << label;
      EXPECT_EQ(h.version, row.maxVersion) << label;
    }
  }
}

// A backend that asks for a client certificate gets the first one that suits its request.
TEST(ClientCertSelection, SuitsTheServersRequest) {
  struct Row {
    const char* certs;                 // the client's certificates, in order
    int maxVersion;                    // the server's highest version
    const char* sigalgs;               // signature schemes of the request, nullptr: the library's
    std::vector<unsigned char> types;  // certificate types of the request, empty: the library's
    const char* want;                  // the certificate sent
  };
  const int v12 = TLS1_2_VERSION;
  const int v13 = TLS1_3_VERSION;
  const Row rows[] = {
      {"rsa,ec", v13, "ECDSA+SHA256", {}, "ec"},
      {"ec,rsa", v13, "RSA-PSS+SHA256", {}, "rsa"},
      {"rsa,ec", v13, "RSA+SHA256:ECDSA+SHA256", {}, "ec"},
      {"ec384,ec", v13, "ECDSA+SHA256", {}, "ec"},
      {"ec,ec384", v13, "ECDSA+SHA384", {}, "ec384"},
      {"rsa,ec", v12, nullptr, {TLS_CT_ECDSA_SIGN}, "ec"},
      {"ec,rsa", v12, nullptr, {TLS_CT_RSA_SIGN}, "rsa"},
      {"ed,rsa", v12, "ed25519:RSA+SHA256", {TLS_CT_RSA_SIGN}, "rsa"},
      {"ec,rsa", v12, "RSA+SHA256", {}, "rsa"},
  };
  for (const auto& row : rows) {
    const std::string label = std::string(row.certs) + " | " + (row.sigalgs ? row.sigalgs : "");
    auto sp = plainServer();
    sp.clientAuth = ClientAuth::RequireAny;
    ClientParams cp;
    cp.skipVerify = true;
    cp.certs = keyedCerts().list(row.certs);
    auto s = server(std::move(sp));
    auto cl = client(std::move(cp));
    auto c = NewClientSsl(cl.get(), "backend.test");
    auto sv = NewServerSsl(s.get());
    ASSERT_TRUE(c && sv);
    ASSERT_EQ(SSL_set_max_proto_version(sv->get(), row.maxVersion), 1);
    if (row.sigalgs != nullptr) {
      ASSERT_EQ(SSL_set1_client_sigalgs_list(sv->get(), row.sigalgs), 1) << label;
    }
    if (!row.types.empty()) {
      ASSERT_EQ(SSL_set1_client_certificate_types(sv->get(), row.types.data(),
                                                  static_cast<int>(row.types.size())),
                1)
          << label;
    }
    auto h = handshake(c->get(), sv->get());
    ASSERT_TRUE(h.clientOk && h.serverOk)
        << label << ": " << h.clientError << " / " << h.serverError;
    X509Ptr sent(SSL_get1_peer_certificate(sv->get()));
    EXPECT_EQ(commonName(sent.get()), row.want) << label;
  }
}

TEST(ClientContext, OffersACertificateAndNeverResumes) {
  const auto& k = pki();
  auto sp = plainServer();
  sp.clientAuth = ClientAuth::RequireAndVerify;
  sp.clientCAs = certs({&k.ca});
  auto s = server(std::move(sp));
  auto cp = trustingClient();
  cp.certs.push_back(certKey(k.rsaOnly, k.rsaKey));  // not for client use by its key? any key works
  cp.certs.push_back(k.clientPair());
  auto cl = client(std::move(cp));
  for (int i = 0; i < 2; ++i) {
    auto c = NewClientSsl(cl.get(), "backend.test");
    auto sv = NewServerSsl(s.get());
    auto h = handshake(c->get(), sv->get());
    ASSERT_TRUE(h.clientOk && h.serverOk) << h.clientError << h.serverError;
    EXPECT_TRUE(h.clientSentCert);
    EXPECT_EQ(SSL_session_reused(c->get()), 0);
  }
}

// A session is bound to the listener that made it: offered to another listener, even one
// built from the same record, it gets a full handshake (with that listener's own checks).
TEST(ServerContext, SessionsResumeOnlyOnTheirOwnListener) {
  const std::pair<const char*, bool> rows[] = {
      // listener custom settings, whether its own sessions resume at all
      {"", true},
      {"maxVersion: tls1.2", true},
      {"maxVersion: tls1.2; sessionTicketsDisabled: true", true},  // by session id
      {"sessionTicketsDisabled: true", false},
  };
  for (const auto& row : rows) {
    const char* const custom = row.first;
    const bool resumes = row.second;
    auto params = [&] {
      auto sp = plainServer();
      sp.settings = parse(custom);
      return sp;
    };
    auto a = server(params());
    auto b = server(params());
    auto cl = client(trustingClient());

    for (SSL_CTX* listener : {b.get(), a.get()}) {
      // A fresh session from the first listener for every try: a TLS 1.3 ticket is used once.
      auto first = NewClientSsl(cl.get(), "backend.test");
      auto sa = NewServerSsl(a.get());
      ASSERT_TRUE(handshake(first->get(), sa->get()).clientOk) << custom;
      char buf[1];
      ERR_clear_error();
      (void)SSL_read(first->get(), buf, sizeof buf);  // takes in TLS 1.3 tickets
      ERR_clear_error();
      OsslPtr<SSL_SESSION, SSL_SESSION_free> session(SSL_get1_session(first->get()));
      ASSERT_TRUE(session) << custom;

      auto c = NewClientSsl(cl.get(), "backend.test");
      ASSERT_EQ(SSL_set_session(c->get(), session.get()), 1);
      auto sv = NewServerSsl(listener);
      auto h = handshake(c->get(), sv->get());
      ASSERT_TRUE(h.clientOk && h.serverOk) << custom << h.clientError << h.serverError;
      const bool own = listener == a.get();
      EXPECT_EQ(SSL_session_reused(sv->get()) == 1, own && resumes)
          << '"' << custom << "\" on " << (own ? "its own listener" : "another listener");
    }
  }
}

// Neither side starts a renegotiation, and the listener refuses one that a client starts.
TEST(ServerContext, RenegotiationRefused) {
  auto s = server([] {
    auto sp = plainServer();
    sp.settings = parse("maxVersion: tls1.2");
    return sp;
  }());
  auto ours = client(trustingClient());
  auto c = NewClientSsl(ours.get(), "backend.test");
  auto sv = NewServerSsl(s.get());
  ASSERT_TRUE(handshake(c->get(), sv->get()).clientOk);
  EXPECT_EQ(SSL_renegotiate(c->get()), 0);
  EXPECT_EQ(SSL_renegotiate(sv->get()), 0);
  ERR_clear_error();

  SslCtxPtr plain(SSL_CTX_new(TLS_client_method()));
  SslPtr peer(SSL_new(plain.get()));
  sv = NewServerSsl(s.get());
  ASSERT_TRUE(handshake(peer.get(), sv->get()).clientOk);
  ASSERT_EQ(SSL_renegotiate(peer.get()), 1);
  bool renegotiated = false;
  char buf[1];
  for (int round = 0; round < 20 && !renegotiated; ++round) {
    renegotiated = SSL_do_handshake(peer.get()) == 1;
    (void)SSL_read(sv->get(), buf, sizeof buf);
  }
  ERR_clear_error();
  EXPECT_FALSE(renegotiated);
}

TEST(Pem, PoolAndPinnedBlocks) {
  const auto& k = pki();
  const std::string a = pem(k.ca);
  const std::string b = pem(k.inter);
  std::string renamed = b;
  renamed.replace(renamed.find("BEGIN CERTIFICATE"), 17, "BEGIN TRUSTED THING");
  renamed.replace(renamed.find("END CERTIFICATE"), 15, "END TRUSTED THING");
  std::string headered = a;
  headered.insert(headered.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\n\n");
  const std::string broken = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
  const std::string text = "junk before\n" + a + "between\n" + broken + renamed + headered +
                           "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" + b +
                           "trailing";
  auto pool = PoolCertificates(text);
  ASSERT_EQ(pool.size(), 2u);
  EXPECT_EQ(X509_cmp(pool[0].get(), k.ca.get()), 0);
  EXPECT_EQ(X509_cmp(pool[1].get(), k.inter.get()), 0);
  auto pinned = PinnedCertificates(text);
  ASSERT_EQ(pinned.size(), 4u);  // the renamed and the headered blocks count here
  EXPECT_TRUE(PoolCertificates("").empty());
  EXPECT_TRUE(PoolCertificates("no blocks at all").empty());
  EXPECT_TRUE(PoolCertificates("-----BEGIN CERTIFICATE-----\nAAAA").empty());
}

}  // namespace
}  // namespace kavrik::tls

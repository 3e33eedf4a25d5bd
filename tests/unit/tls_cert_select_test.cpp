#include <gtest/gtest.h>

#include "tls/cert_select.h"
#include "tls/context.h"
#include "tls_fixture.h"

namespace kavrik::tls {
namespace {

using namespace kavrik::tls::testing;

TEST(ServerCertSelection, ByNameThenKeyElseFirst) {
  const auto& k = pki();
  pki::X509Ptr a = makeCert(CertSpec("a.test", 20), k.leafKey, k.ca.get(), k.caKey);
  pki::X509Ptr b =
      makeCert(CertSpec("b", 21).names({"*.b.test", "b.test"}), k.leafKey, k.ca.get(), k.caKey);
  pki::X509Ptr rsaB =
      makeCert(CertSpec("rsa-b", 22).names({"*.b.test"}), k.rsaKey, k.ca.get(), k.caKey);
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
    auto c = newClientSsl(cl.get(), row.sni);
    auto sv = newServerSsl(s.get());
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
    auto c = newClientSsl(cl.get(), "backend.test");
    auto sv = newServerSsl(s.get());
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
    pki::X509Ptr cert;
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
  std::vector<pki::TlsCertificate> list(const std::string& order) const {
    std::vector<pki::TlsCertificate> out;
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
    auto c = newClientSsl(cl.get(), row.sni);
    auto sv = newServerSsl(s.get());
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
    auto c = newClientSsl(cl.get(), "backend.test");
    auto sv = newServerSsl(s.get());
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
    pki::X509Ptr sent(SSL_get1_peer_certificate(sv->get()));
    EXPECT_EQ(commonName(sent.get()), row.want) << label;
  }
}

}  // namespace
}  // namespace kavrik::tls

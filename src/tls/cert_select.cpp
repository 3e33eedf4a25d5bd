#include "tls/cert_select.h"

#include <openssl/objects.h>
#include <openssl/tls1.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string>
#include <string_view>

#include "tls/context_state.h"

namespace kavrik::tls {

namespace {

enum class KeyAlg { Rsa, RsaPss, Ecdsa, Ed25519, Ed448, Other };

KeyAlg algOf(EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      return KeyAlg::Rsa;
    case EVP_PKEY_RSA_PSS:
      return KeyAlg::RsaPss;
    case EVP_PKEY_EC:
      return KeyAlg::Ecdsa;
    case EVP_PKEY_ED25519:
      return KeyAlg::Ed25519;
    case EVP_PKEY_ED448:
      return KeyAlg::Ed448;
    default:
      return KeyAlg::Other;
  }
}

// The curve of an EC key, as the identifier the supported groups are reported in.
int curveOf(EVP_PKEY* key) {
  std::array<char, 80> name{};
  size_t len = 0;
  if (EVP_PKEY_get_group_name(key, name.data(), name.size(), &len) != 1) {
    return NID_undef;
  }
  return OBJ_txt2nid(name.data());
}

// The one ECDSA scheme TLS 1.3 allows a key on this curve, or 0.
uint16_t tls13EcdsaScheme(int curve) {
  switch (curve) {
    case NID_X9_62_prime256v1:
      return 0x0403;
    case NID_secp384r1:
      return 0x0503;
    case NID_secp521r1:
      return 0x0603;
    default:
      return 0;
  }
}

bool offers(const std::vector<uint16_t>& schemes, std::initializer_list<uint16_t> want) {
  return std::any_of(schemes.begin(), schemes.end(), [&](uint16_t s) {
    return std::find(want.begin(), want.end(), s) != want.end();
  });
}

// Suites added by TLS 1.2 (AEAD ciphers, SHA-2 record MACs) cannot be used below it.
bool usableUnder(const SSL_CIPHER* c, int version) {
  const int digest = SSL_CIPHER_get_digest_nid(c);
  const bool needsTls12 =
      SSL_CIPHER_is_aead(c) != 0 || digest == NID_sha256 || digest == NID_sha384;
  return version >= TLS1_2_VERSION || !needsTls12;
}

bool listed(const STACK_OF(SSL_CIPHER) * list, const SSL_CIPHER* c) {
  const uint32_t id = SSL_CIPHER_get_id(c);
  for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
    if (SSL_CIPHER_get_id(sk_SSL_CIPHER_value(list, i)) == id) {
      return true;
    }
  }
  return false;
}

// The peer's signature schemes as code points; false when it sent no list.
bool peerSchemes(SSL* ssl, std::vector<uint16_t>& out) {
  const int n = SSL_get_sigalgs(ssl, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  for (int i = 0; i < n; ++i) {
    unsigned char rsig = 0;
    unsigned char rhash = 0;
    SSL_get_sigalgs(ssl, i, nullptr, nullptr, nullptr, &rsig, &rhash);
    out.push_back(static_cast<uint16_t>((rhash << 8) | rsig));
  }
  return n > 0;
}

bool nameMatches(X509* leaf, std::string_view name) {
  if (name.empty()) {
    return true;
  }
  // Subject alternative DNS names, else the common name; a wildcard only as a whole
  // leading label.
  return X509_check_host(leaf, name.data(), name.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                         nullptr) == 1;
}

// The host name the client asked for, without a trailing dot; empty when it named none.
std::string requestedName(const SSL* ssl) {
  const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  std::string name = sni != nullptr ? sni : "";
  if (!name.empty() && name.back() == '.') {
    name.pop_back();
  }
  return name;
}

bool issuedByNamedCa(const SSL* ssl, const pki::TlsCertificate& ck) {
  const STACK_OF(X509_NAME)* cas = SSL_get0_peer_CA_list(ssl);
  if (cas == nullptr || sk_X509_NAME_num(cas) == 0) {
    return true;
  }
  auto named = [&](X509_NAME* nm) {
    for (int i = 0; i < sk_X509_NAME_num(cas); ++i) {
      if (X509_NAME_cmp(sk_X509_NAME_value(cas, i), nm) == 0) {
        return true;
      }
    }
    return false;
  };
  if (named(X509_get_issuer_name(ck.leaf.get()))) {
    return true;
  }
  return std::any_of(ck.chain.begin(), ck.chain.end(),
                     [&](const pki::X509Ptr& c) { return named(X509_get_issuer_name(c.get())); });
}

}  // namespace

PeerAcceptance PeerAcceptance::ofClient(SSL* ssl) {
  PeerAcceptance p;
  p.version_ = SSL_version(ssl);
  if (p.version_ < TLS1_3_VERSION) {
    const STACK_OF(SSL_CIPHER)* offered = SSL_get_client_ciphers(ssl);
    const STACK_OF(SSL_CIPHER)* enabled = SSL_get_ciphers(ssl);
    for (int i = 0; i < sk_SSL_CIPHER_num(offered); ++i) {
      const SSL_CIPHER* c = sk_SSL_CIPHER_value(offered, i);
      if (!usableUnder(c, p.version_) || !listed(enabled, c)) {
        continue;
      }
      const int kx = SSL_CIPHER_get_kx_nid(c);
      const int auth = SSL_CIPHER_get_auth_nid(c);
      // DHE suites do not count: the listener has no DH parameters.
      if (kx == NID_kx_ecdhe && auth == NID_auth_ecdsa) {
        p.ecdsaSign_ = true;
      } else if (kx == NID_kx_ecdhe && auth == NID_auth_rsa) {
        p.rsaSign_ = true;
      } else if (kx == NID_kx_rsa && auth == NID_auth_rsa) {
        p.rsaKeyTransport_ = true;
      }
    }
    const int n = static_cast<int>(SSL_get1_groups(ssl, nullptr));
    if (n > 0) {
      p.groupsSent_ = true;
      p.groups_.resize(static_cast<size_t>(n));
      SSL_get1_groups(ssl, p.groups_.data());
    }
  }
  p.schemesSent_ = peerSchemes(ssl, p.schemes_);
  return p;
}

PeerAcceptance PeerAcceptance::ofServer(SSL* ssl) {
  PeerAcceptance p;
  p.version_ = SSL_version(ssl);
  if (p.version_ < TLS1_3_VERSION) {
    const unsigned char* types = nullptr;
    const int n = static_cast<int>(SSL_get0_certificate_types(ssl, &types));
    for (int i = 0; i < n; ++i) {
      p.rsaSign_ = p.rsaSign_ || types[i] == TLS_CT_RSA_SIGN;
      p.ecdsaSign_ = p.ecdsaSign_ || types[i] == TLS_CT_ECDSA_SIGN;
    }
    if (n <= 0) {
      p.rsaSign_ = p.ecdsaSign_ = true;  // a request that names no type excludes none
    }
  }
  p.schemesSent_ = peerSchemes(ssl, p.schemes_);
  return p;
}

bool PeerAcceptance::suits(EVP_PKEY* key) const {
  const KeyAlg alg = algOf(key);
  const int curve = alg == KeyAlg::Ecdsa ? curveOf(key) : NID_undef;
  if (version_ < TLS1_3_VERSION) {
    bool authFits = false;
    switch (alg) {
      case KeyAlg::Rsa:
        authFits = rsaSign_ || rsaKeyTransport_;
        break;
      case KeyAlg::RsaPss:
        authFits = rsaSign_;
        break;
      case KeyAlg::Ecdsa:
        authFits = ecdsaSign_ && (!groupsSent_ || std::find(groups_.begin(), groups_.end(),
                                                            curve) != groups_.end());
        break;
      case KeyAlg::Ed25519:
      case KeyAlg::Ed448:
        authFits = ecdsaSign_;
        break;
      case KeyAlg::Other:
        break;
    }
    if (!authFits) {
      return false;
    }
  }
  // Without a list, and always below TLS 1.2, signatures are the old fixed ones: RSA and ECDSA
  // with SHA-1. TLS 1.3 has no such default.
  if (!schemesSent_ || version_ < TLS1_2_VERSION) {
    return version_ < TLS1_3_VERSION && (alg == KeyAlg::Rsa || alg == KeyAlg::Ecdsa);
  }
  const bool tls13 = version_ >= TLS1_3_VERSION;
  switch (alg) {
    case KeyAlg::Rsa:
      // TLS 1.3 signs with RSA only by PSS.
      return tls13 ? offers(schemes_, {0x0804, 0x0805, 0x0806})
                   : offers(schemes_,
                            {0x0201, 0x0301, 0x0401, 0x0501, 0x0601, 0x0804, 0x0805, 0x0806});
    case KeyAlg::RsaPss:
      return offers(schemes_, {0x0809, 0x080a, 0x080b});
    case KeyAlg::Ecdsa:
      // TLS 1.3 binds each ECDSA scheme to one curve.
      if (tls13) {
        const uint16_t scheme = tls13EcdsaScheme(curve);
        return scheme != 0 && offers(schemes_, {scheme});
      }
      return offers(schemes_, {0x0203, 0x0303, 0x0403, 0x0503, 0x0603});
    case KeyAlg::Ed25519:
      return offers(schemes_, {0x0807});
    case KeyAlg::Ed448:
      return offers(schemes_, {0x0808});
    case KeyAlg::Other:
      break;
  }
  return false;
}

const pki::TlsCertificate& chooseServerCert(SSL* ssl,
                                            const std::vector<pki::TlsCertificate>& certs) {
  const std::string name = requestedName(ssl);
  const PeerAcceptance client = PeerAcceptance::ofClient(ssl);
  const pki::TlsCertificate* named = nullptr;
  for (const auto& ck : certs) {
    if (!nameMatches(ck.leaf.get(), name)) {
      continue;
    }
    if (client.suits(ck.key.get())) {
      return ck;
    }
    if (named == nullptr) {
      named = &ck;
    }
  }
  return named != nullptr ? *named : certs.front();
}

const pki::TlsCertificate& chooseClientCert(SSL* ssl,
                                            const std::vector<pki::TlsCertificate>& certs) {
  const PeerAcceptance server = PeerAcceptance::ofServer(ssl);
  const pki::TlsCertificate* suiting = nullptr;
  for (const auto& ck : certs) {
    if (!server.suits(ck.key.get())) {
      continue;
    }
    if (issuedByNamedCa(ssl, ck)) {
      return ck;
    }
    if (suiting == nullptr) {
      suiting = &ck;
    }
  }
  return suiting != nullptr ? *suiting : certs.front();
}

namespace {

// Makes cert the certificate of the connection; 1 on success, 0 on failure, as the
// certificate callback answers.
int presentCert(SSL* ssl, const pki::TlsCertificate& cert) {
  if (SSL_get_certificate(ssl) == cert.leaf.get()) {
    return 1;
  }
  // Drop the current certificate first, or the library could still pick it by key type.
  SSL_certs_clear(ssl);
  return useCertificate(ssl, nullptr, cert) ? 0 : 1;
}

// Presents the certificate that suits the client, once the version is agreed on.
int selectServerCert(SSL* ssl, void* /*arg*/) {
  const ContextState* st = stateOf(ssl);
  if (st == nullptr || st->certs.size() < 2) {
    return 1;
  }
  return presentCert(ssl, chooseServerCert(ssl, st->certs));
}

// Offers the certificate that suits the server when it asks for one.
int selectClientCert(SSL* ssl, void* /*arg*/) {
  const ContextState* st = stateOf(ssl);
  if (st == nullptr || st->certs.size() < 2) {
    return 1;
  }
  return presentCert(ssl, chooseClientCert(ssl, st->certs));
}

}  // namespace

Status useCertificate(SSL* ssl, SSL_CTX* ctx, const pki::TlsCertificate& cert) {
  pki::X509StackViewPtr chain(sk_X509_new_null());
  if (!chain) {
    return pki::osslError("cannot build a certificate chain");
  }
  for (const auto& c : cert.chain) {
    if (sk_X509_push(chain.get(), c.get()) <= 0) {
      return pki::osslError("cannot build a certificate chain");
    }
  }
  // Both calls take their own references; our objects stay ours.
  const int ok =
      ssl != nullptr
          ? SSL_use_cert_and_key(ssl, cert.leaf.get(), cert.key.get(), chain.get(), 1)
          : SSL_CTX_use_cert_and_key(ctx, cert.leaf.get(), cert.key.get(), chain.get(), 1);
  if (ok != 1) {
    return pki::osslError("cannot use the certificate and key");
  }
  return std::nullopt;
}

void setCertificateSelection(SSL_CTX* ctx, bool server) {
  SSL_CTX_set_cert_cb(ctx, server ? selectServerCert : selectClientCert, nullptr);
}

}  // namespace kavrik::tls

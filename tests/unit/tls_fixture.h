// Certificates made in memory from the committed keys and handshakes over BIO pairs, for the TLS
// unit tests.
#pragma once

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <array>
#include <string>
#include <vector>

#include "fixture_keys.h"
#include "pki/ossl.h"
#include "tls/context.h"
#include "tls/verify.h"

namespace kavrik::tls::testing {

// The order is load-bearing: sharedKey uses each value as a row index into its file table and its
// cache, so a new kind needs a row at the same position and a larger bound on both arrays.
enum class KeyKind { Rsa, Ec, Ed25519, EcP384 };

// A committed key of a kind; distinct slots of one kind are distinct keys.
inline EVP_PKEY* sharedKey(KeyKind kind, int slot = 0) {
  using Row = std::array<const char*, 4>;
  // Rows follow KeyKind and columns are slots. A null entry is a slot without a file: Rsa slot 1
  // exists, Rsa slot 2 ends in the failure below.
  static constexpr std::array<Row, 4> kFiles = {{
      {"rsa.pem", "rsa_other.pem", nullptr, nullptr},
      {"p256_1.pem", "p256_2.pem", "p256_3.pem", "p256_4.pem"},
      {"ed25519.pem", nullptr, nullptr, nullptr},
      {"p384.pem", nullptr, nullptr, nullptr},
  }};
  // The cache owns the keys until the program ends, and callers get borrowed pointers that they
  // must not free. Being a static of an inline function, it is shared by all translation units.
  static std::array<std::array<pki::EvpPkeyPtr, 4>, 4> keys;
  const auto k = static_cast<size_t>(kind);
  // A negative slot becomes a huge index here, which at() below turns into an exception rather
  // than a stray read.
  const auto s = static_cast<size_t>(slot);
  auto& key = keys.at(k).at(s);
  // A load that fails leaves the entry null, so the next call for the same slot tries the file
  // again and reports again.
  if (!key && kFiles.at(k).at(s) != nullptr) {
    const std::string path = kavrik::testing::fixtureKey(kFiles.at(k).at(s));
    pki::BioPtr bio(BIO_new_file(path.c_str(), "r"));
    if (bio) {
      key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    }
  }
  // ADD_FAILURE does not stop the test, so the caller goes on with a null key.
  if (!key) {
    ADD_FAILURE() << "no key fixture for kind " << k << " slot " << slot;
  }
  return key.get();
}

// What makeCert should put into a certificate. The setters change the object and return it, so a
// spec can be written as one chained expression; fields left alone give an end-entity certificate
// that is valid now and has no alternative names.
struct CertSpec {
  std::string cn;
  std::vector<std::string> dns;
  std::vector<std::string> ips;
  bool ca = false;
  int pathLen = -1;     // a CA's path length constraint; -1: none
  std::string purpose;  // extended key usage, for instance "serverAuth"; empty: none
  // Starting a day in the past keeps a fresh certificate from being not yet valid.
  long notBeforeDays = -1;
  long notAfterDays = 365;
  long serial = 1;

  explicit CertSpec(std::string commonName, long serialNumber)
      : cn(std::move(commonName)), serial(serialNumber) {}
  // The comma operator assigns first and then yields *this, which is what the reference returned
  // here and in the setters below binds to.
  CertSpec& names(std::vector<std::string> d) { return dns = std::move(d), *this; }
  CertSpec& addresses(std::vector<std::string> a) { return ips = std::move(a), *this; }
  // Zero is a real limit: authority(0) yields pathlen:0, while the default of -1 leaves the
  // constraint out.
  CertSpec& authority(int maxPath = -1) { return ca = true, pathLen = maxPath, *this; }
  CertSpec& usage(std::string eku) { return purpose = std::move(eku), *this; }
  // Both are offsets in days from now, negative for the past: valid(-30, -1) ended yesterday.
  CertSpec& valid(long fromDays, long toDays) {
    return notBeforeDays = fromDays, notAfterDays = toDays, *this;
  }
};

// The value is in OpenSSL's configuration syntax, such as "critical,CA:TRUE". A value that OpenSSL
// can't turn into an extension leaves the certificate unchanged.
inline void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX v3;
  // The context starts uninitialized; this clears its configuration database, which none of the
  // values here refer to.
  X509V3_set_ctx_nodb(&v3);
  // Some values are computed from these certificates: "hash" for the subject key identifier reads
  // the public key of cert, so that key has to be set already.
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
  if (ext != nullptr) {
    // The certificate takes a copy, so the extension is still ours to free. Position -1 appends.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

// A certificate for key, signed by issuer (self-signed when issuer is null).
inline pki::X509Ptr makeCert(const CertSpec& want, EVP_PKEY* key, X509* issuer = nullptr,
                             EVP_PKEY* issuerKey = nullptr) {
  pki::X509Ptr cert(X509_new());
  // The field counts from zero: 2 means version 3, the one that may carry extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), want.serial);
  // Offsets are in seconds from the current time, so the default -1 becomes -86400.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), want.notBeforeDays * 86400L);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), want.notAfterDays * 86400L);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(want.cn.c_str()), -1, -1, 0);
  // The name is copied, so for a self-signed certificate the subject must be complete before this
  // line.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert.get();
  // For instance authority(0) gives "critical,CA:TRUE,pathlen:0". A leaf gets no key usage
  // extension at all, only CA:FALSE.
  if (want.ca) {
    addExt(cert.get(), signer, NID_basic_constraints,
           "critical,CA:TRUE" +
               (want.pathLen >= 0 ? ",pathlen:" + std::to_string(want.pathLen) : std::string()));
    addExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    addExt(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
  }
  if (!want.purpose.empty()) {
    addExt(cert.get(), signer, NID_ext_key_usage, want.purpose);
  }
  addExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  std::string san;
  for (const auto& d : want.dns) {
    san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  }
  for (const auto& ip : want.ips) {
    san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  }
  if (!san.empty()) {
    addExt(cert.get(), signer, NID_subject_alt_name, san);
  }
  // Without an issuer key the certificate is signed with its own, so issuer and issuerKey have to
  // be given together.
  EVP_PKEY* signKey = issuerKey ? issuerKey : key;
  // Ed25519 hashes inside the signature scheme, and OpenSSL rejects a separate digest for it.
  const bool noDigest = EVP_PKEY_get_base_id(signKey) == EVP_PKEY_ED25519;
  // Signing comes last because the signature covers everything set above; a later change would
  // invalidate it.
  X509_sign(cert.get(), signKey, noDigest ? nullptr : EVP_sha256());
  return cert;
}

// Adds a reference instead of duplicating: both handles point to the same certificate, and each
// releases its own reference.
inline pki::X509Ptr copy(const pki::X509Ptr& c) {
  X509_up_ref(c.get());
  return pki::X509Ptr(c.get());
}

// Turns a borrowed key, such as one from sharedKey, into an owned reference, so that destroying
// the result leaves the cache's key alive.
inline pki::EvpPkeyPtr copy(EVP_PKEY* k) {
  EVP_PKEY_up_ref(k);
  return pki::EvpPkeyPtr(k);
}

// The result holds its own references, so the arguments need to live only for the call. The chain
// keeps the order given.
inline pki::TlsCertificate certKey(const pki::X509Ptr& leaf, EVP_PKEY* key,
                                   std::vector<const pki::X509Ptr*> chain = {}) {
  pki::TlsCertificate ck;
  ck.leaf = copy(leaf);
  ck.key = copy(key);
  for (const auto* c : chain) {
    ck.chain.push_back(copy(*c));
  }
  return ck;
}

inline std::string pem(const pki::X509Ptr& cert) {
  pki::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert.get());
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  // The data still belongs to the BIO, so it is copied out before the BIO is freed on return.
  return std::string(data, static_cast<size_t>(len));
}

// Taking pointers to handles lets a caller list certificates without giving them up.
inline std::vector<pki::X509Ptr> certs(std::initializer_list<const pki::X509Ptr*> list) {
  std::vector<pki::X509Ptr> out;
  for (const auto* c : list) {
    out.push_back(copy(*c));
  }
  return out;
}

// The outcome of one handshake between a client and a server connection.
struct Handshake {
  bool clientOk = false;
  bool serverOk = false;
  // Stays empty for a side that was merely waiting when the other failed, although its ok flag is
  // false too.
  std::string clientError;
  std::string serverError;
  // This and the fields down to clientSentCert are filled only when both sides succeed; otherwise
  // they keep their defaults.
  int version = 0;
  unsigned cipher = 0;  // IANA code point
  std::string alpn;
  std::string serverCertCn;  // CN of the certificate the client saw
  bool clientSentCert = false;
  int clientAlert = -1;  // alert description the client received, or -1
};

inline void onInfo(const SSL* ssl, int where, int ret) {
  if ((where & SSL_CB_READ_ALERT) != 0) {
    // The app data is the int that handshake() registered, or null once it has been detached. The
    // low byte of ret is the alert description, the high byte its level: 0x0228 gives 40.
    auto* alert = static_cast<int*>(SSL_get_app_data(ssl));
    if (alert != nullptr) {
      *alert = ret & 0xff;
    }
  }
}

// Runs both sides of a handshake in memory until both are done or one fails.
inline Handshake handshake(SSL* client, SSL* server) {
  Handshake h;
  BIO* cb = nullptr;
  BIO* sb = nullptr;
  // What one end writes, the other reads. A size of 0 asks for OpenSSL's default buffer.
  BIO_new_bio_pair(&cb, 0, &sb, 0);
  SSL_set_bio(client, cb, cb);  // each connection owns its end from here
  SSL_set_bio(server, sb, sb);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  // This points into the local result, so it has to be detached before returning: the caller's
  // connection may outlive it.
  SSL_set_app_data(client, &h.clientAlert);
  SSL_set_info_callback(client, onInfo);
  bool cDone = false;
  bool sDone = false;
  bool cFail = false;
  bool sFail = false;
  // The client moves first, since the server has nothing to answer before the hello. The bound
  // ends a stalled exchange, with no error text on either side.
  for (int round = 0; round < 100 && !(cDone && sDone) && !cFail && !sFail; ++round) {
    if (!cDone) {
      // SSL_get_error also looks at the thread's error queue, where a stale entry could make a
      // plain wait look like a failure.
      ERR_clear_error();
      int r = SSL_do_handshake(client);
      if (r == 1) {
        cDone = true;
      } else {
        int e = SSL_get_error(client, r);
        // Wanting to read or write only means that the other side has to take its turn.
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
          cFail = true;
          h.clientError = sslErrorText(client, "client handshake failed");
        }
      }
    }
    if (!sDone) {
      ERR_clear_error();
      int r = SSL_do_handshake(server);
      if (r == 1) {
        sDone = true;
      } else {
        int e = SSL_get_error(server, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
          sFail = true;
          h.serverError = sslErrorText(server, "server handshake failed");
        }
      }
    }
  }
  // Let the client read what the server said last: its alert, or (a TLS 1.3 client finishes
  // before the server has looked at its certificate) the refusal after the handshake.
  if (sFail && !cFail) {
    char buf[16];
    ERR_clear_error();
    int r = cDone ? SSL_read(client, buf, sizeof buf) : SSL_do_handshake(client);
    if (r <= 0) {
      int e = SSL_get_error(client, r);
      // Wanting to read means the server left nothing behind, and the client's state stands.
      // Anything else fails the client, even one whose handshake had finished.
      if (e != SSL_ERROR_WANT_READ) {
        cFail = true;
        h.clientError = sslErrorText(client, "client failed");
      }
    }
  }
  h.clientOk = cDone && !cFail;
  h.serverOk = sDone && !sFail;
  if (h.clientOk && h.serverOk) {
    h.version = SSL_version(client);
    const SSL_CIPHER* c = SSL_get_current_cipher(client);
    h.cipher = c ? SSL_CIPHER_get_protocol_id(c) : 0;
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    // Without a negotiated protocol the length is 0 and alpn stays empty.
    SSL_get0_alpn_selected(client, &proto, &len);
    h.alpn.assign(reinterpret_cast<const char*>(proto), len);
    pki::X509Ptr peer(SSL_get1_peer_certificate(client));
    if (peer) {
      char cn[256] = {};
      // The buffer is zeroed, so a certificate without a common name gives an empty string.
      X509_NAME_get_text_by_NID(X509_get_subject_name(peer.get()), NID_commonName, cn, sizeof cn);
      h.serverCertCn = cn;
    }
    pki::X509Ptr clientCert(SSL_get1_peer_certificate(server));
    h.clientSentCert = clientCert != nullptr;
  }
  SSL_set_app_data(client, nullptr);
  return h;
}

// A handshake between fresh connections of two contexts.
inline Handshake handshake(SSL_CTX* clientCtx, SSL_CTX* serverCtx, const std::string& name) {
  auto c = newClientSsl(clientCtx, name);
  auto s = newServerSsl(serverCtx);
  // If either connection can't be built no handshake runs, and the error text shows which side it
  // was.
  if (!c || !s) {
    Handshake h;
    h.clientError = c ? "" : c.error().text;
    h.serverError = s ? "" : s.error().text;
    return h;
  }
  return handshake(c->get(), s->get());
}

// A small PKI: a root, an intermediate under it, leaves for names and addresses, and
// outsiders that no pool knows.
struct Pki {
  // Members are initialized in declaration order, so keys must precede the certificates, and an
  // issuer whatever it signs.
  EVP_PKEY* caKey = sharedKey(KeyKind::Ec, 0);
  EVP_PKEY* interKey = sharedKey(KeyKind::Ec, 1);
  EVP_PKEY* leafKey = sharedKey(KeyKind::Ec, 2);
  EVP_PKEY* rsaKey = sharedKey(KeyKind::Rsa, 0);
  EVP_PKEY* edKey = sharedKey(KeyKind::Ed25519, 0);
  EVP_PKEY* rogueKey = sharedKey(KeyKind::Ec, 3);
  pki::X509Ptr ca = makeCert(CertSpec("Root", 1).authority(), caKey);
  pki::X509Ptr inter = makeCert(CertSpec("Inter", 2).authority(), interKey, ca.get(), caKey);
  pki::X509Ptr server = makeCert(
      CertSpec("server", 3).names({"backend.test", "*.wild.test"}).addresses({"127.0.0.1", "::1"}),
      leafKey, inter.get(), interKey);
  pki::X509Ptr client = makeCert(CertSpec("client", 4), leafKey, inter.get(), interKey);
  // Signed by the root itself, so it verifies without an intermediate.
  pki::X509Ptr clientDirect = makeCert(CertSpec("direct", 5), leafKey, ca.get(), caKey);
  pki::X509Ptr expired = makeCert(CertSpec("expired", 6).valid(-30, -1), leafKey, ca.get(), caKey);
  // Self-signed, with the same name as the real server: the name matches and only trust is
  // lacking.
  pki::X509Ptr rogue = makeCert(CertSpec("rogue", 7).names({"backend.test"}), rogueKey);
  pki::X509Ptr rsaOnly =
      makeCert(CertSpec("rsa", 8).names({"backend.test"}), rsaKey, ca.get(), caKey);
  pki::X509Ptr edOnly = makeCert(CertSpec("ed", 9).names({"backend.test"}), edKey, ca.get(), caKey);
  // For the pin check: leaves made for one side only, an issuer that is no CA, a root that
  // allows no intermediate, and an expired intermediate.
  pki::X509Ptr serverOnly =
      makeCert(CertSpec("server only", 10).usage("serverAuth"), leafKey, inter.get(), interKey);
  pki::X509Ptr clientOnly =
      makeCert(CertSpec("client only", 11).names({"backend.test"}).usage("clientAuth"), leafKey,
               inter.get(), interKey);
  // Shares its key with inter, so the signature on underNotCa is genuine and CA:FALSE is what
  // breaks that chain.
  pki::X509Ptr notCa = makeCert(CertSpec("NotCa", 12), interKey, ca.get(), caKey);
  pki::X509Ptr underNotCa = makeCert(CertSpec("under NotCa", 13), leafKey, notCa.get(), interKey);
  // A path length of 0 allows leaves directly below but no further CA, which is what tooDeep is.
  pki::X509Ptr shortRoot = makeCert(CertSpec("ShortRoot", 14).authority(0), caKey);
  pki::X509Ptr tooDeep =
      makeCert(CertSpec("TooDeep", 15).authority(), interKey, shortRoot.get(), caKey);
  pki::X509Ptr underTooDeep =
      makeCert(CertSpec("under TooDeep", 16), leafKey, tooDeep.get(), interKey);
  pki::X509Ptr staleInter =
      makeCert(CertSpec("StaleInter", 17).authority().valid(-30, -1), interKey, ca.get(), caKey);
  // The leaf itself is within its dates; only its issuer has expired.
  pki::X509Ptr underStale =
      makeCert(CertSpec("under StaleInter", 18), leafKey, staleInter.get(), interKey);

  pki::TlsCertificate serverPair() const { return certKey(server, leafKey, {&inter}); }
  pki::TlsCertificate clientPair() const { return certKey(client, leafKey, {&inter}); }
};

// Built on first use and then shared by all callers, hence const. The function may share its name
// with the pki namespace because lookup before :: ignores functions.
inline const Pki& pki() {
  static const Pki p;
  return p;
}

// Contexts that the test expects to build, and settings it expects to parse.
inline pki::SslCtxPtr server(ServerParams p) {
  // The expectation is not fatal, so a failed build also returns null to the test.
  auto ctx = makeServerContext(std::move(p));
  EXPECT_TRUE(ctx.ok()) << (ctx ? "" : ctx.error().text);
  return ctx ? std::move(*ctx) : nullptr;
}

inline pki::SslCtxPtr client(ClientParams p) {
  auto ctx = makeClientContext(std::move(p));
  EXPECT_TRUE(ctx.ok()) << (ctx ? "" : ctx.error().text);
  return ctx ? std::move(*ctx) : nullptr;
}

inline ServerParams plainServer() {
  ServerParams p;
  p.certs.push_back(pki().serverPair());
  return p;
}

inline ClientParams trustingClient() {
  ClientParams p;
  // Only the root is trusted, so a server has to send the intermediate itself, as serverPair does.
  p.rootCAs = certs({&pki().ca});
  return p;
}

inline Settings parse(const char* custom) {
  Settings s;
  // An empty optional means the settings were accepted; otherwise the failure message shows the
  // input.
  EXPECT_EQ(applyCustom(custom, s), std::nullopt) << custom;
  return s;
}

}  // namespace kavrik::tls::testing

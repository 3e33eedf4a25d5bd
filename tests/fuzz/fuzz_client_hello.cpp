// Any bytes from a client, as the start of a TLS connection to a listener with several
// certificates (keys of four kinds, different names): the handshake never crashes, and the
// certificate the listener's selection presents is always one of its own.
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "pki/ossl.h"
#include "tls/context.h"

namespace {

using kavrik::pki::EvpPkeyPtr;
using kavrik::pki::X509Ptr;

// An abort is what the fuzzer records as a crash, together with the input, and unlike assert it
// also works in builds with NDEBUG.
void require(bool ok) {
  if (!ok) {
    std::abort();
  }
}

// The context names cert as both issuer and subject, since it signs itself. X509_add_ext stores a
// copy, so ext still has to be freed here.
void addExt(X509* cert, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  require(ext != nullptr);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

kavrik::pki::TlsCertificate selfSigned(EvpPkeyPtr key, const char* cn, const char* names) {
  X509Ptr cert(X509_new());
  // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400L);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 365);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  // Extensions have to be in place before signing, because the signature covers them.
  addExt(cert.get(), NID_subject_alt_name, names);
  // Ed25519 does its own hashing, and X509_sign fails if it is given a digest for such a key.
  const bool noDigest = EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_ED25519;
  require(X509_sign(cert.get(), key.get(), noDigest ? nullptr : EVP_sha256()) > 0);
  kavrik::pki::TlsCertificate ck;
  ck.leaf = std::move(cert);
  ck.key = std::move(key);
  return ck;
}

struct Listener {
  kavrik::pki::SslCtxPtr ctx;
  std::vector<X509*> leaves;  // owned by the context's state
};

const Listener& listener() {
  static const Listener l = [] {
    kavrik::tls::ServerParams p;
    p.certs.push_back(selfSigned(EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")),
                                 "ec", "DNS:a.test,DNS:*.b.test,IP:127.0.0.1"));
    p.certs.push_back(
        selfSigned(EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})), "rsa",
                   "DNS:a.test,DNS:c.test"));
    p.certs.push_back(selfSigned(EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")), "ed",
                                 "DNS:c.test,DNS:d.test"));
    p.certs.push_back(selfSigned(EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384")),
                                 "p384", "DNS:d.test,IP:::1"));
    Listener out;
    // The pointers are collected before p is moved into the context; moving the owners does not
    // move the certificates themselves.
    for (const auto& c : p.certs) {
      out.leaves.push_back(c.leaf.get());
    }
    auto ctx = kavrik::tls::makeServerContext(std::move(p));
    require(ctx.ok());
    out.ctx = std::move(*ctx);
    return out;
  }();
  return l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Listener& l = listener();
  auto made = kavrik::tls::newServerSsl(l.ctx.get());
  require(made.ok());
  SSL* ssl = made->get();
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  require(in != nullptr && out != nullptr);
  BIO_set_mem_eof_return(in, -1);  // the client may say more later
  SSL_set_bio(ssl, in, out);       // the connection owns both from here
  SSL_set_accept_state(ssl);
  if (size > 0) {
    require(BIO_write(in, data, static_cast<int>(size)) == static_cast<int>(size));
  }
  // No input arrives between rounds, so a handshake that still wants more just uses up the four
  // rounds, which is a normal outcome.
  for (int round = 0; round < 4; ++round) {
    const int ret = SSL_do_handshake(ssl);
    if (ret == 1) {
      break;
    }
    const int e = SSL_get_error(ssl, ret);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      break;
    }
  }
  // Errors left in this thread's queue would mislead SSL_get_error on the next input.
  ERR_clear_error();
  // The presented certificate is one of the listener's, whatever the client said.
  X509* presented = SSL_get_certificate(ssl);
  // Null means that no certificate was selected, which is fine for a hello that failed early.
  // Starting from true also keeps X509_cmp from being called with null.
  bool known = presented == nullptr;
  for (X509* leaf : l.leaves) {
    known = known || X509_cmp(leaf, presented) == 0;
  }
  require(known);
  return 0;
}

#include "tls/context.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/tls1.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>

#include "tls/context_state.h"
#include "tls/settings.h"
#include "tls/verify.h"
#include "util/unicode.h"

namespace kavrik::tls {

namespace {

// --- certificates and keys -------------------------------------------------------------

bool isIpAddress(const std::string& name) {
  std::array<unsigned char, 16> buf{};
  return inet_pton(AF_INET, name.c_str(), buf.data()) == 1 ||
         inet_pton(AF_INET6, name.c_str(), buf.data()) == 1;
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

// Whether a key can sign with one of the peer's signature schemes. No list (TLS 1.2 and
// below may send none) means the defaults that RSA and ECDSA keys satisfy.
bool keyFits(EVP_PKEY* key, const std::vector<uint16_t>& schemes, bool listSent) {
  const int type = EVP_PKEY_get_base_id(key);
  if (!listSent) {
    return type == EVP_PKEY_RSA || type == EVP_PKEY_EC;
  }
  auto has = [&](std::initializer_list<uint16_t> want) {
    return std::any_of(schemes.begin(), schemes.end(), [&](uint16_t s) {
      return std::find(want.begin(), want.end(), s) != want.end();
    });
  };
  switch (type) {
    case EVP_PKEY_RSA:
      return has({0x0401, 0x0501, 0x0601, 0x0804, 0x0805, 0x0806, 0x0201, 0x0301});
    case EVP_PKEY_RSA_PSS:
      return has({0x0809, 0x080a, 0x080b});
    case EVP_PKEY_EC:
      return has({0x0403, 0x0503, 0x0603, 0x0203, 0x0303});
    case EVP_PKEY_ED25519:
      return has({0x0807});
    case EVP_PKEY_ED448:
      return has({0x0808});
    default:
      return false;
  }
}

std::vector<uint16_t> parseSchemes(const unsigned char* p, size_t len) {
  std::vector<uint16_t> out;
  if (len < 2) {
    return out;
  }
  size_t listLen = (size_t{p[0]} << 8) | p[1];
  p += 2;
  len -= 2;
  listLen = std::min(listLen, len) & ~size_t{1};
  for (size_t i = 0; i < listLen; i += 2) {
    out.push_back(static_cast<uint16_t>((p[i] << 8) | p[i + 1]));
  }
  return out;
}

// The host name of a server_name extension, or empty.
std::string parseServerName(const unsigned char* p, size_t len) {
  if (len < 5) {
    return {};
  }
  size_t listLen = (size_t{p[0]} << 8) | p[1];
  if (listLen + 2 > len || p[2] != TLSEXT_NAMETYPE_host_name) {
    return {};
  }
  size_t nameLen = (size_t{p[3]} << 8) | p[4];
  if (nameLen + 5 > len) {
    return {};
  }
  std::string name(reinterpret_cast<const char*>(p + 5), nameLen);
  if (name.find('\0') != std::string::npos) {
    return {};
  }
  if (!name.empty() && name.back() == '.') {
    name.pop_back();
  }
  return name;
}

Status useCertKey(SSL* ssl, SSL_CTX* ctx, const pki::TlsCertificate& ck) {
  pki::X509StackViewPtr chain(sk_X509_new_null());
  if (!chain) {
    return pki::OsslError("cannot build a certificate chain");
  }
  for (const auto& c : ck.chain) {
    if (sk_X509_push(chain.get(), c.get()) <= 0) {
      return pki::OsslError("cannot build a certificate chain");
    }
  }
  // Both calls take their own references; our objects stay ours.
  const int ok = ssl != nullptr
                     ? SSL_use_cert_and_key(ssl, ck.leaf.get(), ck.key.get(), chain.get(), 1)
                     : SSL_CTX_use_cert_and_key(ctx, ck.leaf.get(), ck.key.get(), chain.get(), 1);
  if (ok != 1) {
    return pki::OsslError("cannot use the certificate and key");
  }
  return std::nullopt;
}

// Picks the certificate for a client: the first whose names cover the requested server name
// and whose key suits the client's signature schemes, else the first one.
int selectServerCert(SSL* ssl, int* alert, void* /*arg*/) {
  ContextState* st = StateOf(ssl);
  if (st == nullptr || st->certs.size() < 2) {
    return SSL_CLIENT_HELLO_SUCCESS;
  }
  const unsigned char* p = nullptr;
  size_t len = 0;
  std::string name;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &len) == 1) {
    name = parseServerName(p, len);
  }
  std::vector<uint16_t> schemes;
  const bool listSent =
      SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_signature_algorithms, &p, &len) == 1;
  if (listSent) {
    schemes = parseSchemes(p, len);
  }
  const pki::TlsCertificate* chosen = &st->certs.front();
  for (const auto& ck : st->certs) {
    if (nameMatches(ck.leaf.get(), name) && keyFits(ck.key.get(), schemes, listSent)) {
      chosen = &ck;
      break;
    }
  }
  if (chosen == &st->certs.front()) {
    return SSL_CLIENT_HELLO_SUCCESS;  // the context's own certificate
  }
  // Drop the context's certificate first, or the library could still pick it by key type.
  SSL_certs_clear(ssl);
  if (useCertKey(ssl, nullptr, *chosen)) {
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

// Client side: when the server asks for a certificate, offer the first one that a CA it
// names has issued and whose key suits its signature schemes; else the first that suits;
// else the first.
int selectClientCert(SSL* ssl, void* /*arg*/) {
  ContextState* st = StateOf(ssl);
  if (st == nullptr || st->certs.size() < 2) {
    return 1;
  }
  std::vector<uint16_t> schemes;
  const int n = SSL_get_sigalgs(ssl, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  for (int i = 0; i < n; ++i) {
    unsigned char rhash = 0;
    unsigned char rsig = 0;
    SSL_get_sigalgs(ssl, i, nullptr, nullptr, nullptr, &rsig, &rhash);
    schemes.push_back(static_cast<uint16_t>((rhash << 8) | rsig));
  }
  const STACK_OF(X509_NAME)* cas = SSL_get0_peer_CA_list(ssl);
  auto issuedByNamedCa = [&](const pki::TlsCertificate& ck) {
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
  };
  const pki::TlsCertificate* chosen = nullptr;
  for (const auto& ck : st->certs) {
    if (keyFits(ck.key.get(), schemes, n > 0) && issuedByNamedCa(ck)) {
      chosen = &ck;
      break;
    }
  }
  for (const auto& ck : st->certs) {
    if (chosen == nullptr && keyFits(ck.key.get(), schemes, n > 0)) {
      chosen = &ck;
    }
  }
  if (chosen == nullptr || chosen == &st->certs.front()) {
    return 1;
  }
  SSL_certs_clear(ssl);
  return useCertKey(ssl, nullptr, *chosen) ? 0 : 1;
}

void commonOptions(SSL_CTX* ctx) {
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
}

Status setPins(ContextState& st, std::optional<std::vector<pki::X509Ptr>> pins) {
  if (!pins) {
    return std::nullopt;
  }
  auto store = MakeStore(*pins);
  if (!store) {
    return store.error();
  }
  st.pins = std::move(*store);
  return std::nullopt;
}

Result<pki::SslCtxPtr> newContext(bool server) {
  ERR_clear_error();
  pki::SslCtxPtr ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
  if (!ctx) {
    return pki::OsslError("cannot create a TLS context");
  }
  commonOptions(ctx.get());
  return ctx;
}

}  // namespace

ClientAuth ParseClientAuth(std::string_view value) {
  const std::string v = util::LowerUnicode(value);
  if (v == "request") {
    return ClientAuth::Request;
  }
  if (v == "any") {
    return ClientAuth::RequireAny;
  }
  if (v == "optional") {
    return ClientAuth::VerifyIfGiven;
  }
  if (v == "required") {
    return ClientAuth::RequireAndVerify;
  }
  return ClientAuth::None;
}

Result<pki::SslCtxPtr> MakeServerContext(ServerParams params) {
  if (params.certs.empty()) {
    return Error("no server certificate");
  }
  auto made = newContext(true);
  if (!made) {
    return made.error();
  }
  pki::SslCtxPtr ctx = std::move(*made);
  SSL_CTX* c = ctx.get();

  // Sessions of one listener are never resumed on another: each has its own cache context
  // (and its own ticket keys, which every context draws at random).
  std::array<unsigned char, SSL_MAX_SID_CTX_LENGTH> sid{};
  if (RAND_bytes(sid.data(), static_cast<int>(sid.size())) != 1 ||
      SSL_CTX_set_session_id_context(c, sid.data(), static_cast<unsigned int>(sid.size())) != 1) {
    return pki::OsslError("cannot set the session context");
  }

  if (auto err = useCertKey(nullptr, c, params.certs.front())) {
    return *err;
  }

  auto st = std::make_unique<ContextState>();
  st->server = true;
  const bool verifying = params.clientAuth == ClientAuth::VerifyIfGiven ||
                         params.clientAuth == ClientAuth::RequireAndVerify;
  st->caVerify = verifying;
  if (auto err = setPins(*st, std::move(params.pins))) {
    return *err;
  }

  int mode = SSL_VERIFY_NONE;
  switch (params.clientAuth) {
    case ClientAuth::None:
      break;
    case ClientAuth::Request:
    case ClientAuth::VerifyIfGiven:
      mode = SSL_VERIFY_PEER;
      break;
    case ClientAuth::RequireAny:
    case ClientAuth::RequireAndVerify:
      mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      break;
  }
  // A pin that could be dodged by sending no certificate would pin nothing.
  if (st->pins) {
    mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  }
  if (verifying) {
    if (auto err = SetTrust(c, params.clientCAs)) {
      return *err;
    }
    if (params.clientCAs) {
      for (const auto& ca : *params.clientCAs) {
        SSL_CTX_add_client_CA(c, ca.get());
      }
      ERR_clear_error();
    }
  }
  SetVerify(c, mode, st.get());

  st->certs = std::move(params.certs);
  if (auto err = AttachState(c, std::move(st))) {
    return *err;
  }
  SSL_CTX_set_client_hello_cb(c, selectServerCert, nullptr);

  if (auto err = ApplySettings(c, params.settings, true)) {
    return *err;
  }
  return ctx;
}

Result<pki::SslCtxPtr> MakeClientContext(ClientParams params) {
  auto made = newContext(false);
  if (!made) {
    return made.error();
  }
  pki::SslCtxPtr ctx = std::move(*made);
  SSL_CTX* c = ctx.get();
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);

  if (!params.certs.empty()) {
    if (auto err = useCertKey(nullptr, c, params.certs.front())) {
      return *err;
    }
  }

  auto st = std::make_unique<ContextState>();
  st->server = false;
  st->caVerify = !params.skipVerify;
  if (!params.skipVerify) {
    if (auto err = setPins(*st, std::move(params.pins))) {
      return *err;
    }
    if (auto err = SetTrust(c, params.rootCAs)) {
      return *err;
    }
  }
  // The callback runs even when nothing is verified, so the chain is not checked in vain.
  SetVerify(c, params.skipVerify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, st.get());
  st->certs = std::move(params.certs);
  if (auto err = AttachState(c, std::move(st))) {
    return *err;
  }
  SSL_CTX_set_cert_cb(c, selectClientCert, nullptr);

  if (auto err = ApplySettings(c, params.settings, false)) {
    return *err;
  }
  return ctx;
}

Result<pki::SslPtr> NewServerSsl(SSL_CTX* ctx) {
  ERR_clear_error();
  pki::SslPtr ssl(SSL_new(ctx));
  if (!ssl) {
    return pki::OsslError("cannot create a TLS connection");
  }
  return ssl;
}

Result<pki::SslPtr> NewClientSsl(SSL_CTX* ctx, const std::string& serverName) {
  ERR_clear_error();
  const ContextState* st = StateOf(ctx);
  const bool verify = st != nullptr && st->caVerify;
  if (verify && serverName.empty()) {
    return Error("no server name to verify the server certificate against");
  }
  pki::SslPtr ssl(SSL_new(ctx));
  if (!ssl) {
    return pki::OsslError("cannot create a TLS connection");
  }
  const bool ip = isIpAddress(serverName);
  if (!serverName.empty() && !ip && SSL_set_tlsext_host_name(ssl.get(), serverName.c_str()) != 1) {
    return pki::OsslError("cannot set the server name");
  }
  if (verify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, serverName.c_str())
                      : X509_VERIFY_PARAM_set1_host(param, serverName.c_str(), serverName.size());
    if (ok != 1) {
      return pki::OsslError("cannot set the name to verify");
    }
  }
  return ssl;
}

}  // namespace kavrik::tls

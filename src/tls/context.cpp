#include "tls/context.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>

#include "tls/cert_select.h"
#include "util/unicode.h"

namespace kavrik::tls {

namespace {

// What the callbacks of one context need. Owned by the context through its ex_data, so it
// lives exactly as long as the context, which connections keep alive by their own reference.
struct ContextState {
  bool server = false;
  bool caVerify = false;                // run the library's chain verification
  X509StorePtr pins;                    // pinned certificates; none: no pin check
  std::vector<CertKey> certs;           // candidates of certificate selection
  std::vector<std::string> serverAlpn;  // server: protocols in preference order
};

void freeState(void* /*parent*/, void* ptr, CRYPTO_EX_DATA* /*ad*/, int /*idx*/, long /*argl*/,
               void* /*argp*/) {
  std::unique_ptr<ContextState> owned(static_cast<ContextState*>(ptr));
}

int stateIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeState);
  return index;
}

ContextState* stateOf(const SSL* ssl) {
  return static_cast<ContextState*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), stateIndex()));
}

// The verification failure of one connection, kept with the connection for its error text.
void freeNote(void* /*parent*/, void* ptr, CRYPTO_EX_DATA* /*ad*/, int /*idx*/, long /*argl*/,
              void* /*argp*/) {
  std::unique_ptr<std::string> owned(static_cast<std::string*>(ptr));
}

int noteIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeNote);
  return index;
}

void noteFailure(SSL* ssl, std::string text) {
  if (ssl == nullptr) {
    return;
  }
  if (auto* old = static_cast<std::string*>(SSL_get_ex_data(ssl, noteIndex()))) {
    *old = std::move(text);
    return;
  }
  auto note = std::make_unique<std::string>(std::move(text));
  if (SSL_set_ex_data(ssl, noteIndex(), note.get()) == 1) {
    (void)note.release();  // freed by freeNote with the connection
  }
}

Error sslError(const std::string& what) { return Error(what + ": " + DrainErrors()); }

// --- certificates and keys -------------------------------------------------------------

bool isIpAddress(const std::string& name) {
  std::array<unsigned char, 16> buf{};
  return inet_pton(AF_INET, name.c_str(), buf.data()) == 1 ||
         inet_pton(AF_INET6, name.c_str(), buf.data()) == 1;
}

Status useCertKey(SSL* ssl, SSL_CTX* ctx, const CertKey& ck) {
  X509StackViewPtr chain(sk_X509_new_null());
  if (!chain) {
    return sslError("cannot build a certificate chain");
  }
  for (const auto& c : ck.chain) {
    if (sk_X509_push(chain.get(), c.get()) <= 0) {
      return sslError("cannot build a certificate chain");
    }
  }
  // Both calls take their own references; our objects stay ours.
  const int ok = ssl != nullptr
                     ? SSL_use_cert_and_key(ssl, ck.leaf.get(), ck.key.get(), chain.get(), 1)
                     : SSL_CTX_use_cert_and_key(ctx, ck.leaf.get(), ck.key.get(), chain.get(), 1);
  if (ok != 1) {
    return sslError("cannot use the certificate and key");
  }
  return std::nullopt;
}

// Makes ck the certificate of the connection; 1 on success, 0 on failure, as the certificate
// callback answers.
int presentCert(SSL* ssl, const CertKey& ck) {
  if (SSL_get_certificate(ssl) == ck.leaf.get()) {
    return 1;
  }
  // Drop the current certificate first, or the library could still pick it by key type.
  SSL_certs_clear(ssl);
  return useCertKey(ssl, nullptr, ck) ? 0 : 1;
}

// Presents the certificate that suits the client, once the version is agreed on.
int selectServerCert(SSL* ssl, void* /*arg*/) {
  ContextState* st = stateOf(ssl);
  if (st == nullptr || st->certs.size() < 2) {
    return 1;
  }
  return presentCert(ssl, ChooseServerCert(ssl, st->certs));
}

// Offers the certificate that suits the server when it asks for one.
int selectClientCert(SSL* ssl, void* /*arg*/) {
  ContextState* st = stateOf(ssl);
  if (st == nullptr || st->certs.size() < 2) {
    return 1;
  }
  return presentCert(ssl, ChooseClientCert(ssl, st->certs));
}

// --- verification ------------------------------------------------------------------------

int verifyPeer(X509_STORE_CTX* sctx, void* arg) {
  auto* st = static_cast<ContextState*>(arg);
  SSL* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (st->caVerify) {
    const int ok = X509_verify_cert(sctx);
    if (ok <= 0) {
      const int err = X509_STORE_CTX_get_error(sctx);
      noteFailure(ssl,
                  std::string("certificate verify failed: ") + X509_verify_cert_error_string(err));
      return ok;
    }
  }
  if (st->pins) {
    if (!PinAccepts(st->pins.get(), X509_STORE_CTX_get0_cert(sctx),
                    X509_STORE_CTX_get0_untrusted(sctx))) {
      X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
      noteFailure(ssl, st->server ? "Failed to verify client certificate"
                                  : "Failed to verify server certificate");
      return 0;
    }
  }
  return 1;
}

Status setTrust(SSL_CTX* ctx, const std::optional<std::vector<X509Ptr>>& anchors) {
  if (!anchors) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return sslError("cannot load the default trust roots");
    }
    return std::nullopt;
  }
  auto store = MakeStore(*anchors);
  if (!store) {
    return store.error();
  }
  // Whatever the pool holds is trusted as it stands: an issuing CA named on its own, or a
  // peer's certificate itself, ends a chain without the root above it.
  X509_STORE_set_flags(store->get(), X509_V_FLAG_PARTIAL_CHAIN);
  SSL_CTX_set_cert_store(ctx, store->release());  // the context owns the store from here
  return std::nullopt;
}

Status attachState(SSL_CTX* ctx, std::unique_ptr<ContextState> st) {
  if (SSL_CTX_set_ex_data(ctx, stateIndex(), st.get()) != 1) {
    return sslError("cannot attach the context state");
  }
  (void)st.release();  // freed by freeState with the context
  return std::nullopt;
}

void commonOptions(SSL_CTX* ctx) {
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
}

Status setPins(ContextState& st, std::optional<std::vector<X509Ptr>> pins) {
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

int selectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* /*arg*/) {
  ContextState* st = stateOf(ssl);
  if (st == nullptr || st->serverAlpn.empty()) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  for (const auto& want : st->serverAlpn) {
    for (unsigned int i = 0; i < inlen;) {
      const unsigned int n = in[i];
      if (i + 1 + n > inlen) {
        break;
      }
      if (n == want.size() && !want.empty() && std::equal(want.begin(), want.end(), in + i + 1)) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(n);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + n;
    }
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;  // no_application_protocol
}

struct SuiteName {
  uint16_t code;
  std::string_view openssl;
};

// The nameable suites under the library's names; empty for what it cannot offer.
constexpr std::array<SuiteName, 22> kOpenSslNames = {{
    {0x0005, ""},
    {0x000A, ""},
    {0x002F, "AES128-SHA"},
    {0x0035, "AES256-SHA"},
    {0x003C, "AES128-SHA256"},
    {0x009C, "AES128-GCM-SHA256"},
    {0x009D, "AES256-GCM-SHA384"},
    {0xC007, ""},
    {0xC009, "ECDHE-ECDSA-AES128-SHA"},
    {0xC00A, "ECDHE-ECDSA-AES256-SHA"},
    {0xC011, ""},
    {0xC012, ""},
    {0xC013, "ECDHE-RSA-AES128-SHA"},
    {0xC014, "ECDHE-RSA-AES256-SHA"},
    {0xC023, "ECDHE-ECDSA-AES128-SHA256"},
    {0xC027, "ECDHE-RSA-AES128-SHA256"},
    {0xC02F, "ECDHE-RSA-AES128-GCM-SHA256"},
    {0xC02B, "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {0xC030, "ECDHE-RSA-AES256-GCM-SHA384"},
    {0xC02C, "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {0xCCA8, "ECDHE-RSA-CHACHA20-POLY1305"},
    {0xCCA9, "ECDHE-ECDSA-CHACHA20-POLY1305"},
}};

int curveNid(uint16_t code) {
  switch (code) {
    case kCurveP256:
      return NID_X9_62_prime256v1;
    case kCurveP384:
      return NID_secp384r1;
    case kCurveP521:
      return NID_secp521r1;
    case kCurveX25519:
      return NID_X25519;
    default:
      return NID_undef;
  }
}

Result<SslCtxPtr> newContext(bool server) {
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
  if (!ctx) {
    return sslError("cannot create a TLS context");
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

std::string_view OpenSslCipherName(uint16_t code) {
  for (const auto& s : kOpenSslNames) {
    if (s.code == code) {
      return s.openssl;
    }
  }
  return {};
}

Status ApplySettings(SSL_CTX* ctx, const Settings& s, bool server) {
  ERR_clear_error();
  uint16_t minVersion = s.minVersion;
  if (!s.cipherSuites.empty()) {
    std::string list;
    for (uint16_t code : s.cipherSuites) {
      std::string_view name = OpenSslCipherName(code);
      if (name.empty()) {
        continue;
      }
      if (!list.empty()) {
        list += ':';
      }
      list += name;
    }
    // With nothing left that the library offers, TLS 1.2 and below cannot be negotiated;
    // falling back to the library's own list instead would quietly undo the setting.
    if (list.empty() || SSL_CTX_set_cipher_list(ctx, list.c_str()) != 1) {
      ERR_clear_error();
      minVersion = std::max<uint16_t>(minVersion, kTLS13);
    }
  }
  if (minVersion != 0 && SSL_CTX_set_min_proto_version(ctx, minVersion) != 1) {
    return sslError("unsupported lowest protocol version");
  }
  if (s.maxVersion != 0 && SSL_CTX_set_max_proto_version(ctx, s.maxVersion) != 1) {
    return sslError("unsupported highest protocol version");
  }
  if (!s.curvePreferences.empty()) {
    std::vector<int> nids;
    for (uint16_t code : s.curvePreferences) {
      int nid = curveNid(code);
      // The library refuses a list with repeats; the first occurrence fixes the rank.
      if (nid != NID_undef && std::find(nids.begin(), nids.end(), nid) == nids.end()) {
        nids.push_back(nid);
      }
    }
    if (SSL_CTX_set1_groups(ctx, nids.data(), static_cast<int>(nids.size())) != 1) {
      return sslError("unsupported curve preferences");
    }
  }
  if (s.sessionTicketsDisabled) {
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    if (server) {
      // TLS 1.3 would otherwise still hand out tickets, stateful ones.
      SSL_CTX_set_num_tickets(ctx, 0);
    }
  }
  // Records are always as large as the data written allows (up to the protocol's maximum);
  // the library has no small-record start, so the record sizing flag needs nothing here.
  if (!s.nextProtos.empty()) {
    if (server) {
      auto* st = static_cast<ContextState*>(SSL_CTX_get_ex_data(ctx, stateIndex()));
      if (st == nullptr) {
        return Error("application protocols need the context state");
      }
      st->serverAlpn = s.nextProtos;
      SSL_CTX_set_alpn_select_cb(ctx, selectAlpn, nullptr);
    } else {
      std::string wire;
      for (const auto& p : s.nextProtos) {
        if (p.empty() || p.size() > 255) {
          return Error("invalid application protocol name \"" + p + "\"");
        }
        wire += static_cast<char>(p.size());
        wire += p;
      }
      if (SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                                  static_cast<unsigned int>(wire.size())) != 0) {
        return sslError("cannot set the application protocols");
      }
    }
  }
  return std::nullopt;
}

Result<SslCtxPtr> MakeServerContext(ServerParams params) {
  if (params.certs.empty()) {
    return Error("no server certificate");
  }
  auto made = newContext(true);
  if (!made) {
    return made.error();
  }
  SslCtxPtr ctx = std::move(*made);
  SSL_CTX* c = ctx.get();

  // Sessions of one listener are never resumed on another: each has its own cache context
  // (and its own ticket keys, which every context draws at random).
  std::array<unsigned char, SSL_MAX_SID_CTX_LENGTH> sid{};
  if (RAND_bytes(sid.data(), static_cast<int>(sid.size())) != 1 ||
      SSL_CTX_set_session_id_context(c, sid.data(), static_cast<unsigned int>(sid.size())) != 1) {
    return sslError("cannot set the session context");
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
    if (auto err = setTrust(c, params.clientCAs)) {
      return *err;
    }
    if (params.clientCAs) {
      for (const auto& ca : *params.clientCAs) {
        SSL_CTX_add_client_CA(c, ca.get());
      }
      ERR_clear_error();
    }
  }
  SSL_CTX_set_verify(c, mode, nullptr);
  SSL_CTX_set_cert_verify_callback(c, verifyPeer, st.get());

  st->certs = std::move(params.certs);
  if (auto err = attachState(c, std::move(st))) {
    return *err;
  }
  SSL_CTX_set_cert_cb(c, selectServerCert, nullptr);

  if (auto err = ApplySettings(c, params.settings, true)) {
    return *err;
  }
  return ctx;
}

Result<SslCtxPtr> MakeClientContext(ClientParams params) {
  auto made = newContext(false);
  if (!made) {
    return made.error();
  }
  SslCtxPtr ctx = std::move(*made);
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
    if (auto err = setTrust(c, params.rootCAs)) {
      return *err;
    }
  }
  // The callback runs even when nothing is verified, so the chain is not checked in vain.
  SSL_CTX_set_verify(c, params.skipVerify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(c, verifyPeer, st.get());
  st->certs = std::move(params.certs);
  if (auto err = attachState(c, std::move(st))) {
    return *err;
  }
  SSL_CTX_set_cert_cb(c, selectClientCert, nullptr);

  if (auto err = ApplySettings(c, params.settings, false)) {
    return *err;
  }
  return ctx;
}

Result<SslPtr> NewServerSsl(SSL_CTX* ctx) {
  ERR_clear_error();
  SslPtr ssl(SSL_new(ctx));
  if (!ssl) {
    return sslError("cannot create a TLS connection");
  }
  return ssl;
}

Result<SslPtr> NewClientSsl(SSL_CTX* ctx, const std::string& serverName) {
  ERR_clear_error();
  auto* st = static_cast<ContextState*>(SSL_CTX_get_ex_data(ctx, stateIndex()));
  const bool verify = st != nullptr && st->caVerify;
  if (verify && serverName.empty()) {
    return Error("no server name to verify the server certificate against");
  }
  SslPtr ssl(SSL_new(ctx));
  if (!ssl) {
    return sslError("cannot create a TLS connection");
  }
  const bool ip = isIpAddress(serverName);
  if (!serverName.empty() && !ip && SSL_set_tlsext_host_name(ssl.get(), serverName.c_str()) != 1) {
    return sslError("cannot set the server name");
  }
  if (verify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, serverName.c_str())
                      : X509_VERIFY_PARAM_set1_host(param, serverName.c_str(), serverName.size());
    if (ok != 1) {
      return sslError("cannot set the name to verify");
    }
  }
  return ssl;
}

Result<X509StorePtr> MakeStore(const std::vector<X509Ptr>& certs) {
  X509StorePtr store(X509_STORE_new());
  if (!store) {
    return sslError("cannot create a certificate store");
  }
  for (const auto& c : certs) {
    if (X509_STORE_add_cert(store.get(), c.get()) != 1) {
      // The same certificate twice is no reason to fail.
      unsigned long e = ERR_peek_last_error();
      if (ERR_GET_REASON(e) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
        return sslError("cannot add a certificate to a store");
      }
      ERR_clear_error();
    }
  }
  return store;
}

bool PinAccepts(X509_STORE* pins, X509* leaf, STACK_OF(X509) * presented) {
  if (pins == nullptr || leaf == nullptr) {
    return false;
  }
  X509StoreCtxPtr sctx(X509_STORE_CTX_new());
  if (!sctx || X509_STORE_CTX_init(sctx.get(), pins, leaf, presented) != 1) {
    ERR_clear_error();
    return false;
  }
  // The pinned certificates are the only anchors, wherever they sit in a chain; dates are
  // left to the chain verification proper.
  X509_STORE_CTX_set_flags(sctx.get(), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
  const bool ok = X509_verify_cert(sctx.get()) == 1;
  ERR_clear_error();
  return ok;
}

std::string VerifyFailure(const SSL* ssl) {
  auto* note = static_cast<const std::string*>(SSL_get_ex_data(ssl, noteIndex()));
  return note != nullptr ? *note : std::string();
}

std::string SslErrorText(const SSL* ssl, const std::string& fallback) {
  std::string note = ssl != nullptr ? VerifyFailure(ssl) : std::string();
  if (!note.empty()) {
    ERR_clear_error();
    return note;
  }
  return DrainErrors(fallback);
}

}  // namespace kavrik::tls

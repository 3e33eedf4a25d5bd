#include "tls/verify.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <array>
#include <ctime>
#include <memory>

#include "tls/context_state.h"

namespace kavrik::tls {
namespace {

// What the check of the peer's certificate came to on one connection, kept with the
// connection: the failure for its error text, or how it passed.
struct Note {
  std::string failure;
  PeerCheck passed;
  pki::X509Ptr refused;  // the certificate the identity rules refused
};

void freeNote(void* /*parent*/, void* ptr, CRYPTO_EX_DATA* /*ad*/, int /*idx*/, long /*argl*/,
              void* /*argp*/) {
  std::unique_ptr<Note> owned(static_cast<Note*>(ptr));
}

int noteIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeNote);
  return index;
}

Note* noteOf(SSL* ssl) {
  if (ssl == nullptr) {
    return nullptr;
  }
  if (auto* old = static_cast<Note*>(SSL_get_ex_data(ssl, noteIndex()))) {
    return old;
  }
  auto note = std::make_unique<Note>();
  if (SSL_set_ex_data(ssl, noteIndex(), note.get()) != 1) {
    return nullptr;
  }
  return note.release();  // freed by freeNote with the connection
}

void noteFailure(SSL* ssl, std::string text) {
  if (Note* note = noteOf(ssl)) {
    note->failure = std::move(text);
  }
}

void notePassed(SSL* ssl, PeerCheck::How how, std::string pin) {
  if (Note* note = noteOf(ssl)) {
    note->passed = PeerCheck{how, std::move(pin)};
  }
}

void noteRefused(SSL* ssl, X509* cert) {
  if (Note* note = noteOf(ssl)) {
    note->failure = "certificate rejected by the identity rules";
    if (X509_up_ref(cert) == 1) {
      note->refused.reset(cert);  // the reference just taken
    }
  }
}

std::string sha256Hex(X509* cert) {
  static const char* kHex = "0123456789abcdef";
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int n = 0;
  if (cert == nullptr || X509_digest(cert, EVP_sha256(), md.data(), &n) != 1) {
    ERR_clear_error();
    return "";
  }
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// Chain verification when the context asks for it, then the pin check.
int verifyPeer(X509_STORE_CTX* sctx, void* arg) {
  const auto* st = static_cast<const ContextState*>(arg);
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
    std::string matched;
    if (!pinAccepts(st->pins.get(), X509_STORE_CTX_get0_cert(sctx),
                    X509_STORE_CTX_get0_untrusted(sctx),
                    st->server ? X509_PURPOSE_SSL_CLIENT : X509_PURPOSE_SSL_SERVER, &matched)) {
      X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
      noteFailure(ssl, st->server ? "Failed to verify client certificate"
                                  : "Failed to verify server certificate");
      return 0;
    }
    notePassed(ssl, PeerCheck::How::Pin, std::move(matched));
  } else if (st->caVerify) {
    notePassed(ssl, PeerCheck::How::Ca, "");
  }
  if (!st->identity.empty()) {
    X509* leaf = X509_STORE_CTX_get0_cert(sctx);
    if (!identityPasses(st->identity, leaf)) {
      // At depth 0: the alert is bad_certificate.
      X509_STORE_CTX_set_error_depth(sctx, 0);
      X509_STORE_CTX_set_current_cert(sctx, leaf);
      X509_STORE_CTX_set_error(sctx, X509_V_ERR_CERT_REJECTED);
      noteRefused(ssl, leaf);
      return 0;
    }
  }
  return 1;
}

int decryptedTicket(SSL* /*ssl*/, SSL_SESSION* session, const unsigned char* /*keyName*/,
                    size_t /*keyNameLen*/, SSL_TICKET_STATUS status, void* arg) {
  const auto* st = static_cast<const ContextState*>(arg);
  switch (status) {
    case SSL_TICKET_SUCCESS:
      return sessionPasses(*st, session) ? SSL_TICKET_RETURN_USE : SSL_TICKET_RETURN_IGNORE_RENEW;
    case SSL_TICKET_SUCCESS_RENEW:
      return sessionPasses(*st, session) ? SSL_TICKET_RETURN_USE_RENEW
                                         : SSL_TICKET_RETURN_IGNORE_RENEW;
    case SSL_TICKET_EMPTY:
    case SSL_TICKET_NO_DECRYPT:
      return SSL_TICKET_RETURN_IGNORE_RENEW;
    default:
      return SSL_TICKET_RETURN_ABORT;
  }
}

// Whether leaf's issuer has a CRL among crls that is in force and does not list it.
bool notRevoked(const std::vector<pki::X509CrlPtr>& crls, X509* leaf) {
  const auto now = static_cast<int64_t>(time(nullptr));
  bool covered = false;
  for (const auto& crl : crls) {
    if (X509_NAME_cmp(X509_CRL_get_issuer(crl.get()), X509_get_issuer_name(leaf)) != 0) {
      continue;
    }
    if (auto next = pki::nextUpdateOf(crl.get()); next && *next <= now) {
      return false;
    }
    X509_REVOKED* entry = nullptr;
    if (X509_CRL_get0_by_cert(crl.get(), &entry, leaf) == 1) {
      return false;
    }
    covered = true;
  }
  ERR_clear_error();
  return covered;
}

}  // namespace

Status addCrls(SSL_CTX* ctx, const std::vector<pki::X509CrlPtr>& crls, bool chain) {
  if (crls.empty()) {
    return std::nullopt;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const auto& crl : crls) {
    if (X509_STORE_add_crl(store, crl.get()) != 1) {
      const unsigned long e = ERR_peek_last_error();
      if (ERR_GET_REASON(e) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
        return pki::osslError("cannot add a CRL to a store");
      }
      ERR_clear_error();
    }
  }
  const unsigned long flags = X509_V_FLAG_CRL_CHECK | (chain ? X509_V_FLAG_CRL_CHECK_ALL : 0UL);
  X509_STORE_set_flags(store, flags);
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), flags);
  return std::nullopt;
}

bool sessionPasses(const ContextState& state, const SSL_SESSION* session) {
  X509* peer = SSL_SESSION_get0_peer(const_cast<SSL_SESSION*>(session));
  if (!state.identity.empty() && !identityPasses(state.identity, peer)) {
    return false;
  }
  return state.crls.empty() || peer == nullptr || notRevoked(state.crls, peer);
}

void recheckTickets(SSL_CTX* ctx, ContextState* state) {
  SSL_CTX_set_session_ticket_cb(ctx, nullptr, decryptedTicket, state);
}

X509* identityRefused(const SSL* ssl) {
  auto* note = static_cast<const Note*>(SSL_get_ex_data(ssl, noteIndex()));
  return note != nullptr ? note->refused.get() : nullptr;
}

void setVerify(SSL_CTX* ctx, int mode, ContextState* state) {
  SSL_CTX_set_verify(ctx, mode, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verifyPeer, state);
}

Status setTrust(SSL_CTX* ctx, const std::optional<std::vector<pki::X509Ptr>>& anchors) {
  if (!anchors) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return pki::osslError("cannot load the default trust roots");
    }
    return std::nullopt;
  }
  auto store = makeStore(*anchors);
  if (!store) {
    return store.error();
  }
  // Whatever the pool holds is trusted as it stands: an issuing CA named on its own, or a
  // peer's certificate itself, ends a chain without the root above it.
  X509_STORE_set_flags(store->get(), X509_V_FLAG_PARTIAL_CHAIN);
  SSL_CTX_set_cert_store(ctx, store->release());  // the context owns the store from here
  return std::nullopt;
}

Result<pki::X509StorePtr> makeStore(const std::vector<pki::X509Ptr>& certs) {
  pki::X509StorePtr store(X509_STORE_new());
  if (!store) {
    return pki::osslError("cannot create a certificate store");
  }
  for (const auto& c : certs) {
    if (X509_STORE_add_cert(store.get(), c.get()) != 1) {
      // The same certificate twice is no reason to fail.
      unsigned long e = ERR_peek_last_error();
      if (ERR_GET_REASON(e) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
        return pki::osslError("cannot add a certificate to a store");
      }
      ERR_clear_error();
    }
  }
  return store;
}

bool pinAccepts(X509_STORE* pins, X509* leaf, STACK_OF(X509) * presented, int purpose,
                std::string* matched) {
  if (pins == nullptr || leaf == nullptr) {
    return false;
  }
  // A pinned leaf is trusted as it stands, by equality: the pin is the trust.
  pki::X509StackPtr pinned(X509_STORE_get1_all_certs(pins));
  if (!pinned) {
    ERR_clear_error();
    return false;
  }
  for (int i = 0; i < sk_X509_num(pinned.get()); ++i) {
    if (X509_cmp(sk_X509_value(pinned.get(), i), leaf) == 0) {
      if (matched != nullptr) {
        *matched = sha256Hex(leaf);
      }
      return true;
    }
  }
  // Otherwise the chain must lead to a pinned certificate, which ends it wherever it sits,
  // and verify in full below it: dates, CA flags, path length and the purpose of the side.
  pki::X509StoreCtxPtr sctx(X509_STORE_CTX_new());
  if (!sctx || X509_STORE_CTX_init(sctx.get(), pins, leaf, presented) != 1 ||
      X509_STORE_CTX_set_purpose(sctx.get(), purpose) != 1) {
    ERR_clear_error();
    return false;
  }
  X509_STORE_CTX_set_flags(sctx.get(), X509_V_FLAG_PARTIAL_CHAIN);
  const bool ok = X509_verify_cert(sctx.get()) == 1;
  if (ok && matched != nullptr) {
    // The chain ends at the first pinned certificate it meets.
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(sctx.get());
    const int n = chain != nullptr ? sk_X509_num(chain) : 0;
    *matched = n > 0 ? sha256Hex(sk_X509_value(chain, n - 1)) : "";
  }
  ERR_clear_error();
  return ok;
}

std::string verifyFailure(const SSL* ssl) {
  auto* note = static_cast<const Note*>(SSL_get_ex_data(ssl, noteIndex()));
  return note != nullptr ? note->failure : std::string();
}

PeerCheck peerCheckOf(const SSL* ssl) {
  auto* note = static_cast<const Note*>(SSL_get_ex_data(ssl, noteIndex()));
  return note != nullptr && note->failure.empty() ? note->passed : PeerCheck{};
}

std::string sslErrorText(const SSL* ssl, const std::string& fallback) {
  std::string note = ssl != nullptr ? verifyFailure(ssl) : std::string();
  if (!note.empty()) {
    ERR_clear_error();
    return note;
  }
  return pki::drainErrors(fallback);
}

}  // namespace kavrik::tls

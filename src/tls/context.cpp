/*
 * Assembles OpenSSL contexts from the server and client parameters and creates the connection
 * objects that run on them. The plural builders go through makeEach, which copies certificates,
 * keys, pools and CRLs into each library context before calling the single-context builder. A
 * builder configures the raw context and fills a ContextState beside it, then hands that state
 * over through attachState; newClientSsl later reads it back to learn whether a name must be
 * verified. On the server side one SharedSessions, obtained before the first context is built,
 * gives the contexts of a build the same session context, ticket keys and cache. A failed step
 * returns its error, and the smart pointers release what was built so far.
 */
#include "tls/context.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <memory>
#include <type_traits>

#include "tls/cert_select.h"
#include "tls/context_state.h"
#include "tls/session_cache.h"
#include "tls/settings.h"
#include "tls/verify.h"
#include "util/unicode.h"

namespace kavrik::tls {

namespace {

bool isIpAddress(const std::string& name) {
  std::array<unsigned char, 16> buf{};
  return inet_pton(AF_INET, name.c_str(), buf.data()) == 1 ||
         inet_pton(AF_INET6, name.c_str(), buf.data()) == 1;
}

void commonOptions(SSL_CTX* ctx) {
  // SSL_OP_IGNORE_UNEXPECTED_EOF makes a peer that closes the transport without close_notify look
  // like an orderly end of stream, so readers see no protocol error for it.
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Idle connections give their read and write buffers back, which matters when many tunnels are
  // open but quiet.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
}

Status setPins(ContextState& st, std::optional<std::vector<pki::X509Ptr>> pins) {
  if (!pins) {
    // nullopt is success here. st.pins stays unset, and makeServerContext takes that as "no
    // pinning" when it settles the verify mode.
    return std::nullopt;
  }
  auto store = makeStore(*pins);
  if (!store) {
    return store.error();
  }
  st.pins = std::move(*store);
  return std::nullopt;
}

Result<pki::SslCtxPtr> newContext(bool server, OSSL_LIB_CTX* lib) {
  // The OpenSSL error queue belongs to the thread and outlives calls, so an old entry is dropped
  // before it can pass for the cause of a failure below.
  ERR_clear_error();
  pki::SslCtxPtr ctx(
      SSL_CTX_new_ex(lib, nullptr, server ? TLS_server_method() : TLS_client_method()));
  if (!ctx) {
    return pki::osslError("cannot create a TLS context");
  }
  commonOptions(ctx.get());
  return ctx;
}

Result<std::vector<pki::TlsCertificate>> copyCerts(const std::vector<pki::TlsCertificate>& certs,
                                                   OSSL_LIB_CTX* lib) {
  // Order is kept, because the first certificate is the one the builders install as the default.
  // One failed copy discards the whole list.
  std::vector<pki::TlsCertificate> out;
  for (const auto& c : certs) {
    auto copy = pki::copyTlsCertificate(c, lib);
    if (!copy) {
      return copy.error();
    }
    out.push_back(std::move(*copy));
  }
  return out;
}

Result<std::optional<std::vector<pki::X509Ptr>>> copyPool(
    const std::optional<std::vector<pki::X509Ptr>>& pool, OSSL_LIB_CTX* lib) {
  if (!pool) {
    // A successful result holding no pool. Absent must not turn into empty: an absent pool of
    // anchors stands for the default trust roots.
    return std::optional<std::vector<pki::X509Ptr>>();
  }
  std::vector<pki::X509Ptr> out;
  for (const auto& c : *pool) {
    auto copy = pki::copyX509(c.get(), lib);
    if (!copy) {
      return copy.error();
    }
    out.push_back(std::move(*copy));
  }
  return std::optional<std::vector<pki::X509Ptr>>(std::move(out));
}

// params with every certificate and key copied into lib; the settings as they are.
template <class Params>
Result<Params> copyParams(const Params& params, OSSL_LIB_CTX* lib) {
  // Fields are carried over one by one, so a field added to either params struct must be added
  // here too. Otherwise it would keep its default in copied builds yet work in the single default
  // context, which skips this function.
  Params out;
  auto certs = copyCerts(params.certs, lib);
  if (!certs) {
    return certs.error();
  }
  out.certs = std::move(*certs);
  auto pins = copyPool(params.pins, lib);
  if (!pins) {
    return pins.error();
  }
  out.pins = std::move(*pins);
  out.settings = params.settings;
  out.identity = params.identity;
  out.crlChain = params.crlChain;
  out.verifyDepth = params.verifyDepth;
  for (const auto& crl : params.crls) {
    auto copy = pki::copyCrl(crl.get(), lib);
    if (!copy) {
      return copy.error();
    }
    out.crls.push_back(std::move(*copy));
  }
  // The branch not taken is discarded at compile time; it has to be, since ClientParams has no
  // clientAuth and ServerParams no skipVerify.
  if constexpr (std::is_same_v<Params, ServerParams>) {
    out.clientAuth = params.clientAuth;
    out.sessionContext = params.sessionContext;
    out.ticketKeys = params.ticketKeys;
    out.ticketLifetime = params.ticketLifetime;
    auto cas = copyPool(params.clientCAs, lib);
    if (!cas) {
      return cas.error();
    }
    out.clientCAs = std::move(*cas);
  } else {
    out.skipVerify = params.skipVerify;
    auto roots = copyPool(params.rootCAs, lib);
    if (!roots) {
      return roots.error();
    }
    out.rootCAs = std::move(*roots);
  }
  return out;
}

// One context per library context, each made by make from its own copy of params.
template <class Params, class Make>
Result<std::vector<pki::SslCtxPtr>> makeEach(Params params, std::span<OSSL_LIB_CTX* const> libs,
                                             Make make) {
  std::vector<pki::SslCtxPtr> out;
  // Only the lone default library context can take params without copying. A single non-null
  // library context goes through the loop, and so does a null entry among several: {null, A} makes
  // two copies.
  if (libs.size() == 1 && libs.front() == nullptr) {
    auto ctx = make(std::move(params), nullptr);
    if (!ctx) {
      return ctx.error();
    }
    out.push_back(std::move(*ctx));
    return out;
  }
  for (OSSL_LIB_CTX* lib : libs) {
    auto copy = copyParams(params, lib);
    if (!copy) {
      return copy.error();
    }
    auto ctx = make(std::move(*copy), lib);
    if (!ctx) {
      return ctx.error();
    }
    out.push_back(std::move(*ctx));
  }
  return out;
}

}  // namespace

Result<SharedSessions> SharedSessions::draw() {
  SharedSessions s;
  ERR_clear_error();
  // The session context only has to differ from others, so the public generator will do; the
  // ticket keys are secret and come from the private one. Both calls return 1 on success.
  if (RAND_bytes(s.sid.data(), static_cast<int>(s.sid.size())) != 1 ||
      RAND_priv_bytes(s.ticketKeys.data(), static_cast<int>(s.ticketKeys.size())) != 1) {
    return pki::osslError("cannot draw the session keys");
  }
  s.cache = std::make_shared<SessionCache>();
  return s;
}

Result<SharedSessions> SharedSessions::ofPolicy(const SessionContext& sid,
                                                std::span<const pki::TicketKey> fileKeys) {
  auto policy = policySessions(sid);
  if (!policy) {
    return policy.error();
  }
  SharedSessions s;
  s.sid = sid;
  s.ticketKeys = (*policy)->ticketKeys;
  // The cache keeps the policy's state, and so its keys, alive for as long as any context.
  s.cache = std::shared_ptr<SessionCache>(*policy, &(*policy)->cache);
  // Without file keys s.fileKeys stays empty, which makes makeServerContext install ticketKeys
  // instead.
  if (!fileKeys.empty()) {
    auto derived = deriveTicketKeys(fileKeys, sid);
    if (!derived) {
      return derived.error();
    }
    s.fileKeys = std::move(*derived);
  }
  return s;
}

// Declaring a destructor suppresses the implicit move, so handing the struct on copies it, and
// each copy wipes its own array. OPENSSL_cleanse is used because a plain memset of dying memory
// may be optimized away.
SharedSessions::~SharedSessions() { OPENSSL_cleanse(ticketKeys.data(), ticketKeys.size()); }

ClientAuth parseClientAuth(std::string_view value) {
  const std::string v = util::lowerUnicode(value);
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
  // Values that match nothing above end here, the empty one included. "Required" does not, since
  // it was lower-cased first.
  return ClientAuth::None;
}

Result<pki::SslCtxPtr> makeServerContext(ServerParams params, OSSL_LIB_CTX* lib,
                                         const SharedSessions* shared) {
  // Checked up front because certs.front() is read below, which is undefined on an empty vector.
  if (params.certs.empty()) {
    return Error("no server certificate");
  }
  auto made = newContext(true, lib);
  if (!made) {
    return made.error();
  }
  pki::SslCtxPtr ctx = std::move(*made);
  SSL_CTX* c = ctx.get();

  // Sessions are never resumed under another policy: each has its own session context, cache
  // and ticket keys (drawn at random by every context that shares nothing).
  std::array<unsigned char, SSL_MAX_SID_CTX_LENGTH> sid{};
  if (shared != nullptr) {
    sid = shared->sid;
  } else if (RAND_bytes(sid.data(), static_cast<int>(sid.size())) != 1) {
    return pki::osslError("cannot set the session context");
  }
  if (SSL_CTX_set_session_id_context(c, sid.data(), static_cast<unsigned int>(sid.size())) != 1) {
    return pki::osslError("cannot set the session context");
  }
  if (shared != nullptr && shared->fileKeys.empty()) {
    // shared is const and the OpenSSL call takes a mutable pointer, hence the local copy. It is
    // wiped before the result is tested, so neither path leaves the keys on the stack. The call
    // accepts only the exact key length, here 80 bytes.
    auto keys = shared->ticketKeys;
    const bool set =
        SSL_CTX_set_tlsext_ticket_keys(c, keys.data(), static_cast<long>(keys.size())) == 1;
    OPENSSL_cleanse(keys.data(), keys.size());
    if (!set) {
      return pki::osslError("cannot set the session ticket keys");
    }
  }
  if (params.ticketLifetime > 0) {
    SSL_CTX_set_timeout(c, params.ticketLifetime);
  }

  // Gives the context a default certificate; the selection callback installed below chooses per
  // handshake. The context holds its own references, so params.certs can still be moved into the
  // state later.
  if (auto err = useCertificate(nullptr, c, params.certs.front())) {
    return *err;
  }

  auto st = std::make_unique<ContextState>();
  st->server = true;
  if (shared != nullptr) {
    st->sessions = shared->cache;
    if (!shared->fileKeys.empty()) {
      if (auto err = installTicketKeys(c, *st, shared->fileKeys, lib)) {
        return *err;
      }
    }
  }
  // A resumption verifies nothing, so the sessions of a context with identity rules or CRLs
  // are checked again when they come back: session IDs in a cache of its own (whose lookup
  // checks), tickets when they are decrypted.
  const bool recheck = !params.crlChain && (!params.identity.empty() || !params.crls.empty());
  // recheck is false under crlChain because sessions and tickets are switched off at the end
  // anyway. A shared cache is kept as it is; only a context without one gets its own here.
  if (recheck && !st->sessions) {
    st->sessions = std::make_shared<SessionCache>();
  }
  const bool verifying = params.clientAuth == ClientAuth::VerifyIfGiven ||
                         params.clientAuth == ClientAuth::RequireAndVerify;
  // Covers the CA check alone. Request and RequireAny leave it false, and pins are recorded
  // separately in st->pins.
  st->caVerify = verifying;
  if (auto err = setPins(*st, std::move(params.pins))) {
    return *err;
  }

  // On a server SSL_VERIFY_PEER sends the certificate request, and SSL_VERIFY_FAIL_IF_NO_PEER_CERT
  // ends the handshake if the client answers with none.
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
  // A pin, or an identity rule, that could be dodged by sending no certificate would pin
  // nothing.
  if (st->pins || !params.identity.empty()) {
    // With ClientAuth::None and a pin, mode goes from SSL_VERIFY_NONE to both flags while caVerify
    // stays false. The test reads params.identity, so it must precede the move of the rules into
    // the state.
    mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  }
  if (verifying) {
    if (auto err = setTrust(c, params.clientCAs)) {
      return *err;
    }
    if (params.clientCAs) {
      for (const auto& ca : *params.clientCAs) {
        // Puts the CA's name in the certificate request, to help the client choose; trust itself
        // comes from setTrust. A failed add is not reported, and its error entry is cleared after
        // the loop.
        SSL_CTX_add_client_CA(c, ca.get());
      }
      ERR_clear_error();
    }
    if (auto err = addCrls(c, params.crls, params.crlChain)) {
      return *err;
    }
  }
  if (params.verifyDepth > 0) {
    SSL_CTX_set_verify_depth(c, params.verifyDepth);
  }
  // The raw pointer stays good when st is moved below: moving a unique_ptr changes the owner, not
  // the object's address.
  setVerify(c, mode, st.get());
  st->identity = std::move(params.identity);
  st->crls = std::move(params.crls);
  if (recheck) {
    recheckTickets(c, st.get());
  }

  st->certs = std::move(params.certs);
  // Must be read before the move into attachState, after which st is null.
  const bool sharedCache = static_cast<bool>(st->sessions);
  if (auto err = attachState(c, std::move(st))) {
    return *err;
  }
  if (sharedCache) {
    SessionCache::install(c);
  }
  setCertificateSelection(c, true);

  if (auto err = applySettings(c, params.settings, true)) {
    return *err;
  }
  if (params.crlChain) {
    // A session keeps the peer's certificate but not its chain: nothing to check again.
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    // Both calls are needed. The option ends tickets up to TLS 1.2, but under TLS 1.3 it only
    // switches to stateful ones, which a ticket count of 0 stops. Coming after applySettings, they
    // have the last word.
    SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(c, 0);
  }
  return ctx;
}

Result<std::vector<pki::SslCtxPtr>> makeServerContexts(ServerParams params,
                                                       std::span<OSSL_LIB_CTX* const> libs) {
  if (params.sessionContext) {
    // A session context selects the policy's lasting keys and cache, even for a single context.
    // The lambda may capture shared by reference because makeEach finishes before this function
    // returns.
    auto shared = SharedSessions::ofPolicy(*params.sessionContext, params.ticketKeys);
    if (!shared) {
      return shared.error();
    }
    return makeEach(std::move(params), libs, [&](ServerParams p, OSSL_LIB_CTX* lib) {
      return makeServerContext(std::move(p), lib, &*shared);
    });
  }
  if (libs.size() == 1) {
    return makeEach(std::move(params), libs, [](ServerParams p, OSSL_LIB_CTX* lib) {
      return makeServerContext(std::move(p), lib);
    });
  }
  // Drawn once, outside the loop: with three library contexts, all three get the same keys and
  // cache. A draw per context would break resumption across event loops.
  auto shared = SharedSessions::draw();
  if (!shared) {
    return shared.error();
  }
  return makeEach(std::move(params), libs, [&](ServerParams p, OSSL_LIB_CTX* lib) {
    return makeServerContext(std::move(p), lib, &*shared);
  });
}

Result<std::vector<pki::SslCtxPtr>> makeClientContexts(ClientParams params,
                                                       std::span<OSSL_LIB_CTX* const> libs) {
  return makeEach(std::move(params), libs, [](ClientParams p, OSSL_LIB_CTX* lib) {
    return makeClientContext(std::move(p), lib);
  });
}

Result<pki::SslCtxPtr> makeClientContext(ClientParams params, OSSL_LIB_CTX* lib) {
  auto made = newContext(false, lib);
  if (!made) {
    return made.error();
  }
  pki::SslCtxPtr ctx = std::move(*made);
  SSL_CTX* c = ctx.get();
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);

  // Unlike a server, a client may have no certificate at all.
  if (!params.certs.empty()) {
    if (auto err = useCertificate(nullptr, c, params.certs.front())) {
      return *err;
    }
  }

  auto st = std::make_unique<ContextState>();
  st->server = false;
  st->caVerify = !params.skipVerify;
  // With skipVerify set, CRLs, identity rules and the depth limit are left out along with roots
  // and pins, even when params supplies them.
  if (!params.skipVerify) {
    if (auto err = setPins(*st, std::move(params.pins))) {
      return *err;
    }
    if (auto err = setTrust(c, params.rootCAs)) {
      return *err;
    }
    if (auto err = addCrls(c, params.crls, params.crlChain)) {
      return *err;
    }
    if (params.verifyDepth > 0) {
      SSL_CTX_set_verify_depth(c, params.verifyDepth);
    }
    st->identity = std::move(params.identity);
  }
  // The callback runs even when nothing is verified, so the chain is not checked in vain.
  setVerify(c, params.skipVerify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, st.get());
  st->certs = std::move(params.certs);
  if (auto err = attachState(c, std::move(st))) {
    return *err;
  }
  setCertificateSelection(c, false);

  if (auto err = applySettings(c, params.settings, false)) {
    return *err;
  }
  return ctx;
}

Result<pki::SslPtr> newServerSsl(SSL_CTX* ctx) {
  ERR_clear_error();
  // SSL_new takes its own reference to the context, so the connection keeps it alive after the
  // caller lets go.
  pki::SslPtr ssl(SSL_new(ctx));
  if (!ssl) {
    return pki::osslError("cannot create a TLS connection");
  }
  return ssl;
}

Result<pki::SslPtr> newClientSsl(SSL_CTX* ctx, const std::string& serverName) {
  ERR_clear_error();
  const ContextState* st = stateOf(ctx);
  const bool verify = st != nullptr && st->caVerify;
  if (verify && serverName.empty()) {
    return Error("no server name to verify the server certificate against");
  }
  pki::SslPtr ssl(SSL_new(ctx));
  if (!ssl) {
    return pki::osslError("cannot create a TLS connection");
  }
  const bool ip = isIpAddress(serverName);
  if (!serverName.empty() && !ip && SSL_set_tlsext_host_name(ssl.get(), serverName.c_str()) != 1) {
    return pki::osslError("cannot set the server name");
  }
  if (verify) {
    // These parameters belong to the connection and must not be freed here. Setting the name on
    // them rather than on the context lets connections to different servers share one context.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    // A wildcard must fill its whole label: "*.example.com" can match, "www*.example.com" cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, serverName.c_str())
                      : X509_VERIFY_PARAM_set1_host(param, serverName.c_str(), serverName.size());
    if (ok != 1) {
      return pki::osslError("cannot set the name to verify");
    }
  }
  return ssl;
}

}  // namespace kavrik::tls

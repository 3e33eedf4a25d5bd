#include "tls/context.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <memory>

#include "tls/cert_select.h"
#include "tls/context_state.h"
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

  if (auto err = UseCertificate(nullptr, c, params.certs.front())) {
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
  SetCertificateSelection(c, true);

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
    if (auto err = UseCertificate(nullptr, c, params.certs.front())) {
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
  SetCertificateSelection(c, false);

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

#include "tls/profile.h"

#include "pki/certificates.h"
#include "pki/x509_keypair.h"

namespace kavrik::tls {

namespace {

bool hasEntries(const auto& list) { return list && !list->empty(); }

// The certificates of every CA entry of one side, warning once for each entry that yields
// none; the pool stays in place even when it ends up empty.
std::vector<pki::X509Ptr> buildPool(const config::List<config::CertItem>& items,
                                    console::Sink& out) {
  std::vector<pki::X509Ptr> pool;
  for (const auto& item : *items) {
    auto found = pki::poolCertificates(item.CertPem);
    if (found.empty()) {
      out.warn("Falied to load CA certificate file: %s.", {item.CertFile});
    }
    for (auto& c : found) {
      pool.push_back(std::move(c));
    }
  }
  return pool;
}

std::vector<pki::X509Ptr> buildPins(const config::List<config::CertItem>& items) {
  std::vector<pki::X509Ptr> pins;
  if (!items) {
    return pins;
  }
  for (const auto& item : *items) {
    for (auto& c : pki::pinnedCertificates(item.CertPem)) {
      pins.push_back(std::move(c));
    }
  }
  return pins;
}

}  // namespace

console::Fatal checkConnectCustom(const config::Tunnel& tunnel) {
  Settings fresh;
  if (Status err = applyCustom(tunnel.Connect.Custom, fresh)) {
    return console::StatusLine::fatal(2, "Tunnel %s connect settings is invalid.", {tunnel.Name()},
                                      err);
  }
  return std::nullopt;
}

Result<ServerParams, console::StatusLine> listenerParams(const config::Tunnel& tunnel,
                                                         console::Sink& out) {
  const config::TCPListen& listen = tunnel.Listen;
  ServerParams params;
  if (listen.Certs) {
    for (const auto& entry : *listen.Certs) {
      auto pair = pki::X509KeyPair(entry.CertPem, entry.KeyPem, entry.Passphrase);
      if (!pair) {
        out.warn("Failed to load server certificate: %s.", {entry.CertFile}, pair.error());
        continue;
      }
      params.certs.push_back(std::move(*pair));
    }
  }
  params.clientAuth = parseClientAuth(listen.ClientAuth);
  if (hasEntries(listen.CADatas)) {
    params.clientCAs = buildPool(listen.CADatas, out);
  }
  if (listen.ClientVerify == "cert") {
    params.pins = buildPins(listen.CADatas);
  }
  if (Status err = applyCustom(listen.Custom, params.settings)) {
    return console::StatusLine::fatal(2, "Tunnel %s listen settings is invalid.", {tunnel.Name()},
                                      err);
  }
  return params;
}

Result<std::vector<pki::SslCtxPtr>> buildListenerContexts(ServerParams params,
                                                          std::span<OSSL_LIB_CTX* const> libs) {
  if (params.certs.empty()) {
    return Error("no server certificate could be loaded");
  }
  return makeServerContexts(std::move(params), libs);
}

std::shared_ptr<const BackendProfile> BackendProfile::build(const config::Tunnel& tunnel,
                                                            std::span<OSSL_LIB_CTX* const> libs) {
  const config::TCPConnect& connect = tunnel.Connect;
  auto p = std::make_shared<BackendProfile>(Token{});
  const std::string name = tunnel.Name();
  p->serverName_ =
      connect.ServerName.empty() && connect.Unix.empty() ? connect.Addr : connect.ServerName;

  ClientParams params;
  if (connect.Certs) {
    int index = 0;
    for (const auto& entry : *connect.Certs) {
      auto pair = pki::X509KeyPair(entry.CertPem, entry.KeyPem, entry.Passphrase);
      if (pair) {
        params.certs.push_back(std::move(*pair));
      } else {
        p->warnings_.warn("Failed to load client certificate and private key: %s - %d.",
                          {name, index}, pair.error());
      }
      ++index;
    }
  }
  params.skipVerify = connect.ServerVerify == "skip";
  // The root pool is switched on by the CA file names, though its certificates come from the
  // loaded texts.
  if (hasEntries(connect.CACerts) && !params.skipVerify) {
    params.rootCAs =
        connect.CADatas ? buildPool(connect.CADatas, p->warnings_) : std::vector<pki::X509Ptr>{};
  }
  if (connect.ServerVerify == "cert") {
    params.pins = buildPins(connect.CADatas);
  }
  if (Status err = applyCustom(connect.Custom, params.settings)) {
    p->warnings_.warn("Tunnel %s connect settings is invalid.", {name}, err);
  }

  OSSL_LIB_CTX* const defaultLib = nullptr;
  if (libs.empty()) {
    libs = std::span(&defaultLib, 1);
  }
  auto ctxs = makeClientContexts(std::move(params), libs);
  if (ctxs) {
    p->ctxs_ = std::move(*ctxs);
  } else {
    p->ctxError_ = ctxs.error();
  }
  return p;
}

Result<pki::SslPtr> BackendProfile::newConnection(console::Sink& out, size_t loop) const {
  warnings_.replay(out);
  if (ctxError_) {
    return *ctxError_;
  }
  return newClientSsl(ctxs_[loop % ctxs_.size()].get(), serverName_);
}

}  // namespace kavrik::tls

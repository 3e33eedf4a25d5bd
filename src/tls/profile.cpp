#include "tls/profile.h"

#include "console/status.h"
#include "pki/certificates.h"
#include "pki/x509_keypair.h"

namespace kavrik::tls {

namespace {

bool hasEntries(const auto& list) { return list && !list->empty(); }

// The certificates of every CA entry of one side, warning once for each entry that yields
// none; the pool stays in place even when it ends up empty.
std::vector<pki::X509Ptr> buildPool(const config::List<config::CertItem>& items,
                                    std::vector<std::string>& failed) {
  std::vector<pki::X509Ptr> pool;
  for (const auto& item : *items) {
    auto found = pki::PoolCertificates(item.CertPem);
    if (found.empty()) {
      failed.push_back(item.CertFile);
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
    for (auto& c : pki::PinnedCertificates(item.CertPem)) {
      pins.push_back(std::move(c));
    }
  }
  return pins;
}

void warnCa(const std::vector<std::string>& failed, bool mono) {
  for (const auto& file : failed) {
    console::OutputError(false, -1, mono, "Falied to load CA certificate file: %s.", {file});
  }
}

}  // namespace

void checkConnectCustom(const config::Tunnel& tunnel, bool mono) {
  Settings fresh;
  console::CheckError(applyCustom(tunnel.Connect.Custom, fresh), true, 2, mono,
                      "Tunnel %s connect settings is invalid.", {tunnel.Name()});
}

Result<pki::SslCtxPtr> BuildListenerContext(const config::Tunnel& tunnel, bool mono) {
  const config::TCPListen& listen = tunnel.Listen;
  ServerParams params;
  if (listen.Certs) {
    for (const auto& entry : *listen.Certs) {
      auto pair = pki::X509KeyPair(entry.CertPem, entry.KeyPem, entry.Passphrase);
      if (console::CheckError(pair.status(), false, -1, mono,
                              "Failed to load server certificate: %s.", {entry.CertFile})) {
        continue;
      }
      params.certs.push_back(std::move(*pair));
    }
  }
  params.clientAuth = ParseClientAuth(listen.ClientAuth);
  if (hasEntries(listen.CADatas)) {
    std::vector<std::string> failed;
    params.clientCAs = buildPool(listen.CADatas, failed);
    warnCa(failed, mono);
  }
  if (listen.ClientVerify == "cert") {
    params.pins = buildPins(listen.CADatas);
  }
  console::CheckError(applyCustom(listen.Custom, params.settings), true, 2, mono,
                      "Tunnel %s listen settings is invalid.", {tunnel.Name()});
  if (params.certs.empty()) {
    return Error("no server certificate could be loaded");
  }
  return MakeServerContext(std::move(params));
}

std::shared_ptr<const BackendProfile> BackendProfile::Build(const config::Tunnel& tunnel) {
  const config::TCPConnect& connect = tunnel.Connect;
  auto p = std::make_shared<BackendProfile>(Token{});
  p->tunnelName_ = tunnel.Name();
  p->serverName_ = connect.ServerName.empty() ? connect.Addr : connect.ServerName;

  ClientParams params;
  if (connect.Certs) {
    int index = 0;
    for (const auto& entry : *connect.Certs) {
      auto pair = pki::X509KeyPair(entry.CertPem, entry.KeyPem, entry.Passphrase);
      if (pair) {
        params.certs.push_back(std::move(*pair));
      } else {
        p->certFailures_.emplace_back(index, pair.error());
      }
      ++index;
    }
  }
  params.skipVerify = connect.ServerVerify == "skip";
  // The root pool is switched on by the CA file names, though its certificates come from the
  // loaded texts.
  if (hasEntries(connect.CACerts) && !params.skipVerify) {
    params.rootCAs =
        connect.CADatas ? buildPool(connect.CADatas, p->caFailures_) : std::vector<pki::X509Ptr>{};
  }
  if (connect.ServerVerify == "cert") {
    params.pins = buildPins(connect.CADatas);
  }
  p->customError_ = applyCustom(connect.Custom, params.settings);

  auto ctx = MakeClientContext(std::move(params));
  if (ctx) {
    p->ctx_ = std::move(*ctx);
  } else {
    p->ctxError_ = ctx.error();
  }
  return p;
}

Result<pki::SslPtr> BackendProfile::NewConnection(bool mono) const {
  for (const auto& [index, err] : certFailures_) {
    console::CheckError(err, false, -1, mono,
                        "Failed to load client certificate and private key: %s - %d.",
                        {tunnelName_, index});
  }
  warnCa(caFailures_, mono);
  console::CheckError(customError_, false, -1, mono, "Tunnel %s connect settings is invalid.",
                      {tunnelName_});
  if (ctxError_) {
    return *ctxError_;
  }
  return NewClientSsl(ctx_.get(), serverName_);
}

}  // namespace kavrik::tls

/*
 * Turns a tunnel's configuration record into the TLS parameters of its two sides and refuses trust
 * settings that cannot work. checkTrustSettings uses the same rule builders as the later
 * construction, so a tunnel that passed it yields its identity rules again without error. On the
 * listen side, listenerParams gathers certificates, pools, rules and session settings, and
 * buildListenerContexts makes contexts from them. On the connect side, BackendProfile::build does
 * both and keeps its warnings and any error inside the profile, and newConnection brings them out
 * at each dial.
 */
#include "tls/profile.h"

#include <algorithm>
#include <string>
#include <vector>

#include "pki/certificates.h"
#include "pki/crl.h"
#include "pki/ticket_keys.h"
#include "pki/x509_keypair.h"
#include "tls/server_names.h"
#include "util/strings.h"

namespace kavrik::tls {

namespace {

bool hasEntries(const auto& list) { return list && !list->empty(); }

// The certificates of every CA entry of one side, warning once for each entry that yields
// none; the pool stays in place even when it ends up empty.
std::vector<pki::X509Ptr> buildPool(const config::List<config::CertItem>& items,
                                    console::Sink& out) {
  // items must not be null here: it is dereferenced without a test, so callers check the list
  // first, unlike with buildPins, which takes a null list as no pins.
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

// The listener's sessions: bound to its policy, sealed with the keys of its ticket-key file
// when it names one (loaded and checked with the credentials).
Status sessionSettings(const config::TCPListen& listen, ServerParams& params) {
  SessionPolicy policy;
  policy.address = listen.Addr;
  policy.port = listen.Port;
  policy.clientAuth = listen.ClientAuth;
  policy.clientVerify = listen.ClientVerify;
  // The names routed to it, in their one form and order (groupEndpoints has checked them).
  if (listen.ServerNames) {
    for (const std::string& name : *listen.ServerNames) {
      if (auto n = normaliseServerName(name)) {
        policy.serverNames.push_back(std::move(*n));
      }
    }
    // Sorting comes first because std::unique drops only neighbouring equals. The names
    // "B.example.com", "a.example.com" and "b.example.com." become "a.example.com" and
    // "b.example.com", so listing them in another order or twice gives the same policy.
    std::sort(policy.serverNames.begin(), policy.serverNames.end());
    policy.serverNames.erase(std::unique(policy.serverNames.begin(), policy.serverNames.end()),
                             policy.serverNames.end());
  }
  auto context = policyContext(policy, params.clientCAs, params.pins);
  if (!context) {
    return context.error();
  }
  params.sessionContext = *context;
  if (!listen.TicketKeys.empty()) {
    // The keys come from the loaded text; the file name serves as the switch and as the prefix of
    // the error.
    auto keys = pki::parseTicketKeys(listen.TicketKeysData);
    if (!keys) {
      return Error(listen.TicketKeys + ": " + keys.error().text);
    }
    params.ticketKeys = std::move(*keys);
  }
  params.ticketLifetime = listen.TicketLifetime;
  return std::nullopt;
}

// One configuration list with its key for messages and the kind of its entries. It points into the
// configuration record, which must outlive the rulesOf call.
struct RuleList {
  const char* key;
  const config::List<std::string>* list;
  RuleKind kind;
};

// The rules of lists, or the first entry that can never match, with its key.
Result<IdentityRules> rulesOf(std::initializer_list<RuleList> lists, std::string* firstKey) {
  IdentityRules rules;
  for (const RuleList& l : lists) {
    if (!hasEntries(*l.list)) {
      continue;
    }
    // Set before the entries are parsed, so a non-empty firstKey tells the caller that some rule
    // is configured, and names it in messages. With allow-dns and allow-uri both filled it stays
    // "allow-dns". The caller must pass an empty string.
    if (firstKey->empty()) {
      *firstKey = l.key;
    }
    for (const std::string& text : **l.list) {
      if (Status err = addRule(rules, l.kind, text)) {
        return Error(std::string(l.key) + ": " + err->text);
      }
    }
  }
  return rules;
}

Result<IdentityRules> listenRules(const config::TCPListen& l, std::string* firstKey) {
  return rulesOf({{"allow-cn", &l.AllowCN, RuleKind::Cn},
                  {"allow-dns", &l.AllowDNS, RuleKind::Dns},
                  {"allow-uri", &l.AllowURI, RuleKind::Uri},
                  {"allow-email", &l.AllowEmail, RuleKind::Email},
                  {"allow-ip", &l.AllowIP, RuleKind::Ip}},
                 firstKey);
}

Result<IdentityRules> connectRules(const config::TCPConnect& c, std::string* firstKey) {
  return rulesOf({{"verify-cn", &c.VerifyCN, RuleKind::Cn},
                  {"verify-dns", &c.VerifyDNS, RuleKind::Dns},
                  {"verify-uri", &c.VerifyURI, RuleKind::Uri}},
                 firstKey);
}

// The settings of revocation and depth that every side shares: why they cannot work.
Status revocationError(const config::List<std::string>& crlFiles,
                       const config::List<std::string>& caFiles, const std::string& crlCheck,
                       int32_t depth) {
  if (depth < 0) {
    return Error("verify-depth: " + std::to_string(depth) + " is negative");
  }
  if (!crlCheck.empty() && crlCheck != "chain") {
    return Error("crl-check: " + util::quote(crlCheck) + R"( is neither empty nor "chain")");
  }
  if (hasEntries(crlFiles) && !hasEntries(caFiles)) {
    return Error("crl needs ca: the system's trust roots come with no CRLs");
  }
  return std::nullopt;
}

// The CRLs of a side's loaded texts.
std::vector<pki::X509CrlPtr> crlsOf(const config::List<config::CertItem>& datas) {
  std::vector<pki::X509CrlPtr> crls;
  if (datas) {
    for (const auto& item : *datas) {
      if (auto found = pki::crlsOf(item.CertPem)) {
        for (auto& crl : *found) {
          crls.push_back(std::move(crl));
        }
      }
    }
  }
  return crls;
}

// Why the trust settings of the listen side cannot work, or none.
Status listenTrustError(const config::TCPListen& listen, bool tlsListener) {
  std::string firstKey;
  auto rules = listenRules(listen, &firstKey);
  if (!rules) {
    return rules.error();
  }
  const ClientAuth auth = parseClientAuth(listen.ClientAuth);
  const bool verifies = auth == ClientAuth::VerifyIfGiven || auth == ClientAuth::RequireAndVerify;
  // Identity rules need a certificate that was checked in some way, and pinning counts:
  // client-verify cert satisfies them even when client-auth does not verify. On a listener without
  // TLS neither helps.
  if (!firstKey.empty() && (!tlsListener || (!verifies && listen.ClientVerify != "cert"))) {
    return Error(firstKey +
                 " needs a verified client certificate: client-auth required or optional, or "
                 "client-verify cert");
  }
  // Pinning is not enough for CRLs, unlike for the rules above: client-auth itself must verify
  // against the CAs.
  if (hasEntries(listen.CRLFiles) && (!tlsListener || !verifies)) {
    return Error(
        "crl needs client certificates verified against ca: client-auth required or "
        "optional");
  }
  return revocationError(listen.CRLFiles, listen.CACerts, listen.CRLCheck, listen.VerifyDepth);
}

Status connectTrustError(const config::TCPConnect& connect) {
  std::string firstKey;
  auto rules = connectRules(connect, &firstKey);
  if (!rules) {
    return rules.error();
  }
  const bool tlsKeys = !firstKey.empty() || hasEntries(connect.CRLFiles);
  if (tlsKeys && !connect.ConnectTLS) {
    return Error((firstKey.empty() ? std::string("crl") : firstKey) + " needs tls");
  }
  if (tlsKeys && connect.ServerVerify == "skip") {
    return Error((firstKey.empty() ? std::string("crl") : firstKey) +
                 " needs the server's certificate verified: server-verify is skip");
  }
  // Reached without tls or with server-verify skip too, so a negative verify-depth or an unknown
  // crl-check fails there as well.
  return revocationError(connect.CRLFiles, connect.CACerts, connect.CRLCheck, connect.VerifyDepth);
}

}  // namespace

// The connect side is checked first, so a tunnel with both sides wrong reports the connect
// settings. The listener counts as TLS when it has at least one certificate entry, whether or not
// that entry loads.
console::Fatal checkTrustSettings(const config::Tunnel& tunnel) {
  const bool tlsListener = tunnel.Listen.Certs && !tunnel.Listen.Certs->empty();
  if (Status err = connectTrustError(tunnel.Connect)) {
    return console::StatusLine::fatal(2, "Tunnel %s connect settings is invalid.", {tunnel.Name()},
                                      err);
  }
  if (Status err = listenTrustError(tunnel.Listen, tlsListener)) {
    return console::StatusLine::fatal(2, "Tunnel %s listen settings is invalid.", {tunnel.Name()},
                                      err);
  }
  return std::nullopt;
}

console::Fatal checkConnectCustom(const config::Tunnel& tunnel) {
  // The parsed settings are thrown away: this run is for the error alone. BackendProfile::build
  // applies the same text again and there merely warns.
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
      // One bad pair costs a warning and that certificate, not the listener; buildListenerContexts
      // fails when none is left.
      if (!pair) {
        out.warn("Failed to load server certificate: %s.", {entry.CertFile}, pair.error());
        continue;
      }
      params.certs.push_back(std::move(*pair));
    }
  }
  params.clientAuth = parseClientAuth(listen.ClientAuth);
  // Set only when CA entries exist, so an absent pool stays distinct from one that is present but
  // empty.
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
  // Must follow the pool and the pins, which sessionSettings reads from params.
  if (Status err = sessionSettings(listen, params)) {
    return console::StatusLine::fatal(2, "Tunnel %s listen settings is invalid.", {tunnel.Name()},
                                      err);
  }
  // Passing true drops the tests for a listener without TLS, as these parameters serve a TLS
  // listener. It also proves that the rules parse, so listenRules below succeeds and the identity
  // is filled.
  if (Status err = listenTrustError(listen, true)) {
    return console::StatusLine::fatal(2, "Tunnel %s listen settings is invalid.", {tunnel.Name()},
                                      err);
  }
  std::string firstKey;
  if (auto rules = listenRules(listen, &firstKey)) {
    params.identity = std::move(*rules);
  }
  params.crls = crlsOf(listen.CRLDatas);
  params.crlChain = listen.CRLCheck == "chain";
  params.verifyDepth = listen.VerifyDepth;
  return params;
}

Result<std::vector<pki::SslCtxPtr>> buildListenerContexts(ServerParams params,
                                                          std::span<OSSL_LIB_CTX* const> libs) {
  if (params.certs.empty()) {
    return Error("no server certificate could be loaded");
  }
  return makeServerContexts(std::move(params), libs);
}

// Returns a profile even when something fails: bad key pairs, CA entries and custom settings
// become warnings, while a failed context build becomes ctxError_, which each dial then returns.
std::shared_ptr<const BackendProfile> BackendProfile::build(const config::Tunnel& tunnel,
                                                            std::span<OSSL_LIB_CTX* const> libs) {
  const config::TCPConnect& connect = tunnel.Connect;
  auto p = std::make_shared<BackendProfile>(Token{});
  const std::string name = tunnel.Name();
  // Without a configured server name the dialled address is the name to verify. A Unix socket
  // backend has no such address, so its name stays empty unless one is configured.
  p->serverName_ =
      connect.ServerName.empty() && connect.Unix.empty() ? connect.Addr : connect.ServerName;

  ClientParams params;
  if (connect.Certs) {
    // Counts failed entries too, so the number in the warning is the entry's zero-based position:
    // a bad second entry prints 1.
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
  // With server-verify skip nothing is verified, so rules, CRLs and depth are left out;
  // checkTrustSettings refuses a tunnel that sets rules or CRLs along with skip.
  if (!params.skipVerify) {
    std::string firstKey;
    if (auto rules = connectRules(connect, &firstKey)) {
      params.identity = std::move(*rules);
    }
    params.crls = crlsOf(connect.CRLDatas);
    params.crlChain = connect.CRLCheck == "chain";
    params.verifyDepth = connect.VerifyDepth;
  }

  // A null pointer stands for the default library context. libs may point at this local from here
  // on, so it has to live until the contexts are made; the profile keeps the contexts, not the
  // span.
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
  return newConnection(out, loop, serverName_);
}

Result<pki::SslPtr> BackendProfile::newConnection(console::Sink& out, size_t loop,
                                                  const std::string& serverName) const {
  // Replayed before the error is looked at, so a dial that fails still shows which parts did not
  // load.
  warnings_.replay(out);
  if (ctxError_) {
    return *ctxError_;
  }
  // Wraps the loop index around the contexts: with four contexts loop 5 takes index 1, and with a
  // single one every loop takes index 0. ctxs_ must not be empty here; build asks for at least one
  // context, and ctxError_ covers a failure.
  return newClientSsl(ctxs_[loop % ctxs_.size()].get(), serverName);
}

}  // namespace kavrik::tls

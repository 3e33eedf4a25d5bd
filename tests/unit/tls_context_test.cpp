#include <gtest/gtest.h>

#include <functional>

#include "tls/context.h"
#include "tls_fixture.h"

namespace kavrik::tls {
namespace {

using namespace kavrik::tls::testing;

TEST(ParseClientAuth, LowerCasedButNotTrimmed) {
  const std::pair<const char*, ClientAuth> rows[] = {
      {"request", ClientAuth::Request},
      {"Any", ClientAuth::RequireAny},
      {"OPTIONAL", ClientAuth::VerifyIfGiven},
      {"required", ClientAuth::RequireAndVerify},
      {"REQU\xc4\xb0RED", ClientAuth::RequireAndVerify},  // capital I with dot lowers to i
      {" required", ClientAuth::None},
      {"required ", ClientAuth::None},
      {"require", ClientAuth::None},
      {"no", ClientAuth::None},
      {"", ClientAuth::None},
  };
  for (const auto& [value, want] : rows) {
    EXPECT_EQ(parseClientAuth(value), want) << '"' << value << '"';
  }
}

// Client certificates against each policy of the listener.
TEST(Handshake, ClientAuthPolicies) {
  enum Sent { NoCert, Valid, Unknown };
  struct Row {
    const char* policy;
    bool pinned;  // client-verify "cert" with the client's issuer pinned
    bool ok[3];   // accepted with no certificate, a valid one, an unknown one
  };
  const Row rows[] = {
      {"no", false, {true, true, true}},
      {"", false, {true, true, true}},
      {"bogus", false, {true, true, true}},
      {"request", false, {true, true, true}},
      {"REQUEST", false, {true, true, true}},
      {"any", false, {false, true, true}},
      {"optional", false, {true, true, false}},
      {"required", false, {false, true, false}},
      // A pinned listener always wants a certificate that chains to a pin, whatever else it says;
      // with verification the chain must also verify against the CA pool.
      {"no", true, {false, true, false}},
      {"request", true, {false, true, false}},
      {"any", true, {false, true, false}},
      {"optional", true, {false, true, false}},
      {"required", true, {false, true, false}},
  };
  const auto& k = pki();
  for (const auto& row : rows) {
    for (Sent sent : {NoCert, Valid, Unknown}) {
      auto sp = plainServer();
      sp.clientAuth = parseClientAuth(row.policy);
      sp.clientCAs = certs({&k.ca});
      if (row.pinned) {
        sp.pins = certs({&k.inter});
      }
      auto cp = trustingClient();
      if (sent == Valid) {
        cp.certs.push_back(k.clientPair());
      } else if (sent == Unknown) {
        cp.certs.push_back(certKey(k.rogue, k.rogueKey));
      }
      auto s = server(std::move(sp));
      auto cl = client(std::move(cp));
      auto h = handshake(cl.get(), s.get(), "backend.test");
      EXPECT_EQ(h.clientOk && h.serverOk, row.ok[sent])
          << row.policy << (row.pinned ? " pinned" : "") << " sent=" << sent << ": "
          << h.serverError;
      if (!row.ok[sent]) {
        EXPECT_FALSE(h.clientOk) << "the client must learn of the refusal";
      }
    }
  }
}

// Every certificate of a pool is a trust anchor, whether or not it is a self-signed root: a
// pool of the issuing intermediate, or of the peer's own certificate, verifies that peer.
TEST(Handshake, PoolCertificatesAreAnchors) {
  const auto& k = pki();
  enum Pool { Root, Intermediate, PeerLeaf, Outsider };
  const std::pair<Pool, bool> rows[] = {
      {Root, true}, {Intermediate, true}, {PeerLeaf, true}, {Outsider, false}};
  for (const auto& row : rows) {
    const Pool pool = row.first;
    const bool ok = row.second;
    auto anchors = [&](const pki::X509Ptr& leaf) {
      const pki::X509Ptr* pick[] = {&k.ca, &k.inter, &leaf, &k.rogue};
      return certs({pick[pool]});
    };
    // The backend's chain against the root CA pool.
    auto cp = ClientParams{};
    cp.rootCAs = anchors(k.server);
    auto cl = client(std::move(cp));
    auto s = server(plainServer());
    auto h = handshake(cl.get(), s.get(), "backend.test");
    EXPECT_EQ(h.clientOk, ok) << "backend, pool " << pool << ": " << h.clientError;

    // A client's chain against the client CA pool.
    auto sp = plainServer();
    sp.clientAuth = ClientAuth::RequireAndVerify;
    sp.clientCAs = anchors(k.client);
    cp = trustingClient();
    cp.certs.push_back(k.clientPair());
    s = server(std::move(sp));
    cl = client(std::move(cp));
    h = handshake(cl.get(), s.get(), "backend.test");
    EXPECT_EQ(h.clientOk && h.serverOk, ok) << "client, pool " << pool << ": " << h.serverError;
  }
}

TEST(Handshake, ClientCaPoolDefaultsToTrustRoots) {
  // Without a pool, a certificate from a private CA does not verify.
  auto sp = plainServer();
  sp.clientAuth = ClientAuth::RequireAndVerify;
  auto cp = trustingClient();
  cp.certs.push_back(pki().clientPair());
  auto s = server(std::move(sp));
  auto cl = client(std::move(cp));
  EXPECT_FALSE(handshake(cl.get(), s.get(), "backend.test").serverOk);

  // An empty pool verifies nothing either.
  sp = plainServer();
  sp.clientAuth = ClientAuth::VerifyIfGiven;
  sp.clientCAs = std::vector<pki::X509Ptr>{};
  cp = trustingClient();
  cp.certs.push_back(pki().clientPair());
  s = server(std::move(sp));
  cl = client(std::move(cp));
  EXPECT_FALSE(handshake(cl.get(), s.get(), "backend.test").serverOk);
}

TEST(ServerName, VerificationAndSni) {
  const auto& k = pki();
  struct Row {
    const char* name;
    bool skip;
    bool ok;
    const char* sni;  // what the server saw, "" for none
  };
  const Row rows[] = {
      {"backend.test", false, true, "backend.test"},
      {"BACKEND.test", false, true, "BACKEND.test"},
      {"x.wild.test", false, true, "x.wild.test"},
      {"x.y.wild.test", false, false, nullptr},
      {"wild.test", false, false, nullptr},
      {"other.test", false, false, nullptr},
      {"127.0.0.1", false, true, ""},
      {"::1", false, true, ""},
      {"127.0.0.2", false, false, nullptr},
      {"other.test", true, true, "other.test"},
      {"10.0.0.1", true, true, ""},
      {"", true, true, ""},
  };
  for (const auto& row : rows) {
    auto cp = trustingClient();
    cp.skipVerify = row.skip;
    auto s = server(plainServer());
    auto cl = client(std::move(cp));
    auto c = newClientSsl(cl.get(), row.name);
    auto sv = newServerSsl(s.get());
    ASSERT_TRUE(c && sv) << row.name;
    auto h = handshake(c->get(), sv->get());
    EXPECT_EQ(h.clientOk, row.ok) << row.name << ": " << h.clientError;
    if (row.sni != nullptr) {
      const char* seen = SSL_get_servername(sv->get(), TLSEXT_NAMETYPE_host_name);
      EXPECT_EQ(std::string(seen ? seen : ""), row.sni) << row.name;
    }
  }
  // Verification with no name to check is refused outright, never done without the name.
  auto cl = client(trustingClient());
  auto none = newClientSsl(cl.get(), "");
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().text.find("server name"), std::string::npos);

  // Without a root pool the default trust roots apply, which do not know the private CA.
  ClientParams defaults;
  auto dc = client(std::move(defaults));
  auto s = server(plainServer());
  auto h = handshake(dc.get(), s.get(), "backend.test");
  EXPECT_FALSE(h.clientOk);
  EXPECT_EQ(h.clientError, "certificate verify failed: unable to get local issuer certificate");
  (void)k;
}

TEST(ClientContext, OffersACertificateAndNeverResumes) {
  const auto& k = pki();
  auto sp = plainServer();
  sp.clientAuth = ClientAuth::RequireAndVerify;
  sp.clientCAs = certs({&k.ca});
  auto s = server(std::move(sp));
  auto cp = trustingClient();
  cp.certs.push_back(certKey(k.rsaOnly, k.rsaKey));  // not for client use by its key? any key works
  cp.certs.push_back(k.clientPair());
  auto cl = client(std::move(cp));
  for (int i = 0; i < 2; ++i) {
    auto c = newClientSsl(cl.get(), "backend.test");
    auto sv = newServerSsl(s.get());
    auto h = handshake(c->get(), sv->get());
    ASSERT_TRUE(h.clientOk && h.serverOk) << h.clientError << h.serverError;
    EXPECT_TRUE(h.clientSentCert);
    EXPECT_EQ(SSL_session_reused(c->get()), 0);
  }
}

// A fresh session from a full handshake on maker (a TLS 1.3 ticket is used once), offered in a
// second handshake to listener; reused says whether that one resumed it.
Handshake offerSession(SSL_CTX* clientCtx, SSL_CTX* maker, SSL_CTX* listener, bool& reused) {
  reused = false;
  auto first = newClientSsl(clientCtx, "backend.test");
  auto made = newServerSsl(maker);
  Handshake h = handshake(first->get(), made->get());
  if (!h.clientOk) {
    return h;
  }
  char buf[1];
  ERR_clear_error();
  (void)SSL_read(first->get(), buf, sizeof buf);  // takes in TLS 1.3 tickets
  ERR_clear_error();
  pki::OsslPtr<SSL_SESSION, SSL_SESSION_free> session(SSL_get1_session(first->get()));
  auto c = newClientSsl(clientCtx, "backend.test");
  if (!session || SSL_set_session(c->get(), session.get()) != 1) {
    h.clientOk = false;
    h.clientError = "no session to offer";
    return h;
  }
  auto sv = newServerSsl(listener);
  h = handshake(c->get(), sv->get());
  reused = SSL_session_reused(sv->get()) == 1;
  return h;
}

// A plain listener's parameters with these custom settings.
ServerParams plainServerWith(const char* custom) {
  auto sp = plainServer();
  sp.settings = parse(custom);
  return sp;
}

// Listener custom settings, and whether the listener's own sessions resume at all.
const std::pair<const char*, bool> kSessionRows[] = {
    {"", true},
    {"maxVersion: tls1.2", true},
    {"maxVersion: tls1.2; sessionTicketsDisabled: true", true},  // by session id
    {"sessionTicketsDisabled: true", false},
};

// A session is bound to the listener that made it: offered to another listener, even one
// built from the same record, it gets a full handshake (with that listener's own checks).
TEST(ServerContext, SessionsResumeOnlyOnTheirOwnListener) {
  for (const auto& [custom, resumes] : kSessionRows) {
    const auto params = [custom = custom] { return plainServerWith(custom); };
    auto a = server(params());
    auto b = server(params());
    auto cl = client(trustingClient());

    for (SSL_CTX* listener : {b.get(), a.get()}) {
      bool reused = false;
      auto h = offerSession(cl.get(), a.get(), listener, reused);
      ASSERT_TRUE(h.clientOk && h.serverOk) << custom << h.clientError << h.serverError;
      const bool own = listener == a.get();
      EXPECT_EQ(reused, own && resumes)
          << '"' << custom << "\" on " << (own ? "its own listener" : "another listener");
    }
  }
}

// The contexts of one listener, one per event loop, each in a library context of its own,
// share their sessions: a session begun on one resumes on every other, as on the context
// itself, and on no other listener's.
TEST(ServerContexts, SessionsResumeOnEveryContextOfTheListener) {
  pki::LibCtxPtr libA(OSSL_LIB_CTX_new());
  pki::LibCtxPtr libB(OSSL_LIB_CTX_new());
  OSSL_LIB_CTX* const libs[] = {libA.get(), libB.get()};
  for (const auto& [custom, resumes] : kSessionRows) {
    const auto params = [custom = custom] { return plainServerWith(custom); };
    auto built = makeServerContexts(params(), libs);
    ASSERT_TRUE(built.ok()) << built.error().text;
    ASSERT_EQ(built->size(), 2U);
    auto other = makeServerContexts(params(), libs);
    ASSERT_TRUE(other.ok()) << other.error().text;
    auto cl = client(trustingClient());

    SSL_CTX* const first = (*built)[0].get();
    const std::pair<SSL_CTX*, bool> tries[] = {
        {(*built)[1].get(), resumes}, {first, resumes}, {(*other)[1].get(), false}};
    for (const auto& [listener, want] : tries) {
      bool reused = false;
      auto h = offerSession(cl.get(), first, listener, reused);
      ASSERT_TRUE(h.clientOk && h.serverOk) << custom << h.clientError << h.serverError;
      EXPECT_EQ(reused, want) << '"' << custom << '"';
      EXPECT_EQ(h.serverCertCn, "server");
    }
  }
}

// A single context in the default library context is what makeServerContext makes: its
// sessions stay in its own cache.
TEST(ServerContexts, OneDefaultContextKeepsItsOwnCache) {
  OSSL_LIB_CTX* const libs[] = {nullptr};
  auto built = makeServerContexts(plainServer(), libs);
  ASSERT_TRUE(built.ok()) << built.error().text;
  ASSERT_EQ(built->size(), 1U);
  EXPECT_EQ(SSL_CTX_sess_get_get_cb(built->front().get()), nullptr);
  EXPECT_EQ(SSL_CTX_get_session_cache_mode(built->front().get()), SSL_SESS_CACHE_SERVER);
}

// A session from a full handshake on a context made by build (which is gone again before the
// next one), offered to a context made by a second build; whether that one resumed it.
template <class Build>
bool resumesAcrossBuilds(SSL_CTX* clientCtx, Build first, Build second) {
  pki::OsslPtr<SSL_SESSION, SSL_SESSION_free> session;
  {
    auto maker = first();
    auto c = newClientSsl(clientCtx, "backend.test");
    auto made = newServerSsl(maker.get());
    Handshake h = handshake(c->get(), made->get());
    EXPECT_TRUE(h.clientOk && h.serverOk) << h.clientError << h.serverError;
    char buf[1];
    ERR_clear_error();
    (void)SSL_read(c->get(), buf, sizeof buf);  // takes in TLS 1.3 tickets
    ERR_clear_error();
    session.reset(SSL_get1_session(c->get()));
    // A client connection freed before its end would make its session unresumable.
    (void)SSL_shutdown(c->get());
    ERR_clear_error();
  }
  auto listener = second();
  auto c = newClientSsl(clientCtx, "backend.test");
  EXPECT_EQ(SSL_set_session(c->get(), session.get()), 1);
  auto sv = newServerSsl(listener.get());
  Handshake h = handshake(c->get(), sv->get());
  EXPECT_TRUE(h.clientOk && h.serverOk) << h.clientError << h.serverError;
  return SSL_session_reused(sv->get()) == 1;
}

SessionContext contextOf(unsigned char tag) {
  SessionContext c{};
  c.fill(tag);
  return c;
}

pki::TicketKey fileKey(unsigned char tag) {
  pki::TicketKey k;
  k.name.fill(tag);
  k.aes.fill(static_cast<unsigned char>(tag + 1));
  k.hmac.fill(static_cast<unsigned char>(tag + 2));
  return k;
}

ServerParams policyServer(const char* custom, unsigned char policy,
                          std::vector<pki::TicketKey> keys = {}) {
  auto sp = plainServerWith(custom);
  sp.sessionContext = contextOf(policy);
  sp.ticketKeys = std::move(keys);
  return sp;
}

// Contexts built for one policy while another build of it lives share its sessions, however
// they are kept; a build for another policy resumes none of them.
TEST(ServerContexts, APolicysSessionsOutliveARebuild) {
  OSSL_LIB_CTX* const libs[] = {nullptr};
  for (const auto& [custom, resumes] : kSessionRows) {
    auto old = makeServerContexts(policyServer(custom, 1), libs);
    ASSERT_TRUE(old.ok()) << old.error().text;
    auto rebuilt = makeServerContexts(policyServer(custom, 1), libs);
    ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().text;
    auto other = makeServerContexts(policyServer(custom, 2), libs);
    ASSERT_TRUE(other.ok()) << other.error().text;
    auto cl = client(trustingClient());
    const std::pair<SSL_CTX*, bool> tries[] = {{old->front().get(), resumes},
                                               {rebuilt->front().get(), resumes},
                                               {other->front().get(), false}};
    for (const auto& [listener, want] : tries) {
      bool reused = false;
      auto h = offerSession(cl.get(), old->front().get(), listener, reused);
      ASSERT_TRUE(h.clientOk && h.serverOk) << custom << h.clientError << h.serverError;
      EXPECT_EQ(reused, want) << '"' << custom << '"';
    }
  }
}

// Tickets sealed with keys from a file resume on a context built afresh (nothing of the first
// one left in the process) with the same file and policy, and on no other: not with other
// keys, nor under another policy with the same keys, nor once the sealing key is dropped.
TEST(ServerContexts, TicketKeyFilesResumeAcrossProcessesOfOnePolicy) {
  pki::LibCtxPtr lib(OSSL_LIB_CTX_new());
  OSSL_LIB_CTX* const libs[] = {lib.get()};
  const auto k1 = fileKey(1);
  const auto k2 = fileKey(7);
  struct Row {
    const char* what;
    unsigned char policy;
    std::vector<pki::TicketKey> keys;
    bool resumes;
  };
  const Row rows[] = {
      {"the same file", 1, {k1}, true},    {"the key as a later line", 1, {k2, k1}, true},
      {"the key dropped", 1, {k2}, false}, {"another policy", 2, {k1}, false},
      {"random keys", 1, {}, false},
  };
  for (const char* custom : {"", "maxVersion: tls1.2"}) {
    for (const Row& row : rows) {
      const auto build = [&](unsigned char policy, std::vector<pki::TicketKey> keys) {
        return [=, &libs] {
          auto built = makeServerContexts(policyServer(custom, policy, keys), libs);
          EXPECT_TRUE(built.ok()) << built.error().text;
          return std::move(built->front());
        };
      };
      auto cl = client(trustingClient());
      using Build = std::function<pki::SslCtxPtr()>;
      EXPECT_EQ(resumesAcrossBuilds<Build>(cl.get(), build(1, {k1}), build(row.policy, row.keys)),
                row.resumes)
          << '"' << custom << "\" with " << row.what;
    }
  }
}

// A file's keys are derived for the policy: equal policies agree, the name changes with it.
TEST(DeriveTicketKeys, PerPolicy) {
  const pki::TicketKey keys[] = {fileKey(1), fileKey(2)};
  auto a = deriveTicketKeys(keys, contextOf(1));
  auto again = deriveTicketKeys(keys, contextOf(1));
  auto b = deriveTicketKeys(keys, contextOf(2));
  ASSERT_TRUE(a.ok() && again.ok() && b.ok());
  ASSERT_EQ(a->size(), 2U);
  EXPECT_EQ((*a)[0].name, (*again)[0].name);
  EXPECT_EQ((*a)[1].hmac, (*again)[1].hmac);
  EXPECT_NE((*a)[0].name, (*b)[0].name);
  EXPECT_NE((*a)[0].name, (*a)[1].name);
  EXPECT_NE((*a)[0].name, keys[0].name);
}

// Every input of a policy changes its session context; the same inputs give the same one.
TEST(PolicyContext, EveryInputCounts) {
  const auto base = [] {
    SessionPolicy p;
    p.address = "127.0.0.1";
    p.port = 443;
    p.clientAuth = "required";
    return p;
  };
  const auto ca = [] { return std::optional(certs({&pki().ca})); };
  const auto none = [] { return std::optional<std::vector<pki::X509Ptr>>(); };
  const auto of = [](const SessionPolicy& p, std::optional<std::vector<pki::X509Ptr>> cas,
                     std::optional<std::vector<pki::X509Ptr>> pins) {
    auto c = policyContext(p, cas, pins);
    EXPECT_TRUE(c.ok());
    return c ? *c : SessionContext{};
  };
  const SessionContext reference = of(base(), ca(), none());
  EXPECT_EQ(of(base(), ca(), none()), reference);
  std::vector<std::pair<const char*, SessionContext>> changed;
  auto p = base();
  p.address = "";
  changed.emplace_back("address", of(p, ca(), none()));
  p = base();
  p.port = 444;
  changed.emplace_back("port", of(p, ca(), none()));
  p = base();
  p.serverNames = {"a.test"};
  changed.emplace_back("server names", of(p, ca(), none()));
  p = base();
  p.clientAuth = "optional";
  changed.emplace_back("client-auth", of(p, ca(), none()));
  p = base();
  p.clientVerify = "cert";
  changed.emplace_back("client-verify", of(p, ca(), none()));
  changed.emplace_back("no CA", of(base(), none(), none()));
  changed.emplace_back("another CA", of(base(), std::optional(certs({&pki().inter})), none()));
  changed.emplace_back("the CA pinned", of(base(), none(), ca()));
  p = base();
  p.address = "127.0.0.14";
  p.port = 43;  // the same characters, framed otherwise
  changed.emplace_back("framing", of(p, ca(), none()));
  for (size_t i = 0; i < changed.size(); ++i) {
    EXPECT_NE(changed[i].second, reference) << changed[i].first;
    for (size_t j = i + 1; j < changed.size(); ++j) {
      EXPECT_NE(changed[i].second, changed[j].second) << changed[i].first << changed[j].first;
    }
  }
}

// Neither side starts a renegotiation, and the listener refuses one that a client starts.
TEST(ServerContext, RenegotiationRefused) {
  auto s = server([] {
    auto sp = plainServer();
    sp.settings = parse("maxVersion: tls1.2");
    return sp;
  }());
  auto ours = client(trustingClient());
  auto c = newClientSsl(ours.get(), "backend.test");
  auto sv = newServerSsl(s.get());
  ASSERT_TRUE(handshake(c->get(), sv->get()).clientOk);
  EXPECT_EQ(SSL_renegotiate(c->get()), 0);
  EXPECT_EQ(SSL_renegotiate(sv->get()), 0);
  ERR_clear_error();

  pki::SslCtxPtr plain(SSL_CTX_new(TLS_client_method()));
  pki::SslPtr peer(SSL_new(plain.get()));
  sv = newServerSsl(s.get());
  ASSERT_TRUE(handshake(peer.get(), sv->get()).clientOk);
  ASSERT_EQ(SSL_renegotiate(peer.get()), 1);
  bool renegotiated = false;
  char buf[1];
  for (int round = 0; round < 20 && !renegotiated; ++round) {
    renegotiated = SSL_do_handshake(peer.get()) == 1;
    (void)SSL_read(sv->get(), buf, sizeof buf);
  }
  ERR_clear_error();
  EXPECT_FALSE(renegotiated);
}

}  // namespace
}  // namespace kavrik::tls

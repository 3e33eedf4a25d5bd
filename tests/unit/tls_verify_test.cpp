#include <gtest/gtest.h>

#include "tls/context.h"
#include "tls/verify.h"
#include "tls_fixture.h"

namespace kavrik::tls {
namespace {

using namespace kavrik::tls::testing;

TEST(PinCheck, AcceptsOnlyChainsToAPin) {
  const auto& k = pki();
  constexpr int kClient = X509_PURPOSE_SSL_CLIENT;  // a listener checking its clients
  constexpr int kServer = X509_PURPOSE_SSL_SERVER;  // a backend connection checking its server
  struct Row {
    const char* what;
    const pki::X509Ptr* leaf;
    std::vector<const pki::X509Ptr*> presented;  // after the leaf
    std::vector<const pki::X509Ptr*> pins;
    bool ok;
    int purpose = kClient;
  };
  const Row rows[] = {
      {"pinned leaf", &k.client, {}, {&k.client}, true},
      {"pinned leaf, self-signed", &k.rogue, {}, {&k.rogue}, true},
      {"pinned issuer", &k.client, {&k.inter}, {&k.inter}, true},
      {"pinned root through the intermediate", &k.client, {&k.inter}, {&k.ca}, true},
      {"pinned root, intermediate not sent", &k.client, {}, {&k.ca}, false},
      {"appended pinned CA", &k.rogue, {&k.ca}, {&k.ca}, false},
      {"appended pinned intermediate", &k.rogue, {&k.inter, &k.ca}, {&k.inter}, false},
      {"other pins only", &k.client, {&k.inter}, {&k.rogue, &k.clientDirect}, false},
      {"no pins", &k.client, {&k.inter}, {}, false},
      // The pin is the trust of a pinned leaf; nothing else of it is looked at.
      {"expired but pinned", &k.expired, {}, {&k.expired}, true},
      {"server-only but pinned", &k.serverOnly, {}, {&k.serverOnly}, true},
      // Below a pin the whole chain is verified: dates, CA flags, path length, purpose.
      {"expired, issuer pinned", &k.expired, {}, {&k.ca}, false},
      {"expired intermediate", &k.underStale, {&k.staleInter}, {&k.ca}, false},
      {"expired intermediate pinned", &k.underStale, {}, {&k.staleInter}, false},
      {"issuer not a CA", &k.underNotCa, {&k.notCa}, {&k.ca}, false},
      {"pinned issuer not a CA", &k.underNotCa, {}, {&k.notCa}, false},
      {"path longer than the root allows", &k.underTooDeep, {&k.tooDeep}, {&k.shortRoot}, false},
      {"path length met at the pinned intermediate", &k.underTooDeep, {}, {&k.tooDeep}, true},
      {"server-only client", &k.serverOnly, {&k.inter}, {&k.inter}, false},
      {"client-only server", &k.clientOnly, {&k.inter}, {&k.inter}, false, kServer},
      {"server-only server", &k.serverOnly, {&k.inter}, {&k.ca}, true, kServer},
      {"client-only client", &k.clientOnly, {&k.inter}, {&k.ca}, true},
  };
  for (const auto& row : rows) {
    std::vector<pki::X509Ptr> pins;
    for (const auto* p : row.pins) {
      pins.push_back(copy(*p));
    }
    auto store = makeStore(pins);
    ASSERT_TRUE(store.ok());
    pki::X509StackViewPtr presented(sk_X509_new_null());
    sk_X509_push(presented.get(), row.leaf->get());
    for (const auto* c : row.presented) {
      sk_X509_push(presented.get(), c->get());
    }
    EXPECT_EQ(pinAccepts(store->get(), row.leaf->get(), presented.get(), row.purpose), row.ok)
        << row.what;
  }
  auto store = makeStore(certs({&k.ca}));
  EXPECT_FALSE(pinAccepts(store->get(), nullptr, nullptr, kClient)) << "no certificate";
}

// A listener that asks for a certificate without verifying it against a pool: the pin check
// alone decides, and refuses a client certificate made for servers only.
TEST(PinCheck, ListenerRefusesServerOnlyClientCertificate) {
  const auto& k = pki();
  const std::pair<ClientAuth, const char*> policies[] = {{ClientAuth::Request, "request"},
                                                         {ClientAuth::RequireAny, "any"},
                                                         {ClientAuth::None, "none"}};
  for (const auto& [auth, name] : policies) {
    auto sp = plainServer();
    sp.clientAuth = auth;
    sp.pins = certs({&k.inter});
    auto s = server(std::move(sp));
    auto cp = trustingClient();
    cp.certs.push_back(certKey(k.serverOnly, k.leafKey, {&k.inter}));
    auto h = handshake(client(std::move(cp)).get(), s.get(), "backend.test");
    EXPECT_FALSE(h.serverOk) << name;
    EXPECT_EQ(h.serverError, "Failed to verify client certificate") << name;

    cp = trustingClient();
    cp.certs.push_back(k.clientPair());
    h = handshake(client(std::move(cp)).get(), s.get(), "backend.test");
    EXPECT_TRUE(h.serverOk && h.clientOk) << name << h.serverError;
  }
}

TEST(PinCheck, BackendRefusalText) {
  const auto& k = pki();
  auto cp = trustingClient();
  cp.pins = certs({&k.rogue});
  auto s = server(plainServer());
  auto cl = client(std::move(cp));
  auto h = handshake(cl.get(), s.get(), "backend.test");
  EXPECT_FALSE(h.clientOk);
  EXPECT_EQ(h.clientError, "Failed to verify server certificate");

  cp = trustingClient();
  cp.pins = certs({&k.inter});
  cl = client(std::move(cp));
  EXPECT_TRUE(handshake(cl.get(), s.get(), "backend.test").clientOk);

  // The pin comes on top of the chain and name checks, not instead of them.
  cp = trustingClient();
  cp.pins = certs({&k.inter});
  cl = client(std::move(cp));
  h = handshake(cl.get(), s.get(), "other.test");
  EXPECT_FALSE(h.clientOk);
  EXPECT_EQ(h.clientError, "certificate verify failed: hostname mismatch");
}

}  // namespace
}  // namespace kavrik::tls

#include <gtest/gtest.h>

#include "tls/context.h"
#include "tls/verify.h"
#include "tls_fixture.h"

namespace kavrik::tls {
namespace {

using namespace kavrik::tls::testing;

TEST(PinCheck, AcceptsOnlyChainsToAPin) {
  const auto& k = pki();
  struct Row {
    const char* what;
    const pki::X509Ptr* leaf;
    std::vector<const pki::X509Ptr*> presented;  // after the leaf
    std::vector<const pki::X509Ptr*> pins;
    bool ok;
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
      {"expired but pinned", &k.expired, {}, {&k.expired}, true},
      {"expired, issuer pinned", &k.expired, {}, {&k.ca}, true},
      {"no pins", &k.client, {&k.inter}, {}, false},
  };
  for (const auto& row : rows) {
    std::vector<pki::X509Ptr> pins;
    for (const auto* p : row.pins) {
      pins.push_back(copy(*p));
    }
    auto store = MakeStore(pins);
    ASSERT_TRUE(store.ok());
    pki::X509StackViewPtr presented(sk_X509_new_null());
    sk_X509_push(presented.get(), row.leaf->get());
    for (const auto* c : row.presented) {
      sk_X509_push(presented.get(), c->get());
    }
    EXPECT_EQ(PinAccepts(store->get(), row.leaf->get(), presented.get()), row.ok) << row.what;
  }
  auto store = MakeStore(certs({&k.ca}));
  EXPECT_FALSE(PinAccepts(store->get(), nullptr, nullptr)) << "no certificate";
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

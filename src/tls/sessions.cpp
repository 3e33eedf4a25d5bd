/*
 * Hashes a listener's policy into a session context, and uses that context as the key to
 * everything its sessions share. The context is the info input when ticket keys are derived from
 * given ones, and the lookup key of a process-wide, mutex-guarded registry of random keys and
 * session caches. The keyring installed last is read by the library's ticket callback during
 * handshakes; the callback finds it through the context state, so that state must be attached to
 * the context before tickets can be sealed or opened.
 */
#include "tls/sessions.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>

#include "tls/context_state.h"

namespace kavrik::tls {
namespace {

using MdCtxPtr = pki::OsslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using KdfPtr = pki::OsslPtr<EVP_KDF, EVP_KDF_free>;
using KdfCtxPtr = pki::OsslPtr<EVP_KDF_CTX, EVP_KDF_CTX_free>;

constexpr std::string_view kDeriveLabel = "kavrik session ticket key";

// Feeds a four-byte big-endian length, then the bytes. The fields "ab", "c" and "a", "bc" would
// otherwise hash alike; here the first pair starts with length 2 and the second with length 1. An
// empty field still adds its four zero bytes.
bool update(EVP_MD_CTX* md, const void* data, size_t len) {
  std::array<unsigned char, 4> size{};
  for (size_t i = 0; i < size.size(); ++i) {
    size[i] = static_cast<unsigned char>(len >> (8 * (size.size() - 1 - i)));
  }
  return EVP_DigestUpdate(md, size.data(), size.size()) == 1 &&
         (len == 0 || EVP_DigestUpdate(md, data, len) == 1);
}

bool update(EVP_MD_CTX* md, std::string_view s) { return update(md, s.data(), s.size()); }

// The list's length, then each certificate's DER form; an absent list counts as none.
bool updateCerts(EVP_MD_CTX* md, const std::optional<std::vector<pki::X509Ptr>>& certs) {
  const size_t n = certs ? certs->size() : 0;
  if (!update(md, std::to_string(n))) {
    return false;
  }
  for (size_t i = 0; i < n; ++i) {
    // Starting from null makes i2d_X509 allocate the buffer, which is then ours to free.
    unsigned char* der = nullptr;
    const int len = i2d_X509((*certs)[i].get(), &der);
    if (len < 0) {
      return false;
    }
    const bool ok = update(md, der, static_cast<size_t>(len));
    // Freed before the result is looked at, so a failed update does not leak it.
    OPENSSL_free(der);
    if (!ok) {
      return false;
    }
  }
  return true;
}

// The policies of the process. Weak, so that a policy's sessions end with the last context
// built for it.
struct Registry {
  std::mutex mu;
  std::map<SessionContext, std::weak_ptr<PolicySessions>> policies;
};

Registry& registry() {
  static Registry r;
  return r;
}

int onTicketKey(SSL* ssl, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipherCtx,
                EVP_MAC_CTX* macCtx, int enc) {
  const ContextState* st = stateOf(ssl);
  if (st == nullptr || !st->tickets || st->tickets->keys.empty()) {
    // Without a keyring, sealing a ticket is an error, while a ticket that comes back is merely
    // not accepted and the handshake goes on in full.
    return enc != 0 ? -1 : 0;
  }
  const TicketKeyring& ring = *st->tickets;
  // The parameters point into k rather than copy it, so the key must stay in place until they have
  // been handed to the MAC context.
  const auto macParams = [](const pki::TicketKey& k) {
    // The library reads, never writes, what these point at.
    return std::array<OSSL_PARAM, 3>{
        OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY,
                                          const_cast<unsigned char*>(k.hmac.data()), k.hmac.size()),
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
        OSSL_PARAM_construct_end()};
  };
  if (enc != 0) {
    const pki::TicketKey& k = ring.keys.front();
    // Each ticket gets a fresh random IV, since many are sealed under the same AES key.
    const int ivLen = EVP_CIPHER_get_iv_length(ring.cipher.get());
    if (ivLen <= 0 || RAND_bytes(iv, ivLen) != 1) {
      return -1;
    }
    // The name travels in the clear at the front of the ticket; the decrypting side picks its key
    // by it.
    std::memcpy(name, k.name.data(), k.name.size());
    auto params = macParams(k);
    if (EVP_EncryptInit_ex2(cipherCtx, ring.cipher.get(), k.aes.data(), iv, nullptr) != 1 ||
        EVP_MAC_CTX_set_params(macCtx, params.data()) != 1) {
      return -1;
    }
    return 1;
  }
  // With keys A and B in that order, a ticket named B is found second and returns 2, one named A
  // returns 1, and one named C returns 0.
  const auto found = std::find_if(ring.keys.begin(), ring.keys.end(), [&](const auto& k) {
    return CRYPTO_memcmp(k.name.data(), name, k.name.size()) == 0;
  });
  if (found == ring.keys.end()) {
    return 0;  // a full handshake, and a new ticket under the first key
  }
  auto params = macParams(*found);
  if (EVP_MAC_CTX_set_params(macCtx, params.data()) != 1 ||
      EVP_DecryptInit_ex2(cipherCtx, ring.cipher.get(), found->aes.data(), iv, nullptr) != 1) {
    return -1;
  }
  return found == ring.keys.begin() ? 1 : 2;  // 2: resumed, with a ticket under the first key
}

}  // namespace

Result<SessionContext> policyContext(const SessionPolicy& policy,
                                     const std::optional<std::vector<pki::X509Ptr>>& cas,
                                     const std::optional<std::vector<pki::X509Ptr>>& pins) {
  ERR_clear_error();
  MdCtxPtr md(EVP_MD_CTX_new());
  // The number of names is hashed before them, so a name cannot pass for the field that follows:
  // names "a", "b" differ from the name "a" with client-auth "b". Order counts too: the same names
  // or certificates listed in another order give another context.
  bool ok = md && EVP_DigestInit_ex2(md.get(), EVP_sha256(), nullptr) == 1 &&
            update(md.get(), policy.address) && update(md.get(), std::to_string(policy.port)) &&
            update(md.get(), std::to_string(policy.serverNames.size()));
  for (const std::string& n : policy.serverNames) {
    ok = ok && update(md.get(), n);
  }
  ok = ok && update(md.get(), policy.clientAuth) && update(md.get(), policy.clientVerify) &&
       updateCerts(md.get(), cas) && updateCerts(md.get(), pins);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (!ok || EVP_DigestFinal_ex(md.get(), digest.data(), &len) != 1 ||
      len < SSL_MAX_SID_CTX_LENGTH) {
    return pki::osslError("cannot derive the session context");
  }
  SessionContext out{};
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}

Result<std::vector<pki::TicketKey>> deriveTicketKeys(std::span<const pki::TicketKey> keys,
                                                     const SessionContext& context) {
  ERR_clear_error();
  KdfPtr kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  if (!kdf) {
    return pki::osslError("cannot derive the ticket keys");
  }
  // The label sets these keys apart from other uses of the same input, and the context sets one
  // policy's keys apart from another's.
  std::vector<unsigned char> info(kDeriveLabel.begin(), kDeriveLabel.end());
  info.insert(info.end(), context.begin(), context.end());
  std::vector<pki::TicketKey> out;
  for (const pki::TicketKey& k : keys) {
    // Input and output share one layout: name at 0, AES key at 16, HMAC key at 48, 80 bytes in
    // all. Changing it changes every derived key, so processes using the old layout could no
    // longer open these tickets.
    std::array<unsigned char, pki::kTicketKeySize> ikm{};
    std::copy(k.name.begin(), k.name.end(), ikm.begin());
    std::copy(k.aes.begin(), k.aes.end(), ikm.begin() + 16);
    std::copy(k.hmac.begin(), k.hmac.end(), ikm.begin() + 48);
    std::array<unsigned char, pki::kTicketKeySize> okm{};
    KdfCtxPtr ctx(EVP_KDF_CTX_new(kdf.get()));
    const std::array<OSSL_PARAM, 4> params{
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm.data(), ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
        OSSL_PARAM_construct_end()};
    const bool ok = ctx && EVP_KDF_derive(ctx.get(), okm.data(), okm.size(), params.data()) == 1;
    // Wiped before the result is tested, so that both paths leave no copy of the key here.
    OPENSSL_cleanse(ikm.data(), ikm.size());
    if (!ok) {
      OPENSSL_cleanse(okm.data(), okm.size());
      return pki::osslError("cannot derive the ticket keys");
    }
    pki::TicketKey& d = out.emplace_back();
    std::copy_n(okm.begin(), d.name.size(), d.name.begin());
    std::copy_n(okm.begin() + 16, d.aes.size(), d.aes.begin());
    std::copy_n(okm.begin() + 48, d.hmac.size(), d.hmac.begin());
    OPENSSL_cleanse(okm.data(), okm.size());
  }
  return out;
}

PolicySessions::~PolicySessions() { OPENSSL_cleanse(ticketKeys.data(), ticketKeys.size()); }

// The lock is held from lookup to insertion, so two threads asking for the same new policy cannot
// each draw their own keys.
Result<std::shared_ptr<PolicySessions>> policySessions(const SessionContext& context) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto& map = r.policies;
  std::erase_if(map, [](const auto& entry) { return entry.second.expired(); });
  if (auto it = map.find(context); it != map.end()) {
    // The last holder may let go after the sweep above, as that does not take the registry's lock;
    // the entry is then replaced below.
    if (auto held = it->second.lock()) {
      return held;
    }
  }
  auto fresh = std::make_shared<PolicySessions>();
  ERR_clear_error();
  if (RAND_priv_bytes(fresh->ticketKeys.data(), static_cast<int>(fresh->ticketKeys.size())) != 1) {
    return pki::osslError("cannot draw the session keys");
  }
  // Assigns as well as inserts, because a plain insert would keep an entry that expired after the
  // sweep.
  map.insert_or_assign(context, fresh);
  return fresh;
}

Status installTicketKeys(SSL_CTX* ctx, ContextState& st, std::vector<pki::TicketKey> keys,
                         OSSL_LIB_CTX* lib) {
  if (keys.empty()) {
    return Error("no session ticket key");
  }
  ERR_clear_error();
  // Filled completely before it goes into st, so a failed cipher fetch leaves the state's earlier
  // keyring as it was.
  auto ring = std::make_shared<TicketKeyring>();
  ring->keys = std::move(keys);
  ring->cipher.reset(EVP_CIPHER_fetch(lib, "AES-256-CBC", nullptr));
  if (!ring->cipher) {
    return pki::osslError("cannot set the session ticket keys");
  }
  st.tickets = std::move(ring);
  if (SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, onTicketKey) != 1) {
    return pki::osslError("cannot set the session ticket keys");
  }
  return std::nullopt;
}

}  // namespace kavrik::tls

/*
 * Keeps server sessions in serialised form outside the TLS library's own cache, so that contexts
 * sharing one SessionCache can resume each other's sessions. The library's callbacks store, fetch
 * and remove sessions by id, reaching the cache through the state attached to the context.
 * SessionCache holds its entries in order of insertion plus an index by id; both change together
 * under one mutex, and the bytes are wiped before an entry goes.
 */
#include "tls/session_cache.h"

#include <openssl/crypto.h>

#include "tls/context_state.h"
#include "tls/verify.h"

namespace kavrik::tls {
namespace {

SessionCache* cacheOf(const SSL* ssl) {
  const ContextState* st = stateOf(ssl);
  return st != nullptr ? st->sessions.get() : nullptr;
}

std::string idOf(const SSL_SESSION* session) {
  unsigned int len = 0;
  const unsigned char* id = SSL_SESSION_get_id(session, &len);
  return {reinterpret_cast<const char*>(id), len};
}

int onNew(SSL* ssl, SSL_SESSION* session) {
  SessionCache* cache = cacheOf(ssl);
  // TLS 1.3 tickets that carry the session themselves need no cache.
  if (cache == nullptr ||
      (SSL_version(ssl) == TLS1_3_VERSION && (SSL_get_options(ssl) & SSL_OP_NO_TICKET) == 0)) {
    return 0;
  }
  // The first call measures, the second writes. i2d_SSL_SESSION advances the pointer it is given,
  // hence the separate p.
  const int len = i2d_SSL_SESSION(session, nullptr);
  if (len <= 0) {
    return 0;
  }
  std::string der(static_cast<size_t>(len), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_SSL_SESSION(session, &p) != len) {
    return 0;
  }
  const time_t now = time(nullptr);
  const time_t expires = static_cast<time_t>(SSL_SESSION_get_time(session)) +
                         static_cast<time_t>(SSL_SESSION_get_timeout(session));
  cache->put(idOf(session), std::move(der), expires, now);
  return 0;  // the library keeps its reference: only the DER form is held here
}

SSL_SESSION* onGet(SSL* ssl, const unsigned char* id, int len, int* copy) {
  *copy = 0;  // the session returned is the caller's
  SessionCache* cache = cacheOf(ssl);
  if (cache == nullptr || len <= 0) {
    return nullptr;
  }
  std::string der = cache->get(
      std::string(reinterpret_cast<const char*>(id), static_cast<size_t>(len)), time(nullptr));
  if (der.empty()) {
    return nullptr;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  SSL_SESSION* session = d2i_SSL_SESSION(nullptr, &p, static_cast<long>(der.size()));
  // The copy holds session secrets, so it is wiped as soon as it is parsed. The parse moves p, so
  // the wipe starts from der's own pointer.
  OPENSSL_cleanse(der.data(), der.size());
  // The rules in force now decide, not those the session began under.
  if (session != nullptr && !sessionPasses(*stateOf(ssl), session)) {
    SSL_SESSION_free(session);
    return nullptr;
  }
  return session;
}

void onRemove(SSL_CTX* ctx, SSL_SESSION* session) {
  const ContextState* st = stateOf(ctx);
  if (st != nullptr && st->sessions) {
    st->sessions->remove(idOf(session));
  }
}

void wipe(std::string& s) { OPENSSL_cleanse(s.data(), s.size()); }

}  // namespace

void SessionCache::install(SSL_CTX* ctx) {
  // With the internal cache off, lookups by id go through onGet and so through sessionPasses.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_INTERNAL);
  SSL_CTX_sess_set_new_cb(ctx, onNew);
  SSL_CTX_sess_set_get_cb(ctx, onGet);
  SSL_CTX_sess_set_remove_cb(ctx, onRemove);
}

void SessionCache::put(std::string id, std::string der, time_t expires, time_t now) {
  std::lock_guard lock(mu_);
  if (auto it = byId_.find(id); it != byId_.end()) {
    wipe(it->second->der);
    order_.erase(it->second);
    byId_.erase(it);
  }
  // Expired entries go first, and only when the cache is full; then the oldest insertions. With
  // capacity 2 and live A and B, putting C drops A. Putting A again drops nothing else: its old
  // entry was removed above, and it moves to the back.
  if (order_.size() >= capacity_) {
    dropExpired(now);
  }
  while (!order_.empty() && order_.size() >= capacity_) {
    wipe(order_.front().der);
    byId_.erase(order_.front().id);
    order_.pop_front();
  }
  if (capacity_ == 0) {
    wipe(der);
    return;
  }
  order_.push_back(Entry{id, std::move(der), expires});
  byId_.emplace(std::move(id), std::prev(order_.end()));
}

std::string SessionCache::get(const std::string& id, time_t now) {
  std::lock_guard lock(mu_);
  auto it = byId_.find(id);
  if (it == byId_.end()) {
    return {};
  }
  // An entry is dead from its expiry second on: started at 1000 with a timeout of 300, it is gone
  // at 1300. A hit does not move the entry, so eviction follows insertion, not use.
  if (it->second->expires <= now) {
    wipe(it->second->der);
    order_.erase(it->second);
    byId_.erase(it);
    return {};
  }
  return it->second->der;
}

void SessionCache::remove(const std::string& id) {
  std::lock_guard lock(mu_);
  if (auto it = byId_.find(id); it != byId_.end()) {
    wipe(it->second->der);
    order_.erase(it->second);
    byId_.erase(it);
  }
}

size_t SessionCache::size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

// Takes no lock itself: the caller must hold mu_, as put does.
void SessionCache::dropExpired(time_t now) {
  for (auto it = order_.begin(); it != order_.end();) {
    if (it->expires <= now) {
      wipe(it->der);
      byId_.erase(it->id);
      it = order_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace kavrik::tls

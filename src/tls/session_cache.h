// The server-side session cache that the contexts of one listener share, one context per event
// loop: a session begun on one loop resumes by its session ID (TLS 1.2, or TLS 1.3 with
// stateful tickets) on any other. Sessions are kept in their DER form, so that no session
// object passes between library contexts; each lookup makes one in the context that asks.
// Bounded like the library's own cache, with each session's time-out; locked, since the
// loops share it.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kavrik::tls {

class SessionCache {
 public:
  explicit SessionCache(size_t capacity = SSL_SESSION_CACHE_MAX_SIZE_DEFAULT)
      : capacity_(capacity) {}

  // Makes ctx keep its server sessions here instead of in its own cache. The cache is found
  // through the context's state (ContextState::sessions), which must hold it.
  static void install(SSL_CTX* ctx);

  // Keeps session under id until expires (time(), seconds); the oldest entry goes first when
  // the cache is full, after every expired one.
  void put(std::string id, std::string der, time_t expires, time_t now);
  // The DER form kept under id, or empty when none is, or it has expired (then dropped).
  std::string get(const std::string& id, time_t now);
  void remove(const std::string& id);
  size_t size() const;

 private:
  struct Entry {
    std::string id;
    std::string der;
    time_t expires;
  };

  void dropExpired(time_t now);

  const size_t capacity_;
  mutable std::mutex mu_;
  std::list<Entry> order_;  // oldest first
  std::unordered_map<std::string, std::list<Entry>::iterator> byId_;
};

}  // namespace kavrik::tls

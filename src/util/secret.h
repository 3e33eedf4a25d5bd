// A byte buffer for pass phrases and decrypted keys: every byte it ever held is overwritten
// before its memory goes back to the allocator, growth included.
#pragma once

#include <openssl/crypto.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace kavrik::util {

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view s) { append(s); }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  // A moved-from short string keeps its bytes in its own small buffer; wipe them there.
  Secret(Secret&& o) noexcept : s_(std::move(o.s_)) { o.wipe(); }
  Secret& operator=(Secret&& o) noexcept {
    if (this != &o) {
      wipe();
      s_ = std::move(o.s_);
      o.wipe();
    }
    return *this;
  }
  ~Secret() { wipe(); }

  // Grows the storage without leaving a copy of the old contents behind.
  void reserve(size_t n) {
    if (n <= s_.capacity()) {
      return;
    }
    Secret grown;
    grown.s_.reserve(n);
    grown.s_.assign(s_);
    std::swap(s_, grown.s_);
  }
  void append(std::string_view s) {
    if (s_.size() + s.size() > s_.capacity()) {
      reserve(std::max(s_.size() + s.size(), 2 * s_.capacity()));
    }
    s_.append(s);
  }
  // Sets the size; new bytes are zero. Never reallocates when n is within the reserved size.
  void resize(size_t n) {
    if (n > s_.capacity()) {
      reserve(std::max(n, 2 * s_.capacity()));
    }
    s_.resize(n);
  }
  // Drops the first n bytes, moving the rest to the front.
  void erasePrefix(size_t n) {
    n = std::min(n, s_.size());
    const size_t rest = s_.size() - n;
    std::copy(s_.begin() + static_cast<std::ptrdiff_t>(n), s_.end(), s_.begin());
    OPENSSL_cleanse(s_.data() + rest, n);
    s_.resize(rest);
  }
  void clear() { wipe(); }

  char* data() { return s_.data(); }
  const char* data() const { return s_.data(); }
  unsigned char* bytes() { return reinterpret_cast<unsigned char*>(s_.data()); }
  const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(s_.data()); }
  size_t size() const { return s_.size(); }
  bool empty() const { return s_.empty(); }
  std::string_view view() const { return s_; }

 private:
  void wipe() noexcept {
    s_.resize(s_.capacity());
    OPENSSL_cleanse(s_.data(), s_.size());
    s_.clear();
  }

  std::string s_;
};

}  // namespace kavrik::util

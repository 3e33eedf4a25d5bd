#include "engine/buffers.h"

#include <vector>

namespace kavrik::engine {
namespace {

// How many idle buffers a thread keeps for its next busy connection.
constexpr size_t kCacheDepth = 16;

// A buffer may be given back on another thread than took it, which is harmless. Once a
// thread's cache is destroyed (the thread ends), buffers returned there are simply freed.
class Cache {
 public:
  ~Cache() { gone_ = true; }
  static std::vector<Buffer>* local() noexcept {
    thread_local Cache c;
    return gone_ ? nullptr : &c.items_;
  }

 private:
  std::vector<Buffer> items_;
  static thread_local bool gone_;
};
thread_local bool Cache::gone_ = false;

}  // namespace

Buffer takeBuffer() {
  if (auto* c = Cache::local(); c != nullptr && !c->empty()) {
    Buffer b = std::move(c->back());
    c->pop_back();
    return b;
  }
  // NOLINTNEXTLINE(modernize-avoid-c-arrays)
  return std::make_unique_for_overwrite<std::byte[]>(kBufferBytes);
}

void giveBuffer(Buffer b) noexcept {
  auto* c = Cache::local();
  if (!b || c == nullptr || c->size() >= kCacheDepth) {
    return;
  }
  if (c->capacity() == c->size()) {
    try {
      c->reserve(kCacheDepth);
    } catch (...) {  // out of memory: the buffer is freed instead
      return;
    }
  }
  c->push_back(std::move(b));
}

void releaseBufferCache() noexcept {
  if (auto* c = Cache::local()) {
    c->clear();
    c->shrink_to_fit();
  }
}

}  // namespace kavrik::engine

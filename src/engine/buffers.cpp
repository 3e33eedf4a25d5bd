#include "engine/buffers.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <utility>
#include <vector>

namespace kavrik::engine {
namespace {

// Bumped whenever a thread runs out of descriptors; a thread that sees it changed drops its
// cached pipes, so descriptors parked in idle threads come back too.
std::atomic<unsigned> pipeDropGeneration{0};

// What a thread keeps for its next spells. A buffer or a pipe may be given back on another
// thread than took it, which is harmless. Once a thread's cache is destroyed (the thread
// ends), what is given back there is simply freed.
class ThreadCache {
 public:
  ~ThreadCache() { gone_ = true; }
  // The calling thread's cache, or null once it is gone.
  static ThreadCache* local() noexcept {
    thread_local ThreadCache c;
    return gone_ ? nullptr : &c;
  }

  std::vector<Buffer> buffers;
  std::vector<Pipe> pipes;
  unsigned pipesSeen = 0;  // pipeDropGeneration when pipes was last looked at

 private:
  // Apart from the cache, and trivially destroyed, so it can still be read after the cache.
  static thread_local bool gone_;
};
thread_local bool ThreadCache::gone_ = false;

// The calling thread's pipes, emptied first when some thread ran out of descriptors since this
// thread last looked.
std::vector<Pipe>* localPipes() {
  auto* c = ThreadCache::local();
  if (c == nullptr) {
    return nullptr;
  }
  const unsigned now = pipeDropGeneration.load(std::memory_order_relaxed);
  if (c->pipesSeen != now) {
    c->pipesSeen = now;
    c->pipes.clear();
  }
  return &c->pipes;
}

}  // namespace

Buffer takeBuffer() {
  if (auto* c = ThreadCache::local(); c != nullptr && !c->buffers.empty()) {
    Buffer b = std::move(c->buffers.back());
    c->buffers.pop_back();
    return b;
  }
  // NOLINTNEXTLINE(modernize-avoid-c-arrays)
  return std::make_unique_for_overwrite<std::byte[]>(kBufferBytes);
}

void giveBuffer(Buffer b) noexcept {
  auto* c = ThreadCache::local();
  if (!b || c == nullptr || c->buffers.size() >= kBufferCacheDepth) {
    return;
  }
  if (c->buffers.capacity() == c->buffers.size()) {
    try {
      c->buffers.reserve(kBufferCacheDepth);
    } catch (...) {  // out of memory: the buffer is freed instead
      return;
    }
  }
  c->buffers.push_back(std::move(b));
}

Pipe Pipe::open() {
  Pipe p;
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_NONBLOCK | O_CLOEXEC) == 0) {
    p.r_.reset(fds[0]);
    p.w_.reset(fds[1]);
  } else if (errno == EMFILE || errno == ENFILE) {
    pipeDropGeneration.fetch_add(1, std::memory_order_relaxed);
  }
  return p;
}

Pipe takePipe() {
  if (auto* c = localPipes(); c != nullptr && !c->empty()) {
    Pipe p = std::move(c->back());
    c->pop_back();
    return p;
  }
  return Pipe::open();
}

void givePipe(Pipe p) {
  if (auto* c = localPipes(); c != nullptr && c->size() < kPipeCacheDepth) {
    c->push_back(std::move(p));
  }
}

void releaseThreadCaches() noexcept {
  if (auto* c = ThreadCache::local()) {
    c->buffers.clear();
    c->buffers.shrink_to_fit();
    c->pipes.clear();
    c->pipes.shrink_to_fit();
  }
}

}  // namespace kavrik::engine

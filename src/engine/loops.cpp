#include "engine/loops.h"

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>

#include "engine/relay.h"

namespace kavrik::engine {
namespace {

using namespace std::chrono_literals;

// The index of the event loop this thread runs.
thread_local size_t tLoop = 0;

// Descriptors an event loop holds whatever it serves: its reactor (epoll, its wake-up
// descriptor, its timer descriptor) and the splice pipes its thread may keep idle.
constexpr size_t kLoopDescriptors = 3 + 2 * kPipeCacheDepth;

// How often the memory keeper looks whether the process has gone quiet.
constexpr auto kQuietCheck = 1s;

// The soft descriptor limit is raised to the hard one: connections, not the default soft
// limit of a login shell, should decide how many descriptors the process uses. Returns the
// soft limit in force afterwards.
rlim_t raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return 1024;
  }
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit want = lim;
    want.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) {
      lim = want;
    }
  }
  return lim.rlim_cur;
}

// The number of event loops: one per CPU, but the loops' own descriptors never take more than
// a quarter of the descriptor limit, so at least three quarters stay for connections; always
// at least one loop. Each loop holds kLoopDescriptors and a copy of every tunnel's listening
// socket. With a limit of 1,024 and one tunnel that allows 21 loops, with 64 a single one.
size_t loopCount(size_t cpus, rlim_t limit, size_t tunnels) {
  const rlim_t room = limit / 4 / (kLoopDescriptors + tunnels);
  return std::max<size_t>(1, std::min<rlim_t>(cpus, room));
}

size_t cpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (int n = CPU_COUNT(&set); n > 0) {
      return static_cast<size_t>(n);
    }
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

Loops::Loops(size_t threads) {
  for (size_t i = 0; i < threads; ++i) {
    contexts_.push_back(std::make_unique<asio::io_context>(1));
  }
  for (size_t i = 0; i < threads && threads > 1; ++i) {
    pki::LibCtxPtr lib(OSSL_LIB_CTX_new());
    if (!lib) {
      ownLibs_.clear();
      break;
    }
    ownLibs_.push_back(std::move(lib));
  }
  for (const auto& lib : ownLibs_) {
    libs_.push_back(lib.get());
  }
  if (libs_.empty()) {
    libs_.push_back(nullptr);
  }
}

void Loops::start() {
  for (size_t i = 0; i < contexts_.size(); ++i) {
    asio::io_context* c = contexts_[i].get();
    // A context sets up its reactor (three descriptors) when it first needs one; doing it
    // now means a connection never fails later for want of them.
    asio::steady_timer warmUp(*c);
    guards_.emplace_back(c->get_executor());
    threads_.emplace_back([c, i] {
      tLoop = i;
      c->run();
    });
  }
  threads_.emplace_back([this] { keepMemory(); });
}

void Loops::releaseCaches() {
  for (auto& ctx : contexts_) {
    asio::post(*ctx, [this] {
      releaseThreadCaches();
      released_.fetch_add(1, std::memory_order_release);
    });
  }
}

// After load, freed memory stays with the allocator's per-thread arenas at its high-water
// mark; once a whole check period passed with no connection accepted or ended after some
// were, the loops drop their caches and the allocator returns its free pages to the system
// (malloc_trim walks every arena, which is why it never runs on a loop and never while
// connections come and go).
void Loops::keepMemory() {
  uint64_t last = churn_.load(std::memory_order_relaxed);
  bool dirty = false;
  for (;;) {
    std::this_thread::sleep_for(kQuietCheck);
    const uint64_t now = churn_.load(std::memory_order_relaxed);
    if (now != last) {
      last = now;
      dirty = true;
      continue;
    }
    if (!dirty) {
      continue;
    }
    dirty = false;
    const uint64_t want = released_.load(std::memory_order_acquire) + contexts_.size();
    releaseCaches();
    for (int i = 0; i < 100 && released_.load(std::memory_order_acquire) < want; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ::malloc_trim(0);
  }
}

size_t loopCountForProcess(size_t tunnels) {
  const rlim_t limit = raiseDescriptorLimit();
  return loopCount(cpuCount(), limit, tunnels);
}

size_t currentLoop() { return tLoop; }

}  // namespace kavrik::engine

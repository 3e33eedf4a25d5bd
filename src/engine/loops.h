// The event loops: one io_context per CPU of the process's affinity mask, each run by a thread
// of its own and never stopped (the process ends with _exit while they run), each with an
// OpenSSL library context of its own when there are several; and the thread, off the loops,
// that gives memory back once the process goes quiet. Owns the loops' threads and library
// contexts; what runs on the loops belongs to the tunnels.
#pragma once

#include <openssl/types.h>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "pki/ossl.h"

namespace kavrik::engine {

class Loops {
 public:
  // With several loops each has an OpenSSL library context of its own, which its TLS
  // connections use: OpenSSL's shared state behind one context (its providers' and
  // algorithms' locks) stops handshakes scaling past a few threads. With one loop TLS uses the
  // default context. A failure to make one leaves the loops on the default context.
  explicit Loops(size_t threads);
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;

  // Starts every loop's thread and the memory keeper's.
  void start();

  // Every loop gives back its idle buffers and pipes, each on its own thread.
  void releaseCaches();

  // A connection accepted or ended: the process is not quiet.
  void stir() { churn_.fetch_add(1, std::memory_order_relaxed); }

  // The loops in turn, for tasks that may run on any of them.
  asio::io_context& next() {
    return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
  }
  size_t size() const { return contexts_.size(); }
  asio::io_context& at(size_t i) { return *contexts_[i]; }
  // The library context of each loop, by index; a single null one with one loop.
  const std::vector<OSSL_LIB_CTX*>& libraries() const { return libs_; }

 private:
  [[noreturn]] void keepMemory();

  // First, so that they outlast every TLS context made in them.
  std::vector<pki::LibCtxPtr> ownLibs_;
  std::vector<OSSL_LIB_CTX*> libs_;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> next_{0};
  std::atomic<uint64_t> churn_{0};
  std::atomic<uint64_t> released_{0};
};

// The number of event loops for a process serving tunnels listeners: one per CPU it may run
// on, but the loops' own descriptors never take more than a quarter of the descriptor limit,
// which is first raised from the soft to the hard one.
size_t loopCountForProcess(size_t tunnels);

// The index of the event loop that the calling thread runs; 0 off the loops.
size_t currentLoop();

namespace detail {
template <class T>
asio::awaitable<void> deliver(asio::awaitable<T> task, std::promise<T>* done) {
  try {
    done->set_value(co_await std::move(task));
  } catch (...) {
    done->set_exception(std::current_exception());
  }
}
}  // namespace detail

// Runs task on loop and waits for its value, from a thread that is not one of the loops.
template <class T>
T runOnLoop(asio::io_context& loop, asio::awaitable<T> task) {
  std::promise<T> done;
  std::future<T> value = done.get_future();
  asio::co_spawn(loop, detail::deliver(std::move(task), &done), asio::detached);
  return value.get();
}

}  // namespace kavrik::engine

// A tunnel's connection limit and its back-off after failed accepts, shared by its accept
// loops, one on every event loop. Owns the count of places taken and one wake-up timer per
// loop; the loops own their accepting.
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "util/backoff.h"

namespace kavrik::engine {

// After a failed accept the next try waits (util::AcceptBackoff).
using util::kFirstAcceptPause;
using util::kLastAcceptPause;

// The limit counts connections and the places that loops have taken for the connection they
// are waiting to accept, across every loop, so the tunnel never holds more than its limit
// however many loops accept at once. A loop that finds no place waits on its own timer; a
// place given back at the limit wakes every waiting loop (each on its own thread), and each
// tries again.
//
// After a failed accept every loop pauses; only the first failure of each step of the
// back-off is reported, so a lasting condition gives one warning per step, not one per loop.
class Admission {
 public:
  using Clock = std::chrono::steady_clock;

  // max: `listen.max-connections`, 0 or less for none. loops: one timer each, in that order.
  Admission(int32_t max, const std::vector<asio::io_context*>& loops);
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // A reload's new limit (0 or less: none), in force from the next reserve; the connections
  // running count against it. Wakes the waiting loops when it rises.
  void setMax(int32_t max);
  // The limit in force; 0 for none.
  int64_t max() const { return max_.load(std::memory_order_acquire); }

  // Takes a place for the next connection; false at the limit. Always true without one.
  bool reserve();

  // Gives a place back: a connection ended, or the accept it was taken for failed. At the
  // limit, wakes every loop's timer through a post to its own thread.
  void release();

  // The timer loop i waits on for a place. Only that loop's thread touches it, besides the
  // cancels posted to it.
  asio::steady_timer& slotFreed(size_t i) { return *waits_.at(i); }

  using Pause = util::AcceptBackoff::Pause;
  // An accept failed at now: how long every loop waits, and whether this failure is the one
  // to report.
  Pause failed(Clock::time_point now = Clock::now()) { return backoff_.failed(now); }
  // An accept succeeded: the back-off starts again from its first step.
  void accepted() { backoff_.accepted(); }

 private:
  void wakeAll();

  std::atomic<int64_t> max_;
  std::atomic<int64_t> held_{0};
  std::vector<std::shared_ptr<asio::steady_timer>> waits_;
  util::AcceptBackoff backoff_;
};

}  // namespace kavrik::engine

#include "engine/admission.h"

#include <asio/post.hpp>

namespace kavrik::engine {

Admission::Admission(int32_t max, const std::vector<asio::io_context*>& loops)
    : max_(max > 0 ? max : 0) {
  for (asio::io_context* l : loops) {
    waits_.push_back(std::make_shared<asio::steady_timer>(*l));
  }
}

bool Admission::reserve() {
  // Without a limit the places are counted all the same, so that a limit a reload sets
  // counts the connections already running.
  const int64_t max = max_.load(std::memory_order_acquire);
  if (max == 0) {
    held_.fetch_add(1, std::memory_order_acq_rel);
    return true;
  }
  // A refusal never counts itself, even for a moment: a loop refused because another loop's
  // refused try was still counted would wait while a place is free, and a release below the
  // limit wakes nobody.
  int64_t held = held_.load(std::memory_order_acquire);
  while (held < max) {
    if (held_.compare_exchange_weak(held, held + 1, std::memory_order_acq_rel)) {
      return true;
    }
  }
  return false;
}

void Admission::release() {
  const int64_t max = max_.load(std::memory_order_acquire);
  if (held_.fetch_sub(1, std::memory_order_acq_rel) < max || max == 0) {
    return;  // nobody can be waiting
  }
  wakeAll();
}

void Admission::setMax(int32_t max) {
  const int64_t before = max_.exchange(max > 0 ? max : 0, std::memory_order_acq_rel);
  if (before != 0 && (max <= 0 || max > before)) {
    wakeAll();  // loops waiting at the old limit may find a place now
  }
}

void Admission::wakeAll() {
  // Each wake-up holds its timer: the connection that gives the last place back may be the
  // last owner of this object, gone before the wake-ups run.
  for (auto& t : waits_) {
    try {
      asio::post(t->get_executor(), [t] { t->cancel(); });
    } catch (...) {
      // Out of memory: that loop looks again at its next wake-up.
    }
  }
}

}  // namespace kavrik::engine

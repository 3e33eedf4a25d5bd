/*
 * A mutex guards the deadline and the step, while the atomic flag lets accepted() skip the lock
 * when nothing has failed.
 */
#include "util/backoff.h"

#include <algorithm>

namespace kavrik::util {

AcceptBackoff::Pause AcceptBackoff::failed(Clock::time_point now) {
  std::lock_guard lock(mu_);
  failing_.store(true, std::memory_order_relaxed);
  Pause p;
  // Failures at 0, 5 and 15 ms set pauses of 5, 10 and 20 ms; one at 3 ms only shares the first.
  if (now >= until_) {
    p.report = true;
    until_ = now + step_;
    step_ = std::min(step_ * 2, kLastAcceptPause);
  }
  p.until = until_;
  return p;
}

void AcceptBackoff::accepted() {
  if (failing_.load(std::memory_order_relaxed)) {
    std::lock_guard lock(mu_);
    failing_.store(false, std::memory_order_relaxed);
    step_ = kFirstAcceptPause;
  }
}

}  // namespace kavrik::util

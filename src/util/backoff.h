// The pause after a failed accept, shared by the tunnel listeners and the metrics endpoint, so
// that a lasting condition (descriptors exhausted, say) neither spins a CPU nor floods standard
// error.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>

namespace kavrik::util {

// From the first pause, doubled at each failure that follows a pause, up to the last.
inline constexpr std::chrono::milliseconds kFirstAcceptPause{5};
inline constexpr std::chrono::milliseconds kLastAcceptPause{1000};

// Safe to share between threads: every accept loop of one listener pauses until the same time,
// and only the first failure of each step of the back-off is the one to report.
class AcceptBackoff {
 public:
  using Clock = std::chrono::steady_clock;

  struct Pause {
    bool report = false;  // the first failure of this step
    Clock::time_point until;
  };
  // An accept failed at now: until when to wait, and whether this failure is the one to report.
  Pause failed(Clock::time_point now = Clock::now());
  // An accept succeeded: the back-off starts again from its first step.
  void accepted();

 private:
  std::mutex mu_;
  Clock::time_point until_{};
  std::chrono::milliseconds step_ = kFirstAcceptPause;
  std::atomic<bool> failing_{false};
};

}  // namespace kavrik::util

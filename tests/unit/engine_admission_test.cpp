// The connection limit shared by a tunnel's accept loops: places taken and given back, the
// wake-ups a place given back at the limit posts to every loop, and the shared back-off after
// failed accepts. The loops' io_contexts are driven by hand, so every row is decided by the
// order of calls alone.
#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/admission.h"

namespace kavrik::engine {
namespace {

using std::chrono::milliseconds;

// A tunnel's event loops, unthreaded: the test runs each one's ready handlers itself.
struct Loops {
  explicit Loops(size_t n) : contexts(n) {
    for (auto& c : contexts) {
      pointers.push_back(&c);
    }
  }
  std::vector<asio::io_context> contexts;
  std::vector<asio::io_context*> pointers;
};

// Runs a loop's ready handlers. A context whose work ran out has stopped, and would poll
// nothing whatever is ready: it is restarted first.
size_t pollLoop(asio::io_context& loop) {
  loop.restart();
  return loop.poll();
}

// Begins, on every loop, the wait an accept loop begins when it finds no place; each loop's
// outcome lands in its own slot of the returned list.
std::shared_ptr<std::vector<std::optional<std::error_code>>> waitOnEveryLoop(Admission& admission,
                                                                             size_t loops) {
  auto woken = std::make_shared<std::vector<std::optional<std::error_code>>>(loops);
  for (size_t i = 0; i < loops; ++i) {
    asio::steady_timer& t = admission.slotFreed(i);
    t.expires_at(asio::steady_timer::time_point::max());
    t.async_wait([woken, i](std::error_code ec) { (*woken)[i] = ec; });
  }
  return woken;
}

// Takes places until the first refusal, at most `bound` tries: how many were taken.
int64_t reserveAll(Admission& admission, int64_t bound) {
  int64_t n = 0;
  while (n < bound && admission.reserve()) {
    ++n;
  }
  return n;
}

TEST(AdmissionReserve, WithoutALimitEveryReservationSucceeds) {
  for (const int32_t max : {0, -1, -100, INT32_MIN}) {
    Loops loops(2);
    Admission admission(max, loops.pointers);
    EXPECT_EQ(reserveAll(admission, 10000), 10000) << max;
    for (int i = 0; i < 20000; ++i) {
      admission.release();  // more than were taken: still no limit
    }
    EXPECT_EQ(reserveAll(admission, 10000), 10000) << max;
    for (auto& c : loops.contexts) {
      EXPECT_EQ(pollLoop(c), 0U) << max;  // nothing to wake
    }
  }
}

TEST(AdmissionReserve, ALimitOfNGivesExactlyNPlacesAndEachReleaseOneMore) {
  for (const int32_t max : {1, 2, 3, 7, 64}) {
    Loops loops(3);
    Admission admission(max, loops.pointers);
    // The first max succeed, the next fails, and so do tries that follow a refusal.
    EXPECT_EQ(reserveAll(admission, max + 10), max) << max;
    for (int i = 0; i < 5; ++i) {
      EXPECT_FALSE(admission.reserve()) << max;
    }
    // Refusals take nothing: one place given back is one place to take, once.
    admission.release();
    EXPECT_TRUE(admission.reserve()) << max;
    EXPECT_FALSE(admission.reserve()) << max;
    // Two given back, two to take.
    if (max >= 2) {
      admission.release();
      admission.release();
      EXPECT_EQ(reserveAll(admission, max + 10), 2) << max;
    }
    // Every place given back: the whole limit again.
    for (int32_t i = 0; i < max; ++i) {
      admission.release();
    }
    EXPECT_EQ(reserveAll(admission, max + 10), max) << max;
  }
}

TEST(AdmissionReserve, BalancedReservationsLeaveTheLimitAsItWas) {
  for (const int32_t max : {1, 4}) {
    Loops loops(1);
    Admission admission(max, loops.pointers);
    for (int i = 0; i < 10000; ++i) {
      ASSERT_TRUE(admission.reserve()) << max << " " << i;
      admission.release();
    }
    // The same with the limit reached and a refusal in every round.
    EXPECT_EQ(reserveAll(admission, max), max);
    for (int i = 0; i < 10000; ++i) {
      ASSERT_FALSE(admission.reserve()) << max << " " << i;
      admission.release();
      ASSERT_TRUE(admission.reserve()) << max << " " << i;
    }
    for (int32_t i = 0; i < max; ++i) {
      admission.release();
    }
    EXPECT_EQ(reserveAll(admission, max + 10), max) << max;
  }
}

TEST(AdmissionRelease, AtTheLimitWakesEveryLoopOnItsOwnContextAndBelowItNone) {
  struct Case {
    int32_t max;
    size_t loops;
    int32_t held;  // places taken when one is given back
    bool wakes;
  };
  const Case cases[] = {
      {1, 1, 1, true},   // the only place, the only loop
      {1, 3, 1, true},   // every loop, not only the first
      {3, 4, 3, true},   // at the limit
      {3, 4, 2, false},  // one below: nobody can be waiting
      {3, 2, 1, false},  // two below
      {2, 4, 2, true},   // more loops than places
  };
  for (const auto& c : cases) {
    Loops loops(c.loops);
    Admission admission(c.max, loops.pointers);
    ASSERT_EQ(reserveAll(admission, c.held), c.held);
    auto woken = waitOnEveryLoop(admission, c.loops);
    for (auto& l : loops.contexts) {
      ASSERT_EQ(pollLoop(l), 0U);  // waiting, nothing ready
    }
    admission.release();
    // Each loop in turn: only that loop's wait completes on its context, and only by the
    // cancel the release posted.
    for (size_t i = 0; i < c.loops; ++i) {
      const size_t ran = pollLoop(loops.contexts[i]);
      for (size_t j = 0; j < c.loops; ++j) {
        const bool done = c.wakes && j <= i;
        EXPECT_EQ((*woken)[j].has_value(), done)
            << c.max << "/" << c.held << " loop " << j << " after polling loop " << i;
        if (done && (*woken)[j].has_value()) {
          EXPECT_EQ(*(*woken)[j], asio::error::operation_aborted) << c.max << " loop " << j;
        }
      }
      if (c.wakes) {
        EXPECT_GE(ran, 1U) << c.max << " loop " << i;
      } else {
        EXPECT_EQ(ran, 0U) << c.max << " loop " << i;
      }
    }
    // The place given back is there to take, besides those never taken.
    EXPECT_EQ(reserveAll(admission, c.max + 10), c.max - c.held + 1) << c.max << "/" << c.held;
  }
}

TEST(AdmissionRelease, EachReturnToTheLimitWakesAgainAndReleasesBelowItDoNot) {
  // A loop woken takes the place given back and waits again; the next connection to end at
  // the limit wakes it again, while further ones below the limit leave the waits pending.
  Loops loops(3);
  Admission admission(2, loops.pointers);
  ASSERT_EQ(reserveAll(admission, 2), 2);
  for (int round = 0; round < 3; ++round) {
    auto woken = waitOnEveryLoop(admission, 3);
    admission.release();
    for (size_t i = 0; i < 3; ++i) {
      pollLoop(loops.contexts[i]);
      ASSERT_TRUE((*woken)[i].has_value()) << round << " loop " << i;
      EXPECT_EQ(*(*woken)[i], asio::error::operation_aborted);
    }
    ASSERT_TRUE(admission.reserve()) << round;  // back at the limit
  }
  auto woken = waitOnEveryLoop(admission, 3);
  admission.release();  // at the limit: wakes
  for (auto& l : loops.contexts) {
    pollLoop(l);
  }
  woken = waitOnEveryLoop(admission, 3);
  admission.release();  // below it: nobody to wake
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(pollLoop(loops.contexts[i]), 0U) << "loop " << i;
    EXPECT_FALSE((*woken)[i].has_value()) << "loop " << i;
  }
  EXPECT_EQ(reserveAll(admission, 10), 2);
}

TEST(AdmissionRelease, WakeUpsPostedBeforeTheAdmissionEndsStillRun) {
  // The connection that gives the last place back may be the last owner of the Admission:
  // the wake-ups it posted run on their loops after it is gone. A wake-up that kept only a
  // plain pointer to its timer would touch freed memory here, which AddressSanitizer reports.
  Loops loops(3);
  auto admission = std::make_unique<Admission>(1, loops.pointers);
  ASSERT_TRUE(admission->reserve());
  auto woken = waitOnEveryLoop(*admission, 3);
  admission->release();
  admission.reset();
  for (size_t i = 0; i < 3; ++i) {
    loops.contexts[i].restart();
    loops.contexts[i].run();  // returns once the wake-up and the wait it ends have run
    ASSERT_TRUE((*woken)[i].has_value()) << "loop " << i;
    EXPECT_EQ(*(*woken)[i], asio::error::operation_aborted) << "loop " << i;
  }
}

// The back-off table below writes its pauses out in milliseconds.
static_assert(kFirstAcceptPause == milliseconds(5) && kLastAcceptPause == milliseconds(1000));

TEST(AdmissionBackOff, OneReportPerStepDoublingToTheLastPauseUntilAnAccept) {
  using Clock = Admission::Clock;
  const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);
  struct Step {
    bool accept;  // an accept succeeded here, between the failures around it
    int64_t at;   // ms after t0: the failure (for an accept, only its place in time)
    bool report;
    int64_t until;  // ms after t0
  };
  const Step steps[] = {
      {false, 0, true, 5},   // first failure: reported, the first pause
      {false, 1, false, 5},  // other loops failing meanwhile: the same pause, unreported
      {false, 4, false, 5},
      {false, 5, true, 15},  // at the end of the pause: the next step, doubled
      {false, 14, false, 15},
      {false, 15, true, 35},
      {false, 35, true, 75},
      {false, 75, true, 155},
      {false, 155, true, 315},
      {false, 315, true, 635},
      {false, 635, true, 1275},   // 640 doubled is past the last pause
      {false, 1275, true, 2275},  // the last pause, kept
      {false, 2275, true, 3275},
      {false, 3000, false, 3275},
      {false, 60000, true, 61000},   // time alone does not end the back-off
      {true, 60100, false, 0},       // an accept succeeds
      {false, 60200, false, 61000},  // within the pause already given
      {false, 61000, true, 61005},   // the first step again
      {false, 61005, true, 61015},
      {true, 61006, false, 0},
      {true, 61007, false, 0},  // a second accept changes nothing
      {false, 61015, true, 61020},
      {false, 61020, true, 61030},
  };
  Loops loops(2);
  Admission admission(0, loops.pointers);
  for (const auto& s : steps) {
    if (s.accept) {
      admission.accepted();
      continue;
    }
    const Admission::Pause p = admission.failed(t0 + milliseconds(s.at));
    EXPECT_EQ(p.report, s.report) << "failure at " << s.at;
    EXPECT_EQ(p.until, t0 + milliseconds(s.until))
        << "failure at " << s.at << ": pause until "
        << std::chrono::duration_cast<milliseconds>(p.until - t0).count();
  }
}

TEST(AdmissionConcurrent, LoopsTakingAndGivingBackNeverHoldMoreThanTheLimit) {
  constexpr int32_t kMax = 3;
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  Loops loops(kThreads);
  Admission admission(kMax, loops.pointers);
  std::atomic<int32_t> holding{0};
  std::atomic<int32_t> most{0};
  std::atomic<int64_t> taken{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int r = 0; r < kRounds; ++r) {
          if (!admission.reserve()) {
            continue;
          }
          const int32_t now = holding.fetch_add(1) + 1;
          int32_t seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          taken.fetch_add(1);
          holding.fetch_sub(1);
          admission.release();
        }
      });
    }
  }
  EXPECT_LE(most.load(), kMax);
  EXPECT_GT(taken.load(), 0);
  // Every place given back: the whole limit, and no more.
  EXPECT_EQ(reserveAll(admission, kMax + 10), kMax);
  // The releases at the limit posted wake-ups; they run harmlessly with nobody waiting.
  for (auto& l : loops.contexts) {
    pollLoop(l);
  }
}

}  // namespace
}  // namespace kavrik::engine

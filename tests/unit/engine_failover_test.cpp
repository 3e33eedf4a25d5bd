/*
 * Pins down how a tunnel with several backends chooses the one to dial, from the configured list
 * to the order each connection tries them in. Settings become a list of targets with the main
 * backend at index 0, and BackendState refers to backends by that same index when it counts
 * failures and puts marked ones last. That state is shared by all threads, so two tests drive it
 * from several at once and expect exact totals. Time is handed in as explicit points, so windows
 * open and expire without any sleeping.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/failover.h"

namespace kavrik::engine {
namespace {

using namespace std::chrono_literals;
using Order = std::vector<size_t>;

// One fixed instant from which the tests count. Offsets such as kT0 + 9s stand for later moments,
// so results don't depend on how fast the test runs.
const BackendState::Clock::time_point kT0 = BackendState::Clock::now();

config::TCPConnect pool(std::vector<config::Alternate> alternates) {
  config::TCPConnect c;
  c.Addr = "10.0.0.1";
  c.Port = 5432;
  c.Alternates = std::move(alternates);
  return c;
}

// A marked backend is moved to the end, never dropped, so a connection still has something to try
// when all are marked.
TEST(BackendState, OrderPutsMarkedBackendsLast) {
  struct Case {
    const char* name;
    FailoverMode mode;
    std::set<size_t> marked;
    std::vector<Order> orders;  // of the connections made one after the other
  };
  // The round-robin row with 1 marked: the starts 0, 1, 2, 0 give 0 1 2, 1 2 0, 2 0 1 and 0 1 2,
  // and moving 1 to the end leaves 0 2 1, 2 0 1, 2 0 1 and 0 2 1. Backend 2 therefore leads twice
  // running, since the position advances over marked backends too.
  const Case cases[] = {
      {"prio: in order", FailoverMode::Prio, {}, {{0, 1, 2}, {0, 1, 2}}},
      {"prio: a marked first one last", FailoverMode::Prio, {0}, {{1, 2, 0}, {1, 2, 0}}},
      {"prio: every one marked, all in order", FailoverMode::Prio, {0, 1, 2}, {{0, 1, 2}}},
      {"rr: each connection starts at the next",
       FailoverMode::RoundRobin,
       {},
       {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}, {0, 1, 2}}},
      {"rr: a marked one is skipped from every start",
       FailoverMode::RoundRobin,
       {1},
       {{0, 2, 1}, {2, 0, 1}, {2, 0, 1}, {0, 2, 1}}},
      {"rr: every one marked, all from the position",
       FailoverMode::RoundRobin,
       {0, 1, 2},
       {{0, 1, 2}, {1, 2, 0}}},
  };
  for (const Case& tc : cases) {
    // A new state for each row, because both the marks and the round-robin position live in it.
    BackendState s(3);
    for (size_t i : tc.marked) {
      EXPECT_TRUE(s.failed(i, kT0, 10s)) << tc.name;
    }
    for (const Order& want : tc.orders) {
      // One second in, the 10 s marks still hold. In round-robin mode each call also advances the
      // position, so the expected orders must stay in sequence.
      EXPECT_EQ(s.order(tc.mode, kT0 + 1s), want) << tc.name;
    }
  }
}

// Follows backend 0 through failures at 0, 5 and 11 s with a 10 s window. The first opens a window
// up to 10 s, the second falls inside it, and the third opens another up to 21 s.
TEST(BackendState, AMarkOpensOneWindowAndExpires) {
  BackendState s(2);
  EXPECT_FALSE(s.marked(0, kT0));
  EXPECT_TRUE(s.failed(0, kT0, 10s));  // opens the window: reported
  EXPECT_TRUE(s.marked(0, kT0 + 9s));
  EXPECT_FALSE(s.failed(0, kT0 + 5s, 10s));  // within it: not again
  EXPECT_TRUE(s.marked(0, kT0 + 9s));        // nor extended
  // The end of the window is exclusive. Had the failure at 5 s extended it, the mark would last
  // until 15 s and this would fail.
  EXPECT_FALSE(s.marked(0, kT0 + 10s));
  EXPECT_EQ(s.order(FailoverMode::Prio, kT0 + 10s), (Order{0, 1}));
  EXPECT_TRUE(s.failed(0, kT0 + 11s, 10s));  // a new window
  // Counts the failure at 5 s as well, although that one was not reported.
  EXPECT_EQ(s.failures(0), 3U);
  EXPECT_EQ(s.failures(1), 0U);
  // A marked backend that answers (tried as a last resort) is in use again at once.
  s.succeeded(0);
  // The second window would have run to 21 s, so only the success can have cleared the mark by 12
  // s. The failure count is a running total and stays at 3.
  EXPECT_FALSE(s.marked(0, kT0 + 12s));
  EXPECT_EQ(s.failures(0), 3U);
  // No fail-timeout: nothing is skipped, every failure is reported.
  EXPECT_TRUE(s.failed(1, kT0, 0s));
  EXPECT_FALSE(s.marked(1, kT0));
  EXPECT_TRUE(s.failed(1, kT0, 0s));
}

// Loops that see the same backend fail at the same moment report it once between them.
TEST(BackendState, ConcurrentFailuresOpenOneWindow) {
  BackendState s(1);
  std::atomic<int> reported{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        // All calls pass the same instant, so the window cannot expire during the run and exactly
        // one of the 8000 calls may return true.
        if (s.failed(0, kT0, 10s)) {
          reported.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_EQ(reported.load(), 1);
  // Unreported failures must be counted too, and none lost between threads: 8 times 1000.
  EXPECT_EQ(s.failures(0), 8000U);
}

// Three threads make 900 calls, each taking the next position, so every backend leads exactly 300
// times however the threads interleave. A position lost or handed out twice would upset the
// totals.
TEST(BackendState, RoundRobinPositionIsSharedAcrossThreads) {
  BackendState s(3);
  std::vector<std::thread> threads;
  std::array<std::atomic<int>, 3> firsts{};
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        firsts.at(s.order(FailoverMode::RoundRobin, kT0).front()).fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  for (const auto& n : firsts) {
    EXPECT_EQ(n.load(), 300);
  }
}

TEST(BackendTargets, MainFirstAndTheNameEachIsVerifiedAgainst) {
  // An alternate's fields are address, port, socket path and server name, in that order.
  config::TCPConnect c = pool({{"10.0.0.2", 5433, "", ""},
                               {"", 0, "/run/db.sock", ""},
                               {"fe80::1", 5434, "", "db2.example.net"}});
  const std::vector<BackendTarget> plain = backendTargets(c);
  // Without a server-name, a TCP backend is verified against its bare host, with neither port nor
  // brackets. A socket has no host, so its name stays empty.
  const std::vector<BackendTarget> want = {
      {"10.0.0.1:5432", false, "10.0.0.1"},
      {"10.0.0.2:5433", false, "10.0.0.2"},
      {"unix:/run/db.sock", true, ""},
      {"[fe80::1]:5434", false, "db2.example.net"},
  };
  EXPECT_EQ(plain, want);
  // The tunnel's server-name is every alternate's that has none of its own.
  c.ServerName = "db.example.net";
  // The tunnel's name also replaces those taken from the hosts and fills the socket's empty one.
  // Only the last alternate keeps its own.
  const std::vector<std::string> names = {"db.example.net", "db.example.net", "db.example.net",
                                          "db2.example.net"};
  const std::vector<BackendTarget> named = backendTargets(c);
  ASSERT_EQ(named.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(named[i].serverName, names[i]) << i;
  }
  EXPECT_TRUE(hasAlternates(c));
  // A list that is set but empty counts as having no alternates.
  EXPECT_FALSE(hasAlternates(pool({})));
  EXPECT_FALSE(hasAlternates(config::TCPConnect{}));
}

// Two configurations have the same backends when their addresses, order and verified names agree;
// how the backends are dialled or chosen plays no part.
TEST(SameBackends, OnlyTheListInItsOrderCounts) {
  const config::TCPConnect base = pool({{"10.0.0.2", 5432, "", ""}, {"10.0.0.3", 5432, "", ""}});
  struct Case {
    const char* name;
    void (*change)(config::TCPConnect&);
    bool same;
  };
  const Case cases[] = {
      {"unchanged", [](config::TCPConnect&) {}, true},
      {"other settings",
       [](config::TCPConnect& c) {
         c.Timeout = 3;
         c.Failover = "rr";
         c.FailTimeout = 1;
         c.ConnectTLS = true;
       },
       true},
      {"the order",
       [](config::TCPConnect& c) { std::swap((*c.Alternates)[0], (*c.Alternates)[1]); }, false},
      {"one more",
       [](config::TCPConnect& c) {
         c.Alternates->push_back({"10.0.0.4", 1, "", ""});
       },
       false},
      {"one fewer", [](config::TCPConnect& c) { c.Alternates->pop_back(); }, false},
      {"a port", [](config::TCPConnect& c) { (*c.Alternates)[1].Port = 5433; }, false},
      {"the main address", [](config::TCPConnect& c) { c.Addr = "10.0.0.9"; }, false},
      {"a socket in place of an address",
       [](config::TCPConnect& c) { (*c.Alternates)[0].Unix = "/run/db.sock"; }, false},
      {"the verified name", [](config::TCPConnect& c) { c.ServerName = "db.example.net"; }, false},
  };
  for (const Case& tc : cases) {
    // Each change works on its own copy, so the rows don't build on one another.
    config::TCPConnect after = base;
    tc.change(after);
    EXPECT_EQ(sameBackends(base, after), tc.same) << tc.name;
  }
}

TEST(ParseFailover, ModesAndFailTimeouts) {
  struct Case {
    std::string failover;
    int32_t failTimeout;
    FailoverMode mode;
    std::chrono::seconds window;
  };
  // A fail-timeout of 0 means the default of 10 s, while a negative one gives a window of 0 s,
  // which turns marking off. The mode is read without regard to case or surrounding blanks.
  const Case cases[] = {
      {"", 0, FailoverMode::Prio, 10s},         {"prio", 3, FailoverMode::Prio, 3s},
      {"rr", -1, FailoverMode::RoundRobin, 0s}, {" RR ", 0, FailoverMode::RoundRobin, 10s},
      {"Prio", 0, FailoverMode::Prio, 10s},
  };
  for (const Case& tc : cases) {
    config::TCPConnect c;
    c.Failover = tc.failover;
    c.FailTimeout = tc.failTimeout;
    auto got = parseFailover(c);
    ASSERT_TRUE(got) << tc.failover;
    EXPECT_EQ(got->mode, tc.mode) << tc.failover;
    EXPECT_EQ(got->failTimeout, tc.window) << tc.failover;
  }
  // Blanks are removed only at the ends, so "p rio" is refused, and the error quotes the value as
  // configured.
  for (const char* bad : {"round-robin", "p rio", "leastconn"}) {
    config::TCPConnect c;
    c.Failover = bad;
    auto got = parseFailover(c);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().text, std::string("invalid failover \"") + bad + "\" (prio or rr)");
  }
}

// An empty Status means the list is acceptable. A TCP alternate can fall back on its host as the
// name to verify, but a socket has none, so under TLS it needs a server-name or verification
// turned off.
TEST(CheckAlternates, ATlsSocketNeedsANameUnlessUnverified) {
  config::TCPConnect c = pool({{"10.0.0.2", 1, "", ""}, {"", 0, "/run/db.sock", ""}});
  EXPECT_FALSE(checkAlternates(c));  // plain
  c.ConnectTLS = true;
  const Status err = checkAlternates(c);
  ASSERT_TRUE(err);
  // Alternates are numbered from 1 without the main backend, so the socket, second in the list, is
  // alternate 2.
  EXPECT_EQ(err->text,
            "alternate 2 (unix:/run/db.sock) is a TLS backend on a UNIX socket with no host "
            "name: server-name is required unless server-verify is skip");
  c.ServerName = "db.example.net";  // the tunnel's, shared
  EXPECT_FALSE(checkAlternates(c));
  c.ServerName.clear();
  c.ServerVerify = "skip";
  EXPECT_FALSE(checkAlternates(c));
}

// Every alternate gets a dialer for its own socket kind; the main one keeps the tunnel's; a
// state carried over by a reload is kept only when it fits the list.
TEST(MakeFailover, BackendsDialersAndCarriedState) {
  config::Tunnel t;
  t.Connect = pool({{"", 0, "/run/db.sock", ""}});
  const std::shared_ptr<const BackendDialer> main = plainDialer(false);
  auto f = makeFailover(t, main);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->backends.size(), 2U);
  EXPECT_EQ(f->backends[0].dialer, main);
  // This compares pointers, so it relies on plainDialer handing out the same object at each call
  // for a given socket kind.
  EXPECT_EQ(f->backends[1].dialer, plainDialer(true));
  EXPECT_EQ(f->settings.mode, FailoverMode::Prio);
  EXPECT_EQ(f->state->size(), 2U);

  auto kept = makeFailover(t, main, f->state);
  EXPECT_EQ(kept->state, f->state);
  // A state for three backends doesn't fit a list of two, since its indexes would no longer match,
  // so a new one of the right size is made.
  auto other = makeFailover(t, main, std::make_shared<BackendState>(3));
  EXPECT_NE(other->state, f->state);
  EXPECT_EQ(other->state->size(), 2U);

  // With no alternates there is nothing to fail over to, and the result is empty.
  t.Connect.Alternates.reset();
  EXPECT_FALSE(makeFailover(t, main));
}

}  // namespace
}  // namespace kavrik::engine

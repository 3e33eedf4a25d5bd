/*
 * Checks how counts become Prometheus text and how a small HTTP endpoint serves that text. Counts
 * are written to a tunnel's shards, one per event loop, and render() sums them into text that the
 * tests search for exact fragments. The request tests hand a literal head to the answering
 * function, with no socket involved. The server tests use real loopback connections, with blocking
 * clients on the test's thread and the event loop on another. There the server is started before
 * its loop runs, and the loop's thread is joined before the objects it uses are destroyed.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <string>
#include <thread>
#include <vector>

#include "ops/metrics.h"
#include "ops/metrics_http.h"
#include "peer_process.h"
#include "scratch_dir.h"
#include "util/process.h"

namespace kavrik::ops {
namespace {

using namespace std::chrono_literals;

// Only the quote, the backslash and the newline gain a backslash. Well-formed UTF-8 such as c3 a9
// passes through unchanged, while a byte that is not UTF-8 is replaced by U+FFFD (ef bf bd), so
// the exposition stays valid text whatever a tunnel is named.
TEST(Metrics, LabelValuesAreEscaped) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"<:8443 -> 127.0.0.1:80>", "<:8443 -> 127.0.0.1:80>"},
      {"a\"b", "a\\\"b"},
      {"back\\slash", "back\\\\slash"},
      {"line\nfeed", "line\\nfeed"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad\xff", "bad\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeLabelValue(c.in), c.want) << c.in;
  }
}

// A value equal to a bound belongs to that bound's bucket: 1 ms lands in the first, 1001 us in the
// next. Index 8 is the 10 s bucket and index 9 takes whatever is larger.
TEST(Metrics, HistogramBucketsAreUpperBoundsInclusive) {
  Histogram h;
  h.observe(1ms);     // 0.001: the first bucket
  h.observe(1001us);  // just above: 0.005
  h.observe(10s);     // 10
  h.observe(11s);     // +Inf
  h.observe(-1ms);    // a clock step backwards counts as 0
  // bucket() gives the count of one bucket alone, here the 1 ms and the clamped -1 ms. The running
  // totals that the exposition wants are made only when rendering.
  EXPECT_EQ(h.bucket(0), 2u);
  EXPECT_EQ(h.bucket(1), 1u);
  EXPECT_EQ(h.bucket(8), 1u);
  EXPECT_EQ(h.bucket(9), 1u);
  EXPECT_EQ(h.count(), 5u);
  // The negative observation raises the count to 5 but adds nothing to the sum, which would
  // otherwise be 1 ms lower.
  EXPECT_DOUBLE_EQ(h.sumSeconds(), 0.001 + 0.001001 + 10 + 11);
}

// The shard's array of end counts is indexed by the enumerator's value, so the enumerators have to
// stay below kEndReasons.
size_t idx(EndReason r) { return static_cast<size_t>(r); }

// Counts spread over two event loops' shards, which the text shows summed.
std::string sampleText() {
  // Most values are split so that neither shard alone holds the expected total: accepted is 1 + 2
  // = 3, bytes up are 40 + 60 = 100, and the two handshakes of 1 ms and 2 ms sum to 0.003 s. The
  // quote in the tunnel's name makes the label lines show escaping as well.
  Metrics m;
  auto a = m.add(0, "<:1 -> a\"b:2>", 2);
  TunnelShard& one = a->shard(0);
  TunnelShard& two = a->shard(1);
  one.accepted.inc(1);
  two.accepted.inc(2);
  two.active.add(2);
  // One shard's gauge may go below zero. Here it holds -1 and the other 2, and only the sum of 1
  // is shown.
  one.active.sub();
  one.ended[idx(EndReason::ClientEof)].inc();
  two.ended[idx(EndReason::ClientEof)].inc();
  two.ended[idx(EndReason::Handshake)].inc();
  one.handshakeFailures.inc("handshake:certificate required");
  two.handshakeFailures.inc("handshake:certificate required");
  two.dialFailures.inc();
  one.bytesUp.inc(40);
  two.bytesUp.inc(60);
  two.bytesDown.inc(2000);
  one.handshakeSeconds.observe(1ms);
  two.handshakeSeconds.observe(2ms);
  two.dialSeconds.observe(200ms);
  // Backend rows come from a callback instead of counters in the shards. A row holds the backend's
  // address, whether it is up, and its dial failures; the quote in the socket path has to be
  // escaped like one in a tunnel's name.
  a->setBackends([] {
    return std::vector<BackendRow>{{"127.0.0.1:2", true, 0}, {"unix:/run/b\"c.sock", false, 3}};
  });
  // The returned handle is dropped, yet the tunnel still appears in the text with zeros, so
  // Metrics itself keeps what it has added.
  m.add(1, "second");
  return m.render();
}

TEST(Metrics, RendersTheTextFormat) {
  const std::string text = sampleText();
  // Fragments that span several lines also prove that nothing stands between those lines. The
  // ended counter runs straight into the next HELP line, which shows that reasons with a zero
  // count are left out. Histogram buckets are cumulative here: one handshake up to 0.001, two up
  // to 0.005, and still two at +Inf.
  const char* want[] = {
      "# TYPE kavrik_connections_accepted_total counter\n"
      "kavrik_connections_accepted_total{tunnel=\"0\",name=\"<:1 -> a\\\"b:2>\"} 3\n"
      "kavrik_connections_accepted_total{tunnel=\"1\",name=\"second\"} 0\n",
      "kavrik_connections_active{tunnel=\"0\",name=\"<:1 -> a\\\"b:2>\"} 1\n",
      // Only the reasons that occurred, in the order of their labels.
      "# TYPE kavrik_connections_ended_total counter\n"
      "kavrik_connections_ended_total{tunnel=\"0\",name=\"<:1 -> "
      "a\\\"b:2>\",reason=\"client-eof\"} 2\n"
      "kavrik_connections_ended_total{tunnel=\"0\",name=\"<:1 -> "
      "a\\\"b:2>\",reason=\"handshake\"} 1\n"
      "# HELP kavrik_handshake_failures_total",
      "kavrik_handshake_failures_total{tunnel=\"0\",name=\"<:1 -> a\\\"b:2>\",reason=\"handshake:"
      "certificate required\"} 2\n",
      "kavrik_dial_failures_total{tunnel=\"0\",name=\"<:1 -> a\\\"b:2>\"} 1\n",
      "kavrik_bytes_up_total{tunnel=\"0\",name=\"<:1 -> a\\\"b:2>\"} 100\n",
      "kavrik_bytes_down_total{tunnel=\"0\",name=\"<:1 -> a\\\"b:2>\"} 2000\n",
      "# TYPE kavrik_handshake_seconds histogram\n"
      "kavrik_handshake_seconds_bucket{tunnel=\"0\",name=\"<:1 -> a\\\"b:2>\",le=\"0.001\"} 1\n"
      "kavrik_handshake_seconds_bucket{tunnel=\"0\",name=\"<:1 -> a\\\"b:2>\",le=\"0.005\"} 2\n"
      "kavrik_handshake_seconds_bucket{tunnel=\"0\",name=\"<:1 -> a\\\"b:2>\",le=\"0.01\"} 2\n",
      "kavrik_handshake_seconds_bucket{tunnel=\"0\",name=\"<:1 -> a\\\"b:2>\",le=\"+Inf\"} 2\n"
      "kavrik_handshake_seconds_sum{tunnel=\"0\",name=\"<:1 -> a\\\"b:2>\"} 0.003\n"
      "kavrik_handshake_seconds_count{tunnel=\"0\",name=\"<:1 -> a\\\"b:2>\"} 2\n",
      "kavrik_dial_seconds_bucket{tunnel=\"0\",name=\"<:1 -> a\\\"b:2>\",le=\"0.1\"} 0\n"
      "kavrik_dial_seconds_bucket{tunnel=\"0\",name=\"<:1 -> a\\\"b:2>\",le=\"0.5\"} 1\n",
  };
  for (const char* w : want) {
    EXPECT_NE(text.find(w), std::string::npos) << w << "\nin:\n" << text;
  }
}

// Each event loop writes its own shard; the sums see every count.
TEST(Metrics, CountsFromManyLoopsAddUp) {
  // The expected figures are four times those of one thread. Of 10000 rounds, the 2000 where j is
  // a multiple of 5 leave their connection active, giving 8000; each of the two end reasons gets
  // 5000, giving 20000; and 3 bytes a round give 120000.
  Metrics m;
  auto t = m.add(0, "x", 4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < 4; ++i) {
    // The index is captured by value because the loop changes it while the threads start. The
    // handle can be captured by reference since it outlives the joins below.
    threads.emplace_back([&t, i] {
      TunnelShard& s = t->shard(i);
      for (int j = 0; j < 10000; ++j) {
        s.accepted.inc();
        s.active.add();
        s.bytesUp.inc(3);
        s.ended[idx(j % 2 ? EndReason::ClientEof : EndReason::BackendEof)].inc();
        s.dialSeconds.observe(2ms);
        if (j % 5 != 0) {
          s.active.sub();
        }
      }
    });
  }
  // The totals are exact only once the writers are done, so the joins come before any reading.
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_EQ(t->active(), 8000);
  EXPECT_EQ(m.active(), 8000);
  const std::string text = m.render();
  for (const char* w :
       {"kavrik_connections_accepted_total{tunnel=\"0\",name=\"x\"} 40000\n",
        "kavrik_bytes_up_total{tunnel=\"0\",name=\"x\"} 120000\n",
        "{tunnel=\"0\",name=\"x\",reason=\"backend-eof\"} 20000\n"
        "kavrik_connections_ended_total{tunnel=\"0\",name=\"x\",reason=\"client-eof\"} "
        "20000\n",
        "kavrik_dial_seconds_count{tunnel=\"0\",name=\"x\"} 40000\n"}) {
    EXPECT_NE(text.find(w), std::string::npos) << w << "\nin:\n" << text;
  }
}

// Reasons are rendered in enumerator order, so that order must be the alphabetical order of the
// labels. A new reason goes where its label sorts, not at the end. The strict comparison also
// refuses an empty first label and two equal neighbours.
TEST(Metrics, EndReasonLabelsAreInTheirOrder) {
  std::string last;
  for (size_t r = 0; r < kEndReasons; ++r) {
    const std::string label = endReasonLabel(static_cast<EndReason>(r));
    EXPECT_LT(last, label);
    last = label;
  }
}

// Prometheus' own checker reads what the endpoint serves.
TEST(Metrics, PromtoolAcceptsTheOutput) {
  auto promtool = util::lookPath("promtool");
  if (!promtool) {
    // Running as root is taken as a prepared test machine, where a missing tool is an error.
    // Elsewhere the test is skipped, so a plain checkout still passes.
    if (::geteuid() == 0) {
      FAIL() << "promtool missing: run scripts/install-deps.sh";
    }
    GTEST_SKIP() << "promtool not installed";
  }
  testing::ScratchDir dir;
  const std::string file = testing::writeFile(dir.path() + "/metrics.txt", sampleText());
  // The path is passed as the shell's $1 and is never parsed as shell text. Standard error is
  // merged and the exit status echoed, so the one expected line "rc=0" means that promtool
  // succeeded and also had no remarks to print.
  const auto out = util::runCommand(
      "sh", {"-c", "promtool check metrics < \"$1\" 2>&1; echo rc=$?", "sh", file});
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_EQ(*out, "rc=0\n");
}

// The path must match whole, apart from a query, which is ignored. A known path with another
// method gives 405, HEAD included, and a request line without an HTTP version, or with another
// protocol, gives 400.
TEST(MetricsHttp, AnswersOnlyGetMetrics) {
  const auto render = [] { return std::string("kavrik_x 1\n"); };
  struct Case {
    const char* head;
    int status;
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 200},
      {"GET /metrics?x=1 HTTP/1.0\r\n\r\n", 200},
      {"GET / HTTP/1.1\r\n\r\n", 404},
      {"GET /metricsx HTTP/1.1\r\n\r\n", 404},
      {"POST /metrics HTTP/1.1\r\n\r\n", 405},
      {"HEAD /metrics HTTP/1.1\r\n\r\n", 405},
      {"GET /metrics\r\n\r\n", 400},
      {"\r\n\r\n", 400},
      {"GET /metrics FTP/1\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answerMetricsRequest(c.head, render).status, c.status) << c.head;
  }
  // Content-Length counts the newline too: "kavrik_x 1" is 10 bytes, and 11 with it.
  EXPECT_EQ(formatHttpResponse({200, "kavrik_x 1\n"}),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
            "Content-Length: 11\r\nConnection: close\r\n\r\nkavrik_x 1\n");
}

TEST(MetricsHttp, ReadyAnswersGetAndHeadByTheState) {
  const auto render = [] { return std::string("kavrik_x 1\n"); };
  bool state = false;
  // The callback reads the variable by reference, so one callback serves the whole table and the
  // loop below sets the state before each request.
  const std::function<bool()> ready = [&state] { return state; };
  // HEAD carries the status and Content-Length of the matching GET but no body: 6 is announced for
  // "ready\n" and nothing follows the blank line. The readiness state affects /ready alone.
  struct Case {
    const char* head;
    bool ready;
    int status;
    const char* response;  // empty: not compared
  } cases[] = {
      {"GET /ready HTTP/1.1\r\nHost: x\r\n\r\n", true, 200,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 6\r\n"
       "Connection: close\r\n\r\nready\n"},
      {"GET /ready HTTP/1.0\r\n\r\n", false, 503,
       "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 10\r\nConnection: close\r\n\r\nnot ready\n"},
      {"HEAD /ready HTTP/1.0\r\n\r\n", true, 200,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 6\r\n"
       "Connection: close\r\n\r\n"},
      {"HEAD /ready?x HTTP/1.1\r\n\r\n", false, 503, ""},
      {"POST /ready HTTP/1.1\r\n\r\n", true, 405,
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Allow: GET, HEAD\r\nContent-Length: 17\r\nConnection: close\r\n\r\nonly GET or HEAD\n"},
      {"GET /readyz HTTP/1.1\r\n\r\n", true, 404, ""},
      {"GET /metrics HTTP/1.1\r\n\r\n", false, 200, ""},  // the metrics whatever the state
      {"HEAD /metrics HTTP/1.1\r\n\r\n", true, 405, ""},
  };
  for (const auto& c : cases) {
    state = c.ready;
    const HttpAnswer a = answerMetricsRequest(c.head, render, ready);
    EXPECT_EQ(a.status, c.status) << c.head;
    if (*c.response != '\0') {
      EXPECT_EQ(formatHttpResponse(a), c.response) << c.head;
    }
  }
  // Without a readiness to tell, the endpoint serves what it always did.
  EXPECT_EQ(answerMetricsRequest("GET /ready HTTP/1.1\r\n\r\n", render).status, 404);
}

// This family is left out entirely, its TYPE and HELP lines included, until a first error is
// counted. The first search therefore looks for the bare name and not for a sample.
TEST(Metrics, ProxyHeaderErrorsShowOnceCounted) {
  Metrics m;
  auto t = m.add(0, "<:1 -> :2>");
  EXPECT_EQ(m.render().find("kavrik_proxy_header_errors_total"), std::string::npos);
  t->shard(0).proxyHeaderErrors.inc("timeout");
  t->shard(0).proxyHeaderErrors.inc("timeout");
  t->shard(0).ended[static_cast<size_t>(EndReason::Proxy)].inc();
  const std::string text = m.render();
  EXPECT_NE(text.find("# TYPE kavrik_proxy_header_errors_total counter\n"
                      "kavrik_proxy_header_errors_total{tunnel=\"0\",name=\"<:1 -> :2>\","
                      "reason=\"timeout\"} 2\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("reason=\"proxy\"} 1\n"), std::string::npos) << text;
}

// Per backend, only for tunnels with alternates: the exposition of others stays as it was.
TEST(Metrics, BackendSeriesOnlyForTunnelsWithAlternates) {
  // The first render has only the plain tunnel and must not mention backends at all. With the pool
  // added, the rows appear in the callback's order, and the last check makes sure that the plain
  // tunnel still has none.
  Metrics m;
  auto plain = m.add(0, "plain");
  EXPECT_EQ(m.render().find("kavrik_backend_"), std::string::npos);
  auto pool = m.add(1, "pool");
  pool->setBackends([] {
    return std::vector<BackendRow>{{"10.0.0.1:5432", false, 2}, {"10.0.0.2:5432", true, 0}};
  });
  const std::string text = m.render();
  EXPECT_NE(text.find("# TYPE kavrik_backend_up gauge\n"
                      "kavrik_backend_up{tunnel=\"1\",name=\"pool\",backend=\"10.0.0.1:5432\"} 0\n"
                      "kavrik_backend_up{tunnel=\"1\",name=\"pool\",backend=\"10.0.0.2:5432\"} 1\n"
                      "# HELP kavrik_backend_dial_failures_total "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("# TYPE kavrik_backend_dial_failures_total counter\n"
                      "kavrik_backend_dial_failures_total{tunnel=\"1\",name=\"pool\","
                      "backend=\"10.0.0.1:5432\"} 2\n"
                      "kavrik_backend_dial_failures_total{tunnel=\"1\",name=\"pool\","
                      "backend=\"10.0.0.2:5432\"} 0\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("name=\"plain\",backend"), std::string::npos) << text;
}

TEST(MetricsHttp, IsLoopback) {
  EXPECT_TRUE(isLoopback(asio::ip::make_address("127.0.0.1")));
  EXPECT_TRUE(isLoopback(asio::ip::make_address("127.9.0.1")));
  EXPECT_TRUE(isLoopback(asio::ip::make_address("::1")));
  EXPECT_TRUE(isLoopback(asio::ip::make_address("::ffff:127.0.0.1")));
  EXPECT_FALSE(isLoopback(asio::ip::make_address("0.0.0.0")));
  EXPECT_FALSE(isLoopback(asio::ip::make_address("::")));
  EXPECT_FALSE(isLoopback(asio::ip::make_address("192.0.2.1")));
}

// A server on its own event loop, with blocking clients.
class MetricsServerTest : public ::testing::Test {
 protected:
  // Port 0 lets the kernel choose a free port, which must be read before the acceptor is moved
  // into the server. The thread starts last, so the server's start() cannot race with its own
  // handlers.
  void start(MetricsHttpOptions opts) {
    asio::ip::tcp::acceptor acc(ctx_, {asio::ip::make_address("127.0.0.1"), 0});
    port_ = acc.local_endpoint().port();
    server_ = std::make_shared<MetricsServer>(
        std::move(acc), [this] { return metrics_.render(); }, opts);
    server_->start();
    thread_ = std::thread([this] { ctx_.run(); });
  }
  // A test that ended before start() has no thread to join. Otherwise stop() makes run() return
  // although an accept is still pending, and the join keeps the loop from touching members that
  // are about to be destroyed.
  void TearDown() override {
    if (thread_.joinable()) {
      asio::post(ctx_, [this] { server_->close(); });
      ctx_.stop();
      thread_.join();
    }
  }
  // Reading to the end works as a way to get one whole answer because the server closes the
  // connection after it.
  std::string exchange(const std::string& request) {
    auto fd = testing::connectWhenListening(port_);
    testing::sendAll(fd.get(), request);
    return testing::readToEnd(fd.get());
  }

  // Members are destroyed in reverse order, so the server goes before the io_context its acceptor
  // belongs to, and the metrics that the render callback reads go last.
  Metrics metrics_;
  asio::io_context ctx_;
  std::shared_ptr<MetricsServer> server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(MetricsServerTest, ServesScrapesAndRefusesTheRest) {
  metrics_.add(0, "t")->shard(0).accepted.inc(7);
  start({});
  const std::string ok = exchange("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(ok.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << ok;
  EXPECT_NE(ok.find("kavrik_connections_accepted_total{tunnel=\"0\",name=\"t\"} 7\n"),
            std::string::npos);
  EXPECT_EQ(exchange("GET /x HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 404 ", 0), 0u);
  EXPECT_EQ(exchange("DELETE /metrics HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 405 ", 0), 0u);
  // The header alone is over 9000 bytes, more than the server accepts for a request's head, so the
  // answer is 431 even though the path and method are right.
  const std::string big = "GET /metrics HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n";
  EXPECT_EQ(exchange(big).rfind("HTTP/1.1 431 ", 0), 0u);
}

TEST_F(MetricsServerTest, SilentClientsAreClosedAndFreeTheirPlace) {
  MetricsHttpOptions opts;
  opts.deadline = 50ms;
  opts.maxScrapes = 1;
  start(opts);
  // The first client says nothing: the deadline closes it, and only then is the second,
  // waiting in the backlog, accepted and served.
  auto silent = testing::connectWhenListening(port_);
  ASSERT_TRUE(silent);
  // The kernel completes this connection while it is still in the backlog, so sending works at
  // once. The read then blocks until the silent client's 50 ms are over and its place is free.
  const std::string ok = exchange("GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_EQ(ok.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << ok;
  // The end of the stream with no bytes before it: a client that runs out of time is closed
  // without any HTTP answer.
  EXPECT_EQ(testing::readToEnd(silent.get()), "");
}

// Clients that send nothing take places, but far fewer than there are: a scrape is answered
// while they still wait for their deadline.
TEST_F(MetricsServerTest, SilentClientsLeaveRoomForScrapes) {
  start({});
  std::vector<util::UniqueFd> silent;
  for (int i = 0; i < 16; ++i) {
    silent.push_back(testing::connectWhenListening(port_));
    ASSERT_TRUE(silent.back());
  }
  const std::string ok = exchange("GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_EQ(ok.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << ok;
  for (const util::UniqueFd& fd : silent) {
    // Without O_NONBLOCK the read would hang on an open, quiet connection. EAGAIN tells that it is
    // still open, whereas a result of 0 would mean that the server had already closed it.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    ASSERT_EQ(::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK), 0);
    char c = 0;
    EXPECT_EQ(::read(fd.get(), &c, 1), -1);  // still open, nothing said
    EXPECT_EQ(errno, EAGAIN);
  }
}

// With no descriptor left and a client waiting in the backlog, every accept fails at once; the
// server pauses between tries rather than spinning its loop, and serves once descriptors are
// back.
TEST(MetricsServer, PausesAfterAFailedAccept) {
  // No thread runs the loop at first, so the test decides when handlers run. The client connects
  // and sends its request while descriptors are still to be had; the request waits in the socket
  // until the accept finally succeeds.
  Metrics metrics;
  asio::io_context ctx;
  asio::ip::tcp::acceptor acc(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  const int port = acc.local_endpoint().port();
  auto server =
      std::make_shared<MetricsServer>(std::move(acc), [&metrics] { return metrics.render(); });
  server->start();
  auto client = testing::connectWhenListening(port);
  ASSERT_TRUE(client);
  testing::sendAll(client.get(), "GET /metrics HTTP/1.1\r\n\r\n");

  // UBSan checks a virtual call by the type it finds at the object the first time it meets
  // it, which it cannot read once every descriptor is taken: one run of a reactor beforehand,
  // on a loop of its own, has it met the reactor's.
  {
    asio::io_context warm;
    asio::steady_timer now(warm, std::chrono::seconds(0));
    now.async_wait([](const std::error_code&) {});
    warm.run();
  }
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<util::UniqueFd> filler;
  {
    // Every descriptor below a low limit taken.
    const rlimit low{256, saved.rlim_max};
    // Only the soft limit is lowered. The hard limit stays as it was, so the old value can be set
    // again without privileges.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (;;) {
      util::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (!fd) {
        break;
      }
      filler.push_back(std::move(fd));
    }
  }
  // A loop that tried again at once would always have the next try ready to run.
  int ran = 0;
  // poll_one() runs a handler only if one is ready and returns 0 otherwise. While the server waits
  // on its pause nothing is ready and the loop ends early; the cap of 1000 turns endless retrying
  // into a failed check instead of a hang.
  while (ctx.poll_one() != 0 && ran < 1000) {
    ++ran;
  }
  // The limit applies to the whole process, so it is put back before the result is judged and
  // later tests are not left short of descriptors.
  filler.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_LT(ran, 1000);

  // From here the loop runs normally: the pause expires, the accept is tried again with
  // descriptors available, and the request sent long before is answered.
  std::thread th([&ctx] { ctx.run(); });
  const std::string answer = testing::readToEnd(client.get());
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  asio::post(ctx, [&server] { server->close(); });
  ctx.stop();
  th.join();
}

}  // namespace
}  // namespace kavrik::ops

// The relay over real loopback TCP connections: client peer <-> relay <-> backend peer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/relay.h"
#include "engine/stream.h"
#include "engine/tunnel.h"

namespace kavrik::engine {
namespace {

using asio::ip::tcp;

// The test's own end of a connection: a plain blocking descriptor.
class Peer {
 public:
  explicit Peer(int fd = -1) : fd_(fd) {}
  Peer(Peer&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Peer& operator=(Peer&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Peer() { close(); }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

  void send(const std::string& data) const {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << std::strerror(errno);
      off += static_cast<size_t>(n);
    }
  }
  // Everything up to the end of stream; stops quietly at a reset.
  std::string receiveAll() const {
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        return out;
      }
      out.append(buf, static_cast<size_t>(n));
    }
  }
  // Exactly n bytes, or what came before the end of stream or a reset.
  std::string receive(size_t n) const {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) {
        break;
      }
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }
  void shutdownWrite() const { ASSERT_EQ(::shutdown(fd_, SHUT_WR), 0); }
  // Closing with a zero linger time sends a reset instead of a FIN.
  void reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
  }

 private:
  int fd_;
};

// A connected loopback pair: the test's peer, and the relay's socket on ctx.
std::pair<Peer, TcpSocket> connectedPair(asio::io_context& ctx) {
  tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  Peer peer(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto ep = acceptor.local_endpoint();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(ep.port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(peer.fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  TcpSocket mine = acceptor.accept(ctx.get_executor());
  return {std::move(peer), std::move(mine)};
}

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) {
    c = static_cast<char>(gen());
  }
  return s;
}

// Plain TCP whose bytes the relay copies through its buffer, as it does for TLS streams.
class CopiedStream final : public PlainStream {
 public:
  using PlainStream::PlainStream;
  bool rawBytes() const noexcept override { return false; }
};

std::unique_ptr<Stream> makeStream(TcpSocket socket, bool raw) {
  if (raw) {
    return makePlainStream(std::move(socket));
  }
  return std::make_unique<CopiedStream>(std::move(socket));
}

// Two connections and the relay between them, on ctx. Each test picks the path: splice (raw
// bytes on both sides) or copying through a buffer.
class RelayHarness : public ::testing::Test {
 protected:
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }

  // Sets up both connections and starts the relay; it runs once ctx runs. The outcome given
  // to done lands in outcome, the bytes shown while it runs in counts.
  void startRelay(bool raw, int bufferBytes = 0, std::chrono::seconds idle = {},
                  std::chrono::seconds fin = {}) {
    auto [cp, cs] = connectedPair(ctx);
    auto [bp, bs] = connectedPair(ctx);
    if (bufferBytes > 0) {
      for (int fd : {cp.fd(), cs.native_handle(), bp.fd(), bs.native_handle()}) {
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
      }
    }
    client = std::move(cp);
    backend = std::move(bp);
    outcome.reset();
    RelayOptions opts;
    opts.idle = idle;
    opts.fin = fin;
    opts.done = [this](const RelayOutcome& o) { outcome = o; };
    opts.counts = &counts;
    // The relay's streams live on ctx, so it starts there; ctx runs out of work once it ends.
    asio::post(ctx, [c = makeStream(std::move(cs), raw), b = makeStream(std::move(bs), raw),
                     opts = std::move(opts)]() mutable {
      pipeAndClose(std::move(c), std::move(b), std::move(opts));
    });
  }

  // Runs the relay on its own thread until it has ended.
  void runInBackground() {
    std::promise<void> done;
    ended = done.get_future();
    runner = std::thread([this, done = std::move(done)]() mutable {
      ctx.run();
      done.set_value();
    });
  }
  // A relay that never ends is a failure, reported instead of hanging the whole run.
  void waitForEnd() {
    if (ended.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the relay did not end";
      ctx.stop();
    }
    runner.join();
  }
  void TearDown() override {
    client.close();
    backend.close();
    if (runner.joinable()) {
      runner.join();
    }
  }

  // Before ctx, so that they outlive a relay that ctx still holds when a test fails.
  std::optional<RelayOutcome> outcome;  // written on the relay's thread, read after it ended
  RelayCounts counts;
  asio::io_context ctx{1};
  Peer client;
  Peer backend;
  std::thread runner;
  std::future<void> ended;
};

// The path as the parameter: splice (true) or copying through a buffer (false).
class RelayTest : public RelayHarness, public ::testing::WithParamInterface<bool> {};

TEST_P(RelayTest, CarriesBytesBothWaysUntilBothEnd) {
  startRelay(GetParam());
  runInBackground();
  const std::string up = randomBytes(3 << 20, 1);
  const std::string down = randomBytes(2 << 20, 2);
  std::string gotUp;
  std::string gotDown;
  std::thread backendSide([&] {
    std::thread reader([&] { gotUp = backend.receiveAll(); });
    backend.send(down);
    backend.shutdownWrite();
    reader.join();
  });
  std::thread clientReader([&] { gotDown = client.receiveAll(); });
  client.send(up);
  client.shutdownWrite();
  clientReader.join();
  backendSide.join();
  waitForEnd();
  EXPECT_TRUE(gotUp == up) << "client to backend: " << gotUp.size() << " of " << up.size();
  EXPECT_TRUE(gotDown == down) << "backend to client: " << gotDown.size() << " of " << down.size();
}

// The client's end of stream reaches the backend as an end of stream, and the backend's
// reply, sent only after that, still reaches the client whole.
TEST_P(RelayTest, HalfCloseKeepsTheOtherDirection) {
  startRelay(GetParam());
  runInBackground();
  client.send("request");
  client.shutdownWrite();
  EXPECT_EQ(backend.receiveAll(), "request");
  const std::string reply = randomBytes(1 << 20, 3);
  backend.send(reply);
  backend.close();
  EXPECT_TRUE(client.receiveAll() == reply);
  waitForEnd();
}

// A reset on one side ends the relay and closes the other side, even though the other side
// has sent nothing and not ended: without that its direction would wait for ever.
TEST_P(RelayTest, ResetClosesBothSides) {
  for (bool resetClient : {true, false}) {
    SCOPED_TRACE(resetClient ? "client resets" : "backend resets");
    ctx.restart();
    startRelay(GetParam());
    runInBackground();
    Peer& resetter = resetClient ? client : backend;
    Peer& other = resetClient ? backend : client;
    resetter.send("partial");
    resetter.reset();
    other.receiveAll();  // returns once the relay has closed this side
    waitForEnd();
    other.close();
  }
}

// A reader that never reads: the relay must stop taking bytes from the writer once the
// kernel's buffers and its own single chunk are full, rather than buffering without bound.
// Runs on this thread, stepping the relay with poll() until nothing moves any more.
TEST_P(RelayTest, SlowReaderDoesNotMakeItBuffer) {
  constexpr int kSocketBuffer = 32 * 1024;
  startRelay(GetParam(), kSocketBuffer);
  ASSERT_EQ(::fcntl(client.fd(), F_SETFL, O_NONBLOCK), 0);
  ASSERT_EQ(::fcntl(backend.fd(), F_SETFL, O_NONBLOCK), 0);

  const std::string block = randomBytes(16 * 1024, 4);
  constexpr size_t kCap = 64u << 20;  // what an unbounded relay would end up taking
  size_t sent = 0;
  for (int still = 0; still < 3 && sent < kCap;) {
    bool moved = false;
    for (;;) {
      ssize_t n = ::send(client.fd(), block.data() + sent % block.size(),
                         block.size() - sent % block.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        break;
      }
      sent += static_cast<size_t>(n);
      moved = true;
    }
    moved = ctx.poll() > 0 || moved;
    still = moved ? 0 : still + 1;
  }
  // Four socket buffers (the kernel reports them doubled, overhead included) plus one chunk
  // in flight (a buffer, or the pipe in the splice path).
  size_t bound = 2 * kRelayChunk;
  for (Peer* p : {&client, &backend}) {
    int v = 0;
    socklen_t len = sizeof v;
    ::getsockopt(p->fd(), SOL_SOCKET, SO_SNDBUF, &v, &len);
    bound += 2 * static_cast<size_t>(v);
    ::getsockopt(p->fd(), SOL_SOCKET, SO_RCVBUF, &v, &len);
    bound += 2 * static_cast<size_t>(v);
  }
  EXPECT_LT(sent, bound);
  EXPECT_GT(sent, 0u);

  // Nothing was lost on the way: the reader gets every byte, in order.
  size_t got = 0;
  char buf[65536];
  bool intact = true;
  while (got < sent && intact) {
    ssize_t n = ::recv(backend.fd(), buf, sizeof buf, 0);
    if (n > 0) {
      for (ssize_t i = 0; i < n && intact; ++i) {
        intact = buf[i] == block[(got + static_cast<size_t>(i)) % block.size()];
      }
      got += static_cast<size_t>(n);
    } else if (ctx.poll() == 0) {
      pollfd pfd{backend.fd(), POLLIN, 0};
      ::poll(&pfd, 1, 10);
    }
  }
  EXPECT_TRUE(intact);
  EXPECT_EQ(got, sent);
  client.close();
  backend.close();
  ctx.run();  // returns once the relay has ended: its waits are all the work ctx has
}

INSTANTIATE_TEST_SUITE_P(Paths, RelayTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Splice" : "Copy"; });

// Sends data from one peer while the other reads it: up to the end of stream when the sender
// then ends its stream, otherwise exactly as many bytes as were sent. Returns what arrived.
std::string carry(const Peer& from, const Peer& to, const std::string& data, bool thenEnd) {
  std::string got;
  std::thread reader([&] { got = thenEnd ? to.receiveAll() : to.receive(data.size()); });
  from.send(data);
  if (thenEnd) {
    from.shutdownWrite();
  }
  reader.join();
  return got;
}

const char* endName(RelayOutcome::End e) {
  switch (e) {
    case RelayOutcome::End::Eof:
      return "eof";
    case RelayOutcome::End::Reset:
      return "reset";
    case RelayOutcome::End::Idle:
      return "idle";
    case RelayOutcome::End::Fin:
      return "fin";
  }
  return "?";
}

const char* sideName(RelayOutcome::Side s) {
  return s == RelayOutcome::Side::Client ? "client" : "backend";
}

// How one relay goes: the bytes each peer sends, the side that ends first and how it ends.
// Every row sends a different number of bytes each way, so a count given to the wrong
// direction shows, and the rows end on either side, so a swapped side shows.
struct OutcomeCase {
  const char* name;
  size_t up;                                // sent by the client
  size_t down;                              // sent by the backend
  std::optional<RelayOutcome::Side> first;  // none: neither ends, the idle limit ends the relay
  RelayOutcome::End how;
};

void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

using Side = RelayOutcome::Side;
using End = RelayOutcome::End;
const OutcomeCase kOutcomeCases[] = {
    {"ClientEndsFirst", 3 * kSpellBudget + 7, 4097, Side::Client, End::Eof},
    {"BackendEndsFirst", 100, 2 * kSpellBudget + 12345, Side::Backend, End::Eof},
    {"SilentClientEndsFirst", 0, kSpellBudget + 1, Side::Client, End::Eof},
    {"ClientResets", 5000, kRelayChunk + 3, Side::Client, End::Reset},
    {"BackendResets", kSpellBudget + 3, 12, Side::Backend, End::Reset},
    {"IdleAfterBytesBothWays", 1234, 56789, std::nullopt, End::Idle},
};

class RelayOutcomeTest : public RelayHarness,
                         public ::testing::WithParamInterface<std::tuple<bool, OutcomeCase>> {};

// The record given to done, and the counts shown while the relay ran: how it ended, which
// side ended first, and the bytes each way.
TEST_P(RelayOutcomeTest, TellsHowItEndedAndTheBytesEachWay) {
  const auto& [raw, c] = GetParam();
  startRelay(raw, 0, c.how == End::Idle ? std::chrono::seconds(1) : std::chrono::seconds(0));
  runInBackground();
  const std::string up = randomBytes(c.up, 5);
  const std::string down = randomBytes(c.down, 6);
  // The side that ends first also sends first; with neither ending, the client does.
  const bool clientFirst = c.first != Side::Backend;
  Peer& first = clientFirst ? client : backend;
  Peer& second = clientFirst ? backend : client;
  const std::string& firstSends = clientFirst ? up : down;
  const std::string& secondSends = clientFirst ? down : up;
  const bool clean = c.how == End::Eof;
  // A clean end: the first side's end of stream arrives before the second side sends at all.
  EXPECT_TRUE(carry(first, second, firstSends, clean) == firstSends);
  EXPECT_TRUE(carry(second, first, secondSends, clean) == secondSends);
  if (c.how == End::Reset) {
    first.reset();
  }
  waitForEnd();

  ASSERT_TRUE(outcome.has_value()) << "done was not called";
  EXPECT_STREQ(endName(outcome->how), endName(c.how));
  if (c.first) {
    EXPECT_STREQ(sideName(outcome->firstEnd), sideName(*c.first));
  }
  EXPECT_EQ(outcome->up, c.up);
  EXPECT_EQ(outcome->down, c.down);
  EXPECT_EQ(counts.up.load(), c.up);
  EXPECT_EQ(counts.down.load(), c.down);
}

INSTANTIATE_TEST_SUITE_P(Paths, RelayOutcomeTest,
                         ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(kOutcomeCases)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Splice_" : "Copy_") +
                                  std::get<1>(info.param).name;
                         });

// How the relay left a peer's connection that has not read or written since: "reset" once a
// reset came (ECONNRESET, or EPIPE for a peer that had had the relay's end of stream). A peer
// that had ended its own stream sees a clean end as a hang-up without an error; any other
// waits for the reset until the bound.
std::string howClosed(const Peer& p) {
  pollfd pfd{p.fd(), 0, 0};  // errors and hang-ups only
  if (::poll(&pfd, 1, 30000) != 1) {
    return "no reset";
  }
  if ((pfd.revents & POLLERR) == 0) {
    return "clean";
  }
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(p.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
  return err == ECONNRESET || err == EPIPE ? "reset" : std::strerror(err);
}

// A relay that a time limit ends: what the peers do first, the limits, and how it ends. The
// limit resets both connections, so neither peer takes the cut for a clean end.
struct LimitCase {
  const char* name;
  int idle;
  int fin;
  std::function<void(Peer& client, Peer& backend)> peers;
  RelayOutcome::End how;
  std::optional<RelayOutcome::Side> first;  // for End::Fin: the side that had ended
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

const LimitCase kLimitCases[] = {
    {"IdleWithBytesEachWay", 1, 0,
     [](Peer& c, Peer& b) {
       c.send("ping");
       EXPECT_EQ(b.receive(4), "ping");
       b.send("pong!");
       EXPECT_EQ(c.receive(5), "pong!");
     },
     End::Idle, std::nullopt},
    {"FinAfterTheClientEnded", 0, 1,
     [](Peer& c, Peer& b) {
       c.send("request");
       c.shutdownWrite();
       EXPECT_EQ(b.receiveAll(), "request");  // the backend never answers
     },
     End::Fin, Side::Client},
    {"FinAfterTheBackendEnded", 30, 1,
     [](Peer& c, Peer& b) {
       b.send("bye");
       b.shutdownWrite();
       EXPECT_EQ(c.receiveAll(), "bye");  // the client stays, silent
     },
     End::Fin, Side::Backend},
    // The backend has ended and never reads: the client's bytes fill every buffer on the way
    // and then stop moving.
    {"FinWithABackendThatNeverReads", 0, 1,
     [](Peer& c, Peer& b) {
       b.shutdownWrite();
       EXPECT_EQ(c.receiveAll(), "");
       ASSERT_EQ(::fcntl(c.fd(), F_SETFL, O_NONBLOCK), 0);
       const std::string block(16384, 'x');
       size_t sent = 0;
       for (pollfd out{c.fd(), POLLOUT, 0}; ::poll(&out, 1, 200) == 1;) {
         ssize_t n = 0;
         while ((n = ::send(c.fd(), block.data(), block.size(), MSG_NOSIGNAL)) > 0) {
           sent += static_cast<size_t>(n);
         }
         ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
       }
       EXPECT_GT(sent, size_t{4 * 32 * 1024});  // more than the buffers on the way
     },
     End::Fin, Side::Backend},
};

class RelayLimitTest : public RelayHarness,
                       public ::testing::WithParamInterface<std::tuple<bool, LimitCase>> {};

TEST_P(RelayLimitTest, EndsTheRelayWithAResetOnBothSides) {
  const auto& [raw, c] = GetParam();
  startRelay(raw, 32 * 1024, std::chrono::seconds(c.idle), std::chrono::seconds(c.fin));
  runInBackground();
  c.peers(client, backend);
  EXPECT_EQ(howClosed(client), "reset");
  EXPECT_EQ(howClosed(backend), "reset");
  waitForEnd();
  ASSERT_TRUE(outcome.has_value()) << "done was not called";
  EXPECT_STREQ(endName(outcome->how), endName(c.how));
  if (c.first) {
    EXPECT_STREQ(sideName(outcome->firstEnd), sideName(*c.first));
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, RelayLimitTest,
                         ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(kLimitCases)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Splice_" : "Copy_") +
                                  std::get<1>(info.param).name;
                         });

// The relay's timer on explicit times: each limit counts from the last byte (the fin limit
// from the later of one side's end and the other way's last byte), so a relay is ended no
// earlier than that, and a timer that finds bytes moved since it was set waits for the last
// byte plus the limit, not for a whole period more.
TEST(CheckLimits, WaitsFromTheLastByte) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  using TimePoint = std::chrono::steady_clock::time_point;
  const TimePoint t0(seconds(1000));
  const TimePoint never = TimePoint::max();
  const struct {
    const char* name;
    int idle;
    int fin;
    TimePoint lastByte;
    std::optional<TimePoint> otherSince;
    TimePoint now;
    std::optional<End> ranOut;
    TimePoint next;
  } cases[] = {
      {"idle, before", 2, 0, t0, std::nullopt, t0 + seconds(1), std::nullopt, t0 + seconds(2)},
      {"idle, just before", 2, 0, t0, std::nullopt, t0 + milliseconds(1999), std::nullopt,
       t0 + seconds(2)},
      {"idle, at the limit", 2, 0, t0, std::nullopt, t0 + seconds(2), End::Idle, never},
      {"idle, past it", 2, 0, t0, std::nullopt, t0 + seconds(9), End::Idle, never},
      // Set at t0 for t0 + 2; a byte at t0 + 1.5: the timer is set again for t0 + 3.5.
      {"idle, a byte meanwhile", 2, 0, t0 + milliseconds(1500), std::nullopt, t0 + seconds(2),
       std::nullopt, t0 + milliseconds(3500)},
      {"no limits", 0, 0, t0, t0, t0 + seconds(99999), std::nullopt, never},
      {"negative limits", -1, -5, t0, t0, t0 + seconds(99999), std::nullopt, never},
      {"fin, both sides open", 0, 5, t0, std::nullopt, t0 + seconds(99999), std::nullopt, never},
      {"fin, before", 0, 5, t0, t0 + seconds(1), t0 + seconds(5), std::nullopt, t0 + seconds(6)},
      {"fin, at the limit", 0, 5, t0, t0 + seconds(1), t0 + seconds(6), End::Fin, never},
      {"fin first", 10, 5, t0, t0 + seconds(1), t0 + seconds(7), End::Fin, never},
      {"idle first", 3, 5, t0, t0 + seconds(1), t0 + seconds(2), std::nullopt, t0 + seconds(3)},
      {"idle first, at it", 3, 5, t0, t0 + seconds(1), t0 + seconds(3), End::Idle, never},
      {"both at once", 2, 1, t0, t0 + seconds(1), t0 + seconds(2), End::Idle, never},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LimitCheck got = checkLimits(c.now, RelayTimes{c.lastByte, c.otherSince},
                                       RelayLimits{seconds(c.idle), seconds(c.fin)});
    EXPECT_EQ(got.ranOut.has_value(), c.ranOut.has_value());
    if (got.ranOut && c.ranOut) {
      EXPECT_STREQ(endName(*got.ranOut), endName(*c.ranOut));
    }
    EXPECT_TRUE(got.next == c.next) << (got.next - t0).count() << " after t0";
  }
}

TEST(FinLimit, HasItsDefaultAndNone) {
  const struct {
    int32_t configured;
    int64_t seconds;
  } cases[] = {{0, 60},
               {1, 1},
               {300, 300},
               {-1, 0},
               {std::numeric_limits<int32_t>::min(), 0},
               {std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max()}};
  for (const auto& c : cases) {
    EXPECT_EQ(finLimit(c.configured).count(), c.seconds) << c.configured;
  }
}

// One end of a socketpair as the relay's socket on ctx; the other end stays with the test.
std::pair<Peer, TcpSocket> socketPair(asio::io_context& ctx) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  TcpSocket mine(ctx);
  mine.assign(tcp::v4(), fds[0]);
  return {Peer(fds[1]), std::move(mine)};
}

// A source that always has bytes ready, like a sender that keeps its socket full, until it
// ends its stream after total bytes. Its reads are whole buffers, or records when byRecords.
class EndlessSource final : public PlainStream {
 public:
  EndlessSource(TcpSocket socket, size_t total, bool byRecords)
      : PlainStream(std::move(socket)), left_(total), byRecords_(byRecords) {}
  bool readableNow() noexcept override { return true; }
  bool rawBytes() const noexcept override { return false; }
  bool readsEndAtRecords() const noexcept override { return byRecords_; }
  asio::awaitable<ReadResult> readSome(std::span<std::byte> buf) override {
    const size_t n = std::min({buf.size(), left_, byRecords_ ? size_t{16384} : buf.size()});
    std::memset(buf.data(), 'x', n);
    left_ -= n;
    co_return ReadResult{{}, n};
  }

 private:
  size_t left_;
  bool byRecords_;
};

// A destination that takes everything at once and counts it.
class CountingSink final : public PlainStream {
 public:
  CountingSink(TcpSocket socket, size_t& taken) : PlainStream(std::move(socket)), taken_(taken) {}
  bool rawBytes() const noexcept override { return false; }
  asio::awaitable<std::error_code> writeAll(std::span<const std::byte> data) override {
    taken_ += data.size();
    co_return std::error_code{};
  }

 private:
  size_t& taken_;
};

// A direction whose source never runs dry and whose destination never pushes back gives the
// other connections of its thread their turn after at most kSpellBudget bytes, and goes on
// after each turn. A handler queued behind the relay stands for the other connections.
TEST(RelayFairnessTest, BusySpellYieldsAfterItsBudget) {
  for (bool byRecords : {false, true}) {
    SCOPED_TRACE(byRecords ? "a source read by records" : "a source read by buffers");
    asio::io_context ctx{1};
    auto [sourcePeer, sourceSocket] = socketPair(ctx);
    auto [sinkPeer, sinkSocket] = socketPair(ctx);
    constexpr size_t kTotal = 64 * kSpellBudget;
    size_t taken = 0;
    pipeAndClose(std::make_unique<EndlessSource>(std::move(sourceSocket), kTotal, byRecords),
                 std::make_unique<CountingSink>(std::move(sinkSocket), taken));

    constexpr size_t kTurns = 4;
    std::vector<size_t> seen;
    std::function<void()> look = [&] {
      seen.push_back(taken);
      if (seen.size() < kTurns) {
        asio::post(ctx, look);
      }
    };
    asio::post(ctx, look);
    while (seen.size() < kTurns && ctx.run_one() > 0) {
    }
    ASSERT_EQ(seen.size(), kTurns);
    size_t before = 0;
    for (size_t moved : seen) {
      EXPECT_GT(moved, before) << "the relay stopped moving";
      EXPECT_LE(moved - before, kSpellBudget) << "a spell ran past its budget";
      before = moved;
    }

    // The rest still arrives, and the relay ends once both sides have.
    sinkPeer.close();
    sourcePeer.close();
    ctx.run();
    EXPECT_EQ(taken, kTotal);
  }
}

}  // namespace
}  // namespace kavrik::engine

namespace kavrik::engine {
namespace {

// A full descriptor table as the accept loop and the spells see it: from Asio, whose system
// category is its own, and from a raw errno.
TEST(OutOfDescriptors, TellsAFullTableWhicheverCategoryCarriesIt) {
  const struct {
    std::error_code ec;
    bool full;
  } cases[] = {
      {asio::error::no_descriptors, true},
      {std::error_code(EMFILE, asio::error::get_system_category()), true},
      {std::error_code(ENFILE, asio::error::get_system_category()), true},
      {std::error_code(EMFILE, std::system_category()), true},
      {std::error_code(ENFILE, std::system_category()), true},
      {asio::error::connection_reset, false},
      {std::error_code(ENOMEM, std::system_category()), false},
      {std::error_code(EMFILE, std::generic_category()), true},
      {std::error_code(EMFILE, asio::error::get_misc_category()), false},
      {std::error_code(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outOfDescriptors(c.ec), c.full) << c.ec.category().name() << " " << c.ec.value();
  }
}

}  // namespace
}  // namespace kavrik::engine

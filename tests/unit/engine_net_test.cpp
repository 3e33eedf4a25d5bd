// Endpoint texts, their reading back, listening, dialling and the dial time-out.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <climits>
#include <optional>
#include <string>

#include "engine/engine.h"
#include "engine/net.h"

namespace kavrik::engine {
namespace {

using asio::ip::tcp;

// Only a colon in the host decides on brackets, and nothing is checked here. A port such as 70000
// is written out as it is and refused later, when the text is read back.
TEST(EndpointText, BracketsHostsWithAColonAndWritesThePortAsGiven) {
  struct Case {
    std::string host;
    int32_t port;
    std::string want;
  };
  const Case cases[] = {
      {"::1", 8443, "[::1]:8443"},
      {"127.0.0.1", 8443, "127.0.0.1:8443"},
      {"", 8443, ":8443"},
      {"[::1]", 8443, "[[::1]]:8443"},  // brackets already there are not recognised
      {"fe80::1%eth0", 1, "[fe80::1%eth0]:1"},
      {"example.org", 0, "example.org:0"},
      {" a ", 80, " a :80"},  // not trimmed
      {"host", -1, "host:-1"},
      {"host", 70000, "host:70000"},
      {"host", INT32_MIN, "host:-2147483648"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(endpointText(c.host, c.port), c.want) << c.host << " " << c.port;
  }
}

// The reverse of endpointText for valid endpoints: brackets come off, a zone such as %lo stays
// with the host, and the port must be a whole number from 0 to 65535.
TEST(SplitHostPort, ReadsWhatTheDiallerAccepts) {
  struct Case {
    std::string address;
    std::string host;
    uint16_t port;
  };
  const Case good[] = {
      {"127.0.0.1:8443", "127.0.0.1", 8443},
      {"[::1]:8443", "::1", 8443},
      {":8443", "", 8443},
      {"localhost:0", "localhost", 0},
      {"[fe80::1%lo]:1", "fe80::1%lo", 1},
      {"host:65535", "host", 65535},
  };
  for (const auto& c : good) {
    auto hp = splitHostPort(c.address);
    ASSERT_TRUE(hp.ok()) << c.address << ": " << hp.error().text;
    EXPECT_EQ(hp->host, c.host) << c.address;
    EXPECT_EQ(hp->port, c.port) << c.address;
  }
  // The port must be checked before it is narrowed: 65536 would become 0 in a uint16_t, and
  // 99999999999 doesn't even fit 32 bits. "::1:80" is refused because, without brackets, the host
  // can't be told from the port.
  for (const char* bad : {"[[::1]]:8443", "host:-1", "host:65536", "host:99999999999", "::1:80",
                          "noport", "[::1]", "[::1]x:80", "a]b:80", "[::1:80", "host:8a"}) {
    EXPECT_FALSE(splitHostPort(bad).ok()) << bad;
  }
}

// Zero means no deadline and a negative time-out one that has already passed, so none() and
// passed() must be told apart.
TEST(DialDeadline, HoldsTheTimeOutInNanoseconds) {
  EXPECT_TRUE(DialDeadline::fromSeconds(0).none());
  EXPECT_FALSE(DialDeadline::fromSeconds(0).passed());
  // The deadline lies the whole time-out ahead of its start, the largest one included.
  for (const int32_t seconds : {5, INT32_MAX}) {
    // The clock is read inside fromSeconds, so readings on both sides bound the result. INT32_MAX
    // seconds is about 2.1e18 ns, which fits a signed 64-bit count with room left for the clock's
    // own value.
    const auto before = DialDeadline::Clock::now();
    const DialDeadline d = DialDeadline::fromSeconds(seconds);
    const auto after = DialDeadline::Clock::now();
    EXPECT_FALSE(d.none()) << seconds;
    EXPECT_FALSE(d.passed()) << seconds;
    EXPECT_GE(d.at(), before + std::chrono::seconds(seconds)) << seconds;
    EXPECT_LE(d.at(), after + std::chrono::seconds(seconds)) << seconds;
  }
  EXPECT_TRUE(DialDeadline::fromSeconds(-1).passed());
  EXPECT_TRUE(DialDeadline::fromSeconds(INT32_MIN).passed());
}

// Zero and negative values differ from the dial time-out: here 0 selects the 15 s default and a
// negative value means no deadline at all.
TEST(HandshakeDeadline, DefaultsToFifteenSecondsAndNegativeMeansNone) {
  EXPECT_TRUE(handshakeDeadline(-1).none());
  EXPECT_TRUE(handshakeDeadline(INT32_MIN).none());
  for (const auto& [seconds, want] : {std::pair{0, 15}, std::pair{2, 2}, std::pair{60, 60}}) {
    const auto before = DialDeadline::Clock::now();
    const DialDeadline d = handshakeDeadline(seconds);
    const auto after = DialDeadline::Clock::now();
    EXPECT_FALSE(d.none()) << seconds;
    EXPECT_GE(d.at(), before + std::chrono::seconds(want)) << seconds;
    EXPECT_LE(d.at(), after + std::chrono::seconds(want)) << seconds;
  }
}

// Runs the asynchronous calls one at a time on the test's own thread. Between them the tests use
// plain blocking socket calls on the same context.
class NetTest : public ::testing::Test {
 protected:
  // Runs a coroutine on ctx to its end and hands back what it returned.
  template <class T>
  std::optional<T> run(asio::awaitable<T> op) {
    // Stays empty when the coroutine ends by an exception, because detached drops it. Tests
    // therefore check the optional before the result inside it.
    std::optional<T> out;
    asio::co_spawn(
        ctx, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); },
        asio::detached);
    // Returns once the context has no work left, which keeps the references to out and op valid
    // for as long as the coroutine uses them.
    ctx.run();
    // A context that ran out of work counts as stopped, and without this the next run() would
    // return at once without starting its coroutine.
    ctx.restart();
    return out;
  }

  // A listener on the loopback address and port 0, as the system picked it.
  tcp::acceptor loopbackListener() {
    // The constructor also binds and listens, so the kernel completes incoming connections before
    // anyone calls accept. That lets a test connect and accept in turn on one thread.
    return tcp::acceptor(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  }

  asio::io_context ctx{1};
};

// A single acceptor has to serve both IPv4 and IPv6, so the same port is tried on each loopback
// address.
TEST_F(NetTest, ListensOnEveryAddressForAnEmptyHost) {
  auto acceptor = run(listenTcp(":0"));
  ASSERT_TRUE(acceptor && acceptor->ok()) << acceptor->error().text;
  const uint16_t port = (*acceptor)->local_endpoint().port();
  for (auto addr : {asio::ip::make_address("127.0.0.1"), asio::ip::make_address("::1")}) {
    tcp::socket s(ctx);
    std::error_code ec;
    s.connect(tcp::endpoint(addr, port), ec);
    EXPECT_FALSE(ec) << addr.to_string() << ": " << ec.message();
  }
}

TEST_F(NetTest, ListenFailuresNameTheAddress) {
  // Kept open to the end of the test, so that binding the same port again fails.
  auto busy = loopbackListener();
  const std::string taken = "127.0.0.1:" + std::to_string(busy.local_endpoint().port());
  struct Case {
    std::string address;
    std::string wantPrefix;
  };
  const Case cases[] = {
      {taken, "listen tcp " + taken + ": bind: "},
      {"[[::1]]:8443", "listen tcp [[::1]]:8443: "},
      {"127.0.0.1:-1", "listen tcp 127.0.0.1:-1: invalid port"},
      {"127.0.0.1:70000", "listen tcp 127.0.0.1:70000: invalid port"},
  };
  for (const auto& c : cases) {
    auto r = run(listenTcp(c.address));
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->ok()) << c.address;
    // rfind from position 0 can match only at the start. Just the prefix is compared, since what
    // follows a bind failure is the system's own wording.
    EXPECT_EQ(r->error().text.rfind(c.wantPrefix, 0), 0u) << r->error().text;
  }
}

// Descriptor options of a TCP socket, as the tuning sets them.
std::array<int, 4> tuning(int fd) {
  // An option that can't be read stays at -1, which matches nothing in kTuned.
  auto opt = [fd](int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    ::getsockopt(fd, level, name, &v, &len);
    return v;
  };
  return {opt(IPPROTO_TCP, TCP_NODELAY), opt(SOL_SOCKET, SO_KEEPALIVE),
          opt(IPPROTO_TCP, TCP_KEEPIDLE), opt(IPPROTO_TCP, TCP_KEEPINTVL)};
}
// In the order tuning() returns them: no delay on, keep-alive on, the first probe after 15 s of
// silence and further ones 15 s apart.
constexpr std::array<int, 4> kTuned = {1, 1, 15, 15};

// The connections a listener accepts are tuned like dialled ones, without a call per
// connection.
TEST_F(NetTest, ListenerHandsOutTunedConnections) {
  // The options are set on the listener, and accepted sockets inherit them from it.
  auto acceptor = run(listenTcp("127.0.0.1:0"));
  ASSERT_TRUE(acceptor);
  ASSERT_TRUE(acceptor->ok()) << acceptor->error().text;
  tcp::socket client(ctx);
  client.connect((*acceptor)->local_endpoint());
  tcp::socket accepted = (*acceptor)->accept();
  EXPECT_EQ(tuning(accepted.native_handle()), kTuned);
}

TEST_F(NetTest, DialConnectsAndTunesTheSocket) {
  auto listener = loopbackListener();
  const std::string port = std::to_string(listener.local_endpoint().port());
  // A named host and an empty one (the local system) both reach the loopback listener.
  for (const std::string& address : {"127.0.0.1:" + port, ":" + port, "localhost:" + port}) {
    // The listener is IPv4 only. Where localhost also resolves to ::1, the dial has to get past an
    // address on which nothing listens.
    auto s = run(dialTcp(address, DialDeadline::fromSeconds(5)));
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->ok()) << address << ": " << s->error().text;
    EXPECT_EQ(tuning((*s)->native_handle()), kTuned);
    // Takes this connection off the queue, so the next address is matched with its own.
    listener.accept().close();
  }
}

TEST_F(NetTest, DialFailuresNameTheAddress) {
  auto listener = loopbackListener();
  const std::string open = "127.0.0.1:" + std::to_string(listener.local_endpoint().port());
  std::string closed;
  {
    auto gone = loopbackListener();
    // The listener closes at the end of this block, leaving a port that refuses connections.
    closed = "127.0.0.1:" + std::to_string(gone.local_endpoint().port());
  }
  struct Case {
    std::string address;
    int32_t timeout;
    std::string want;
  };
  // A refused connection reads the same with and without a time limit. In the last row the address
  // appears twice, once from the dial and once from the parser that rejected it.
  const Case cases[] = {
      // A negative time-out fails at once, even where a listener waits.
      {open, -1, "dial tcp " + open + ": i/o timeout"},
      {closed, 0, "dial tcp " + closed + ": connect: Connection refused"},
      {closed, 5, "dial tcp " + closed + ": connect: Connection refused"},
      {"[[::1]]:1", 0, "dial tcp [[::1]]:1: address [[::1]]:1: unexpected '[' in address"},
  };
  for (const auto& c : cases) {
    auto r = run(dialTcp(c.address, DialDeadline::fromSeconds(c.timeout)));
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->ok()) << c.address;
    EXPECT_EQ(r->error().text, c.want);
  }
}

// Work inside a dial that outlasts the deadline is cancelled and reported as a time-out.
TEST_F(NetTest, RunWithinCancelsAtTheDeadline) {
  auto listener = loopbackListener();
  tcp::socket quiet(ctx);
  // Connected but never sent anything, so a wait for data on it can't finish by itself.
  quiet.connect(listener.local_endpoint());
  // The coroutine reaches quiet through this lambda object, which must outlive it; a temporary
  // lambda would be gone before the wait resumes. as_tuple turns the cancellation into an error
  // value instead of an exception.
  auto waitForever = [&]() -> asio::awaitable<std::error_code> {
    auto [ec] = co_await quiet.async_wait(tcp::socket::wait_read,
                                          asio::experimental::as_tuple(asio::use_awaitable));
    co_return ec;
  };
  auto r = run(runWithin(DialDeadline::fromSeconds(1), waitForever()));
  ASSERT_TRUE(r);
  // The cancelled wait ends with an error of its own, and runWithin has to replace that with
  // timed_out.
  EXPECT_EQ(*r, asio::error::timed_out);

  auto quick = []() -> asio::awaitable<std::error_code> { co_return asio::error::eof; };
  // Work that ends in time keeps its own result, here eof as a value easy to tell from a time-out.
  // With 0 there is no limit, while a deadline already passed gives timed_out even for work that
  // would finish at once.
  EXPECT_EQ(*run(runWithin(DialDeadline::fromSeconds(1), quick())), asio::error::eof);
  EXPECT_EQ(*run(runWithin(DialDeadline::fromSeconds(0), quick())), asio::error::eof);
  EXPECT_EQ(*run(runWithin(DialDeadline::fromSeconds(-1), quick())), asio::error::timed_out);
}

}  // namespace
}  // namespace kavrik::engine

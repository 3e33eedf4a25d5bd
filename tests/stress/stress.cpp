// Load tool of the stress suite: drives connections through a running kavrik and checks every
// byte. It is the backend too, so both ends of every connection are its own.
//
//   kavrik_stress run CERT KEY CONNECTIONS CONCURRENCY SEED
//       Opens a plain and a TLS backend on 127.0.0.1 (ports picked by the system) and prints
//       "backends PLAIN TLS". Then reads one line from standard input: four listener ports of
//       the daemon, for the tunnels plain->plain, TLS->plain, plain->TLS and TLS->TLS (0 skips
//       a kind). Runs CONNECTIONS connections per kind, at most CONCURRENCY at once, prints
//       one report line per kind and a total, and exits 0 when no byte was wrong and no
//       connection failed that was not made to fail.
//   kavrik_stress renegotiate PORT
//       A TLS 1.2 client that asks for a renegotiation after its handshake; exits 0 when the
//       daemon refused it by ending the connection (with or without an alert).
//
// Each connection starts with a header (seed, lengths, behaviour); everything after it is a
// function of the seed, so the receiver regenerates the bytes and compares. Behaviours, drawn
// from the seed: both directions at once, each side half-closing when it has sent all; the
// backend sending and half-closing before the client sends anything; a reset (SO_LINGER 0)
// by the client or by the backend at a random byte; a receiver that stalls; a writer that
// trickles small pieces. A reset connection is checked up to where it was cut.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace {

using asio::awaitable;
using asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

uint64_t splitmix(uint64_t& s) {
  uint64_t z = (s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The bytes of one direction of one connection, produced in order.
class ByteStream {
 public:
  ByteStream(uint64_t seed, int dir) : state_(seed * 2 + static_cast<uint64_t>(dir)) {}
  void fill(std::span<uint8_t> out) {
    for (uint8_t& b : out) {
      if (left_ == 0) {
        word_ = splitmix(state_);
        left_ = 8;
      }
      b = static_cast<uint8_t>(word_);
      word_ >>= 8;
      --left_;
    }
  }
  // True when in holds exactly the next in.size() bytes.
  bool check(std::span<const uint8_t> in) {
    std::array<uint8_t, 4096> want{};
    bool same = true;
    while (!in.empty()) {
      const size_t n = std::min(in.size(), want.size());
      fill(std::span(want).first(n));
      same = same && std::memcmp(want.data(), in.data(), n) == 0;
      in = in.subspan(n);
    }
    return same;
  }

 private:
  uint64_t state_;
  uint64_t word_ = 0;
  int left_ = 0;
};

enum Behaviour : uint32_t {
  Both = 0,
  BackendFirst = 1,
  ClientReset = 2,
  BackendReset = 3,
  ClientStall = 4,
  BackendStall = 5,
  Trickle = 6,
  Behaviours = 7,
};

struct Header {
  uint64_t seed = 0;
  uint32_t up = 0;     // bytes client -> backend
  uint32_t down = 0;   // bytes backend -> client
  uint32_t kind = 0;   // Behaviour
  uint32_t cutAt = 0;  // reset point in the resetting side's sending stream
};
constexpr size_t kHeaderSize = 24;

Header plan(uint64_t seed) {
  uint64_t s = seed;
  Header h;
  h.seed = seed;
  h.kind = static_cast<uint32_t>(splitmix(s) % Behaviours);
  auto length = [&]() -> uint32_t {
    const uint64_t r = splitmix(s);
    switch (r % 8) {
      case 0:
        return 0;
      case 1:
        return static_cast<uint32_t>(1 + (r >> 8) % 100);
      case 7:
        return static_cast<uint32_t>((r >> 8) % (1u << 20));
      default:
        return static_cast<uint32_t>((r >> 8) % (128u << 10));
    }
  };
  h.up = length();
  h.down = length();
  if (h.kind == Trickle) {
    h.up %= 4096;
    h.down %= 4096;
  }
  const uint32_t span = h.kind == ClientReset ? h.up : h.down;
  h.cutAt = span == 0 ? 0 : static_cast<uint32_t>(splitmix(s) % span);
  return h;
}

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}
uint32_t get32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    v |= static_cast<uint32_t>(p[i]) << (8 * i);
  }
  return v;
}
std::array<uint8_t, kHeaderSize> encode(const Header& h) {
  std::array<uint8_t, kHeaderSize> b{};
  put32(b.data(), static_cast<uint32_t>(h.seed));
  put32(b.data() + 4, static_cast<uint32_t>(h.seed >> 32));
  put32(b.data() + 8, h.up);
  put32(b.data() + 12, h.down);
  put32(b.data() + 16, h.kind);
  put32(b.data() + 20, h.cutAt);
  return b;
}
Header decode(const uint8_t* b) {
  Header h;
  h.seed = get32(b) | static_cast<uint64_t>(get32(b + 4)) << 32;
  h.up = get32(b + 8);
  h.down = get32(b + 12);
  h.kind = get32(b + 16);
  h.cutAt = get32(b + 20);
  return h;
}

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// A connection, plain or TLS over a non-blocking socket; one reader and one writer may run
// at once on the same thread.
class Conn {
 public:
  Conn(tcp::socket s, SSL_CTX* tls, bool server) : sock_(std::move(s)) {
    sock_.non_blocking(true);
    if (tls != nullptr) {
      ssl_.reset(SSL_new(tls));
      SSL_set_fd(ssl_.get(), sock_.native_handle());
      if (server) {
        SSL_set_accept_state(ssl_.get());
      } else {
        SSL_set_connect_state(ssl_.get());
      }
    }
  }

  // Bytes read, 0 at a clean end, -1 on failure.
  awaitable<ssize_t> read(std::span<uint8_t> buf) {
    for (;;) {
      if (!sock_.is_open()) {
        co_return -1;
      }
      if (!ssl_) {
        const ssize_t n = ::recv(sock_.native_handle(), buf.data(), buf.size(), 0);
        if (n >= 0) {
          co_return n;
        }
        if (errno != EAGAIN && errno != EINTR) {
          co_return -1;
        }
        if (!co_await wait(tcp::socket::wait_read)) {
          co_return -1;
        }
        continue;
      }
      size_t got = 0;
      const int rc = SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &got);
      if (rc == 1) {
        co_return static_cast<ssize_t>(got);
      }
      const int err = SSL_get_error(ssl_.get(), rc);
      if (err == SSL_ERROR_ZERO_RETURN) {
        co_return 0;
      }
      if (!co_await retry(err)) {
        co_return -1;
      }
    }
  }

  awaitable<bool> write(std::span<const uint8_t> buf) {
    while (!buf.empty()) {
      if (!sock_.is_open()) {
        co_return false;
      }
      if (!ssl_) {
        const ssize_t n = ::send(sock_.native_handle(), buf.data(), buf.size(), MSG_NOSIGNAL);
        if (n >= 0) {
          buf = buf.subspan(static_cast<size_t>(n));
          continue;
        }
        if (errno != EAGAIN && errno != EINTR) {
          co_return false;
        }
        if (!co_await wait(tcp::socket::wait_write)) {
          co_return false;
        }
        continue;
      }
      size_t put = 0;
      const int rc = SSL_write_ex(ssl_.get(), buf.data(), buf.size(), &put);
      if (rc == 1) {
        buf = buf.subspan(put);
        continue;
      }
      if (!co_await retry(SSL_get_error(ssl_.get(), rc))) {
        co_return false;
      }
    }
    co_return true;
  }

  awaitable<bool> handshake() {
    if (!ssl_) {
      co_return true;
    }
    for (;;) {
      if (!sock_.is_open()) {
        co_return false;
      }
      const int rc = SSL_do_handshake(ssl_.get());
      if (rc == 1) {
        co_return true;
      }
      if (!co_await retry(SSL_get_error(ssl_.get(), rc))) {
        co_return false;
      }
    }
  }

  // The sending half ends: a FIN, or close_notify for TLS.
  awaitable<bool> shutdownWrite() {
    if (!sock_.is_open()) {
      co_return false;
    }
    if (!ssl_) {
      co_return ::shutdown(sock_.native_handle(), SHUT_WR) == 0;
    }
    for (;;) {
      const int rc = SSL_shutdown(ssl_.get());
      if (rc >= 0) {
        co_return true;  // close_notify sent; the peer's may come later
      }
      const int err = SSL_get_error(ssl_.get(), rc);
      if (err != SSL_ERROR_WANT_WRITE) {
        co_return false;
      }
      if (!co_await wait(tcp::socket::wait_write) || !sock_.is_open()) {
        co_return false;
      }
    }
  }

  // Once closed, the descriptor's number may belong to a new connection at once, so no call
  // touches it again: every operation checks that the socket is still open.
  void reset() {
    linger l{1, 0};
    ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    std::error_code ignored;
    sock_.close(ignored);
  }

  SSL* ssl() { return ssl_.get(); }
  tcp::socket& socket() { return sock_; }

 private:
  awaitable<bool> wait(tcp::socket::wait_type w) {
    if (!sock_.is_open()) {
      co_return false;
    }
    auto [ec] = co_await sock_.async_wait(w, kTuple);
    co_return !ec;
  }
  awaitable<bool> retry(int err) {
    if (err == SSL_ERROR_WANT_READ) {
      co_return co_await wait(tcp::socket::wait_read);
    }
    if (err == SSL_ERROR_WANT_WRITE) {
      co_return co_await wait(tcp::socket::wait_write);
    }
    ERR_clear_error();
    co_return false;
  }

  tcp::socket sock_;
  std::unique_ptr<SSL, SslFree> ssl_;
};

struct Totals {
  std::atomic<uint64_t> connections{0}, ok{0}, failed{0}, wrong{0}, resets{0}, stalls{0},
      trickles{0}, backendFirst{0}, bytes{0};
};

// What one side makes of its part of a connection.
struct Side {
  bool failed = false;  // an unexpected end or failure
  bool wrong = false;   // a byte that is not the one generated
};

awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kTuple);
}

// Sends len generated bytes; with cut set, only cut bytes and then a reset.
awaitable<bool> send(Conn& c, ByteStream gen, uint32_t len, bool trickle, int64_t cut, Totals& t) {
  std::vector<uint8_t> buf(16384);
  uint64_t s = static_cast<uint64_t>(len) * 31 + 7;
  if (cut == 0) {
    c.reset();
    co_return true;
  }
  for (uint32_t sent = 0; sent < len;) {
    size_t n = std::min<size_t>(buf.size(), len - sent);
    if (trickle) {
      n = std::min<size_t>(n, 1 + splitmix(s) % 300);
    }
    if (cut >= 0 && sent + n > static_cast<uint64_t>(cut)) {
      n = static_cast<size_t>(cut) - sent;
    }
    gen.fill(std::span(buf).first(n));
    if (!co_await c.write(std::span(buf).first(n))) {
      co_return false;
    }
    sent += static_cast<uint32_t>(n);
    t.bytes += n;
    if (cut >= 0 && sent == static_cast<uint64_t>(cut)) {
      c.reset();
      co_return true;
    }
    if (trickle) {
      co_await pause(1ms);
    }
  }
  co_return true;
}

// Receives and checks up to len bytes, then expects the clean end. With mayBreak, a
// connection that the other side resets may end early, after a correct prefix.
awaitable<void> receive(Conn& c, ByteStream gen, uint32_t len, bool stall, bool mayBreak,
                        Side& side, Totals& t) {
  std::vector<uint8_t> buf(16384);
  uint64_t got = 0;
  bool stalled = !stall;
  for (;;) {
    const ssize_t n = co_await c.read(buf);
    if (n < 0 || (n == 0 && got < len)) {
      side.failed = side.failed || !mayBreak;
      co_return;
    }
    if (n == 0) {
      co_return;
    }
    if (got + static_cast<uint64_t>(n) > len) {
      side.wrong = true;
      co_return;
    }
    if (!gen.check(std::span(buf).first(static_cast<size_t>(n)))) {
      side.wrong = true;
      co_return;
    }
    got += static_cast<uint64_t>(n);
    t.bytes += static_cast<uint64_t>(n);
    if (!stalled && got >= len / 2) {
      stalled = true;
      co_await pause(100ms);  // the peer's data piles up in the relay meanwhile
    }
  }
}

// Runs two awaitables at once and returns when both have ended.
template <class A, class B>
awaitable<void> both(A a, B b) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer done(ex, asio::steady_timer::time_point::max());
  int left = 2;
  auto run = [&](auto task) -> awaitable<void> {
    co_await std::move(task);
    if (--left == 0) {
      done.cancel();
    }
  };
  asio::co_spawn(ex, run(std::move(a)), asio::detached);
  asio::co_spawn(ex, run(std::move(b)), asio::detached);
  // The two tasks count left down while this waits.
  while (left > 0) {  // NOLINT(bugprone-infinite-loop)
    co_await done.async_wait(kTuple);
  }
}

struct Kind {
  const char* name;
  bool tlsClient;
  int port;
};

awaitable<void> backendConn(tcp::socket s, SSL_CTX* tls, Totals& t) {
  Conn c(std::move(s), tls, true);
  Side side;
  std::array<uint8_t, kHeaderSize> hb{};
  size_t have = 0;
  if (!co_await c.handshake()) {
    co_return;  // counted by the client, which knows whether it reset
  }
  while (have < hb.size()) {
    const ssize_t n = co_await c.read(std::span(hb).subspan(have));
    if (n <= 0) {
      co_return;
    }
    have += static_cast<size_t>(n);
  }
  const Header h = decode(hb.data());
  const bool clientResets = h.kind == ClientReset;
  const int64_t cut = h.kind == BackendReset ? static_cast<int64_t>(h.cutAt) : -1;
  ByteStream up(h.seed, 0), down(h.seed, 1);
  if (h.kind == BackendFirst) {
    if (co_await send(c, down, h.down, false, -1, t)) {
      co_await c.shutdownWrite();
    }
    co_await receive(c, up, h.up, false, false, side, t);
  } else {
    auto sender = [&]() -> awaitable<void> {
      if (co_await send(c, down, h.down, h.kind == Trickle, cut, t) && cut < 0) {
        co_await c.shutdownWrite();
      }
    };
    co_await both(sender(),
                  receive(c, up, h.up, h.kind == BackendStall, clientResets || cut >= 0, side, t));
  }
  if (side.wrong) {
    ++t.wrong;
    std::fprintf(stderr, "backend: wrong byte, seed %llu\n",
                 static_cast<unsigned long long>(h.seed));
  } else if (side.failed) {
    ++t.failed;
    std::fprintf(stderr, "backend: cut short, seed %llu kind %u\n",
                 static_cast<unsigned long long>(h.seed), h.kind);
  }
}

awaitable<void> serve(tcp::acceptor& a, SSL_CTX* tls, Totals& t) {
  for (;;) {
    auto [ec, s] = co_await a.async_accept(kTuple);
    if (ec) {
      co_await pause(10ms);
      continue;
    }
    asio::co_spawn(a.get_executor(), backendConn(std::move(s), tls, t), asio::detached);
  }
}

awaitable<void> clientConn(const Kind& k, SSL_CTX* tls, uint64_t seed, Totals& t) {
  const Header h = plan(seed);
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  const tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<uint16_t>(k.port));
  auto [ec] = co_await s.async_connect(ep, kTuple);
  ++t.connections;
  if (ec) {
    ++t.failed;
    std::fprintf(stderr, "%s: connect: %s\n", k.name, ec.message().c_str());
    co_return;
  }
  Conn c(std::move(s), k.tlsClient ? tls : nullptr, false);
  Side side;
  const bool backendResets = h.kind == BackendReset;
  const int64_t cut = h.kind == ClientReset ? static_cast<int64_t>(h.cutAt) : -1;
  t.resets += (backendResets || cut >= 0) ? 1 : 0;
  t.stalls += (h.kind == ClientStall || h.kind == BackendStall) ? 1 : 0;
  t.trickles += h.kind == Trickle ? 1 : 0;
  t.backendFirst += h.kind == BackendFirst ? 1 : 0;
  const auto hb = encode(h);
  if (!co_await c.handshake() || !co_await c.write(hb)) {
    ++t.failed;
    std::fprintf(stderr, "%s: handshake or header failed, seed %llu kind %u\n", k.name,
                 static_cast<unsigned long long>(seed), h.kind);
    co_return;
  }
  ByteStream up(h.seed, 0), down(h.seed, 1);
  if (h.kind == BackendFirst) {
    co_await receive(c, down, h.down, false, false, side, t);
    if (!side.failed && !side.wrong) {
      if (!co_await send(c, up, h.up, false, -1, t) || !co_await c.shutdownWrite()) {
        side.failed = true;
      }
      // The backend closes once it has checked everything.
      std::array<uint8_t, 16> rest{};
      if (co_await c.read(rest) != 0) {
        side.failed = true;
      }
    }
  } else {
    auto sender = [&]() -> awaitable<void> {
      const bool sent = co_await send(c, up, h.up, h.kind == Trickle, cut, t);
      if (sent && cut < 0) {
        co_await c.shutdownWrite();
      } else if (!sent && !backendResets) {
        side.failed = true;
      }
    };
    co_await both(sender(), receive(c, down, h.down, h.kind == ClientStall,
                                    backendResets || cut >= 0, side, t));
  }
  if (side.wrong) {
    ++t.wrong;
    std::fprintf(stderr, "%s: wrong byte, seed %llu\n", k.name,
                 static_cast<unsigned long long>(seed));
  } else if (side.failed) {
    ++t.failed;
    std::fprintf(stderr, "%s: cut short, seed %llu kind %u\n", k.name,
                 static_cast<unsigned long long>(seed), h.kind);
  } else {
    ++t.ok;
  }
}

std::unique_ptr<SSL_CTX, CtxFree> clientContext(int maxVersion) {
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  if (maxVersion != 0) {
    SSL_CTX_set_max_proto_version(ctx.get(), maxVersion);
  }
  return ctx;
}

int run(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: kavrik_stress run CERT KEY CONNECTIONS CONCURRENCY SEED\n");
    return 2;
  }
  const uint64_t count = std::stoull(argv[4]);
  const uint64_t concurrency = std::stoull(argv[5]);
  const uint64_t seed0 = std::stoull(argv[6]);

  std::unique_ptr<SSL_CTX, CtxFree> server(SSL_CTX_new(TLS_server_method()));
  if (SSL_CTX_use_certificate_chain_file(server.get(), argv[2]) != 1 ||
      SSL_CTX_use_PrivateKey_file(server.get(), argv[3], SSL_FILETYPE_PEM) != 1) {
    std::fprintf(stderr, "cannot load %s / %s\n", argv[2], argv[3]);
    return 2;
  }
  SSL_CTX_set_session_cache_mode(server.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(server.get(), 0);
  auto client = clientContext(0);

  // The backends run on a thread of their own, the clients on another.
  asio::io_context backIo(1), frontIo(1);
  const tcp::endpoint any(asio::ip::address_v4::loopback(), 0);
  tcp::acceptor plain(backIo, any), tls(backIo, any);
  plain.listen(4096);
  tls.listen(4096);
  Totals back;
  asio::co_spawn(backIo, serve(plain, nullptr, back), asio::detached);
  asio::co_spawn(backIo, serve(tls, server.get(), back), asio::detached);
  std::thread backThread([&] { backIo.run(); });
  std::printf("backends %u %u\n", plain.local_endpoint().port(), tls.local_endpoint().port());
  std::fflush(stdout);

  std::array<int, 4> ports{};
  std::cin >> ports[0] >> ports[1] >> ports[2] >> ports[3];
  const std::array<Kind, 4> kinds{{{"plain->plain", false, ports[0]},
                                   {"TLS->plain", true, ports[1]},
                                   {"plain->TLS", false, ports[2]},
                                   {"TLS->TLS", true, ports[3]}}};
  bool allOk = true;
  Totals sum;
  for (size_t k = 0; k < kinds.size(); ++k) {
    if (kinds[k].port == 0) {
      continue;
    }
    Totals t;
    const auto started = std::chrono::steady_clock::now();
    uint64_t next = 0;
    std::atomic<uint64_t> live{0};
    // A feeder keeps CONCURRENCY connections going.
    auto feed = [&]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      asio::steady_timer tick(ex);
      while (next < count || live > 0) {
        while (next < count && live < concurrency) {
          const uint64_t seed = seed0 * 1000003 + k * 100000007 + next++;
          ++live;
          asio::co_spawn(ex, clientConn(kinds[k], client.get(), seed, t),
                         [&live](const std::exception_ptr&) { --live; });
        }
        tick.expires_after(2ms);
        co_await tick.async_wait(kTuple);
      }
    };
    asio::co_spawn(frontIo, feed(), asio::detached);
    frontIo.run();
    frontIo.restart();
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const bool ok = t.failed == 0 && t.wrong == 0 && t.ok + t.failed + t.wrong == count;
    allOk = allOk && ok;
    std::printf(
        "%-12s connections %llu ok %llu failed %llu wrong %llu | resets %llu stalls %llu "
        "trickled %llu backend-first %llu | client bytes checked %llu | %.1f s\n",
        kinds[k].name, static_cast<unsigned long long>(t.connections.load()),
        static_cast<unsigned long long>(t.ok.load()),
        static_cast<unsigned long long>(t.failed.load()),
        static_cast<unsigned long long>(t.wrong.load()),
        static_cast<unsigned long long>(t.resets.load()),
        static_cast<unsigned long long>(t.stalls.load()),
        static_cast<unsigned long long>(t.trickles.load()),
        static_cast<unsigned long long>(t.backendFirst.load()),
        static_cast<unsigned long long>(t.bytes.load()), secs);
    std::fflush(stdout);
    sum.connections += t.connections;
    sum.bytes += t.bytes;
  }
  // The backends finish their last checks shortly after the clients saw their ends.
  std::this_thread::sleep_for(300ms);
  backIo.stop();
  backThread.join();
  allOk = allOk && back.failed == 0 && back.wrong == 0;
  std::printf(
      "total connections %llu bytes checked %llu (client) %llu (backend) | backend "
      "failed %llu wrong %llu | %s\n",
      static_cast<unsigned long long>(sum.connections.load()),
      static_cast<unsigned long long>(sum.bytes.load()),
      static_cast<unsigned long long>(back.bytes.load()),
      static_cast<unsigned long long>(back.failed.load()),
      static_cast<unsigned long long>(back.wrong.load()), allOk ? "PASS" : "FAIL");
  std::fflush(stdout);
  // Connections the backends still hold are not worth an orderly teardown.
  std::_Exit(allOk ? 0 : 1);
}

// A TLS 1.2 renegotiation request must end the connection: renegotiation is off.
int renegotiate(int argc, char** argv) {
  if (argc != 3) {
    return 2;
  }
  auto ctx = clientContext(TLS1_2_VERSION);
  asio::io_context io(1);
  bool refused = false;
  auto go = [&]() -> awaitable<void> {
    tcp::socket s(io);
    const tcp::endpoint ep(asio::ip::address_v4::loopback(),
                           static_cast<uint16_t>(std::stoi(argv[2])));
    auto [ec] = co_await s.async_connect(ep, kTuple);
    if (ec) {
      co_return;
    }
    Conn c(std::move(s), ctx.get(), false);
    if (!co_await c.handshake()) {
      co_return;
    }
    if (SSL_renegotiate(c.ssl()) != 1) {
      co_return;
    }
    // Accepted means the new handshake completes; a refusal is an alert or the end of the
    // connection.
    for (;;) {
      const int rc = SSL_do_handshake(c.ssl());
      if (rc == 1) {
        refused = SSL_renegotiate_pending(c.ssl()) == 1;
        co_return;
      }
      const int err = SSL_get_error(c.ssl(), rc);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        refused = true;
        co_return;
      }
      auto [wec] = co_await c.socket().async_wait(
          err == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write, kTuple);
      if (wec) {
        refused = true;
        co_return;
      }
    }
  };
  asio::co_spawn(io, go(), asio::detached);
  io.run();
  std::printf(refused ? "renegotiation refused\n" : "renegotiation accepted\n");
  return refused ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // TLS writes go through write(2), which would raise it
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "run") {
      return run(argc, argv);
    }
    if (mode == "renegotiate") {
      return renegotiate(argc, argv);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kavrik_stress: %s\n", e.what());
    return 2;
  }
  std::fprintf(stderr, "usage: kavrik_stress run|renegotiate ...\n");
  return 2;
}

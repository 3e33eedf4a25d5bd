// Load generator and backend for the relay benchmarks (bench/compare.sh). Loopback only.
//
//   load port                       a free loopback port (bound, read back, closed)
//   load wait PORT                  waits (at most 10 s) until a listener accepts on PORT
//   load serve [PORTS] [CERT KEY]   backend on 127.0.0.1 with PORTS listeners (default 1), ports
//                                   picked by the system and printed on the first line; with
//                                   CERT and KEY it speaks TLS 1.3 (TLS_AES_128_GCM_SHA256 only).
//                                   Each connection's first byte picks the job:
//                                     'E'  answer 'E', then echo everything
//                                     'U'  read 64 KiB blocks until one begins with 'e', answer 'k'
//                                     'D'  send until the peer goes away
//                                   Ends by itself after an hour.
//
// Clients. MODE is "plain" or "tls"; a TLS client offers TLS 1.3 with TLS_AES_128_GCM_SHA256
// only and the groups X25519 then P-256, with a key share for X25519 (as browsers, curl and Go
// do; KAVRIK_BENCH_GROUPS replaces the list), checks no certificate (the relay under test is not
// what it would guard against) and never resumes a session.
//   load bulk PORT STREAMS SECS up|down MODE
//                                   STREAMS connections, opened first, then all sending ('up',
//                                   to the backend) or receiving ('down') for SECS seconds;
//                                   prints MiB/s over all streams and the fairness: the slowest
//                                   stream's bytes divided by the fastest's
//   load handshakes PORT CLIENTS SECS
//                                   CLIENTS loops of: new connection, full handshake, one byte
//                                   each way through to the backend, close_notify, close;
//                                   prints connections per second, the count and how busy
//                                   the load's own CPUs were (its CPU time over the run's
//                                   length times the CPUs it may use, 0 to 1)
//   load pingpong PORT SECS MODE    one connection, 64 bytes to the echoing backend and back,
//                                   again and again for SECS seconds; prints the round trip's
//                                   median and 99th percentile in microseconds and the count
//   load hold PORTS N MODE [SOURCES] [SECS]
//                                   N connections (handshake and one byte each way), spread over
//                                   the comma-separated PORTS and over SOURCES client addresses
//                                   127.0.0.1, 127.0.0.2, ...; prints "ready" and keeps them
//                                   idle for SECS seconds (default 600) or until killed. Only
//                                   the descriptors are kept, the client's TLS state is freed.
//   load info PORT                  prints the negotiated version, suite and group
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kBlock = 64 << 10;  // framing unit of an upload
constexpr const char* kSuite = "TLS_AES_128_GCM_SHA256";

sockaddr_in loopback(int port, int source = 0) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<uint32_t>(source));
  return sa;
}

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

int listenOn(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = loopback(0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(fd, 4096) != 0) {
    die("listen");
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

// A blocking connection to 127.0.0.1:PORT from 127.0.0.(1 + SOURCE); -1 when it fails.
int dial(int port, int source = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  if (source != 0) {
    // The port is then picked at connect time, unique per destination, so that several
    // destination ports share the ephemeral range.
    int one = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in from = loopback(0, source);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in sa = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

CtxPtr tlsContext(bool server, OSSL_LIB_CTX* lib = nullptr) {
  CtxPtr ctx(SSL_CTX_new_ex(lib, nullptr, server ? TLS_server_method() : TLS_client_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_ciphersuites(ctx.get(), kSuite) != 1) {
    ERR_print_errors_fp(stderr);
    std::exit(1);
  }
  const char* groups = std::getenv("KAVRIK_BENCH_GROUPS");
  if (SSL_CTX_set1_groups_list(ctx.get(), groups != nullptr ? groups : "X25519:P-256") != 1) {
    ERR_print_errors_fp(stderr);
    std::exit(1);
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_AUTO_RETRY);
  return ctx;
}

// A blocking connection, plain or TLS; owns its descriptor.
class Conn {
 public:
  Conn() = default;
  explicit Conn(int fd) : fd_(fd) {}
  Conn(Conn&& o) noexcept : ssl_(std::move(o.ssl_)), fd_(std::exchange(o.fd_, -1)) {}
  Conn& operator=(Conn&&) = delete;
  ~Conn() {
    if (ssl_) {
      SSL_shutdown(ssl_.get());  // close_notify, as a well-behaved peer would
    }
    ssl_.reset();
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  bool ok() const { return fd_ >= 0; }
  SSL* ssl() const { return ssl_.get(); }

  bool handshake(SSL_CTX* ctx, bool server) {
    ssl_.reset(SSL_new(ctx));
    if (ssl_ && SSL_set_fd(ssl_.get(), fd_) == 1 &&
        (server                                                   ? SSL_accept(ssl_.get())
         : SSL_set_tlsext_host_name(ssl_.get(), "localhost") == 1 ? SSL_connect(ssl_.get())
                                                                  : 0) == 1) {
      return true;
    }
    ERR_clear_error();
    ssl_.reset();  // no close_notify on a session that never was
    return false;
  }
  // Drops the TLS state without a word to the peer and hands over the descriptor.
  int release() {
    ssl_.reset();
    return std::exchange(fd_, -1);
  }
  // Some bytes, at most N; 0 at the end or on an error.
  size_t readSome(void* p, size_t n) {
    if (ssl_) {
      size_t got = 0;
      return SSL_read_ex(ssl_.get(), p, n, &got) == 1 ? got : 0;
    }
    const ssize_t r = ::read(fd_, p, n);
    return r > 0 ? static_cast<size_t>(r) : 0;
  }
  bool readFull(void* p, size_t n) {
    for (auto* c = static_cast<char*>(p); n > 0;) {
      const size_t got = readSome(c, n);
      if (got == 0) {
        return false;
      }
      c += got;
      n -= got;
    }
    return true;
  }
  bool writeFull(const void* p, size_t n) {
    if (ssl_) {
      size_t done = 0;
      return SSL_write_ex(ssl_.get(), p, n, &done) == 1 && done == n;
    }
    for (const auto* c = static_cast<const char*>(p); n > 0;) {
      const ssize_t r = ::write(fd_, c, n);
      if (r <= 0) {
        return false;
      }
      c += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  void drain() {
    std::array<char, 4096> buf{};
    while (readSome(buf.data(), buf.size()) > 0) {
    }
  }

 private:
  SslPtr ssl_;
  int fd_ = -1;
};

std::vector<char> pattern(size_t n) {
  std::vector<char> block(n);
  for (size_t i = 0; i < n; ++i) {
    block[i] = static_cast<char>(i * 131 + 7);
  }
  return block;
}

// Runs one upload or download job after its first byte; HEAD holds bytes already read.
void serveBulk(Conn& c, char op, std::string head) {
  if (op == 'U') {
    std::vector<char> block(kBlock);
    for (;;) {
      const size_t have = std::min(head.size(), kBlock);
      std::memcpy(block.data(), head.data(), have);
      head.erase(0, have);
      if (!c.readFull(block.data() + have, kBlock - have)) {
        return;
      }
      if (block[0] == 'e') {
        c.writeFull("k", 1);
        c.drain();
        return;
      }
    }
  }
  const std::vector<char> block = pattern(1 << 20);
  while (c.writeFull(block.data(), block.size())) {
  }
}

void serveThread(Conn c, SSL_CTX* ctx) {
  char op = 0;
  if ((ctx != nullptr && !c.handshake(ctx, true)) || !c.readFull(&op, 1)) {
    return;
  }
  if (op == 'E') {
    if (!c.writeFull("E", 1)) {
      return;
    }
    std::vector<char> buf(1 << 16);
    for (size_t n; (n = c.readSome(buf.data(), buf.size())) > 0;) {
      if (!c.writeFull(buf.data(), n)) {
        return;
      }
    }
  } else if (op == 'U' || op == 'D') {
    serveBulk(c, op, {});
  }
}

void spawn(Conn c, SSL_CTX* ctx) {
  // Small stacks: the TLS backend keeps a thread per connection.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 << 10);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  struct Job {
    Conn c;
    SSL_CTX* ctx;
  };
  auto job = std::make_unique<Job>(Job{std::move(c), ctx});
  pthread_t t;
  if (pthread_create(
          &t, &attr,
          [](void* a) -> void* {
            std::unique_ptr<Job> j(static_cast<Job*>(a));
            serveThread(std::move(j->c), j->ctx);
            return nullptr;
          },
          job.get()) == 0) {
    (void)job.release();  // the thread owns it now
  }
  pthread_attr_destroy(&attr);
}

// The plain backend: one epoll loop accepts on every port and echoes; an upload or download
// gets a thread of its own. An echo answer that would block drops the connection (64-byte
// round trips never fill a socket buffer).
[[noreturn]] void servePlain(const std::vector<int>& listeners) {
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) {
    die("epoll_create1");
  }
  enum State : uint8_t { Free, Listener, New, Echo };
  std::vector<State> state;
  auto add = [&](int fd, State s) {
    if (static_cast<size_t>(fd) >= state.size()) {
      state.resize(static_cast<size_t>(fd) + 1024, Free);
    }
    state[static_cast<size_t>(fd)] = s;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  };
  auto drop = [&](int fd) {
    state[static_cast<size_t>(fd)] = Free;
    ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
  };
  for (int l : listeners) {
    ::fcntl(l, F_SETFL, O_NONBLOCK);
    add(l, Listener);
  }
  std::vector<epoll_event> events(256);
  std::vector<char> buf(1 << 16);
  for (;;) {
    const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    for (int i = 0; i < n; ++i) {
      const int fd = events[static_cast<size_t>(i)].data.fd;
      const State s = state[static_cast<size_t>(fd)];
      if (s == Listener) {
        for (int c; (c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
          int one = 1;
          ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          add(c, New);
        }
        continue;
      }
      const ssize_t got = ::read(fd, buf.data(), buf.size());
      if (got < 0 && errno == EAGAIN) {
        continue;
      }
      if (got <= 0) {
        drop(fd);
        ::close(fd);
        continue;
      }
      size_t from = 0;
      if (s == New) {
        const char op = buf[0];
        if (op == 'U' || op == 'D') {
          drop(fd);
          ::fcntl(fd, F_SETFL, 0);
          std::string head(buf.data() + 1, static_cast<size_t>(got) - 1);
          std::thread([fd, op, head = std::move(head)]() mutable {
            Conn c(fd);
            serveBulk(c, op, std::move(head));
          }).detach();
          continue;
        }
        if (op != 'E') {
          drop(fd);
          ::close(fd);
          continue;
        }
        state[static_cast<size_t>(fd)] = Echo;
        buf[0] = 'E';  // the answer to the job byte, then the echo of what followed it
      }
      const size_t len = static_cast<size_t>(got) - from;
      if (::write(fd, buf.data() + from, len) != static_cast<ssize_t>(len)) {
        drop(fd);
        ::close(fd);
      }
    }
  }
}

[[noreturn]] void serve(int ports, const char* cert, const char* key) {
  ::alarm(3600);
  std::vector<int> listeners;
  std::string line;
  for (int i = 0; i < ports; ++i) {
    int port = 0;
    listeners.push_back(listenOn(&port));
    line += (i ? " " : "") + std::to_string(port);
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  if (cert == nullptr) {
    servePlain(listeners);
  }
  static CtxPtr ctx = tlsContext(true);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), key, SSL_FILETYPE_PEM) != 1) {
    ERR_print_errors_fp(stderr);
    std::exit(1);
  }
  for (;;) {
    const int fd = ::accept4(listeners[0], nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      spawn(Conn(fd), ctx.get());
    }
  }
}

// A client connection with its first job byte sent: plain, or TLS with a full handshake.
Conn open(SSL_CTX* ctx, int port, char op, int source = 0) {
  Conn c(dial(port, source));
  if (!c.ok() || (ctx != nullptr && !c.handshake(ctx, false)) || !c.writeFull(&op, 1)) {
    return {};
  }
  return c;
}

// One echo round trip after the job byte: the relay has dialled the backend once it is back.
bool confirmEcho(Conn& c) {
  char b = 0;
  return c.readFull(&b, 1) && b == 'E';
}

CtxPtr clientContext(const std::string& mode) {
  if (mode == "tls") {
    return tlsContext(false);
  }
  if (mode != "plain") {
    std::fprintf(stderr, "mode is plain or tls\n");
    std::exit(2);
  }
  return nullptr;
}

int bulk(int port, int streams, double secs, bool up, const std::string& mode) {
  CtxPtr ctx = clientContext(mode);
  std::vector<Conn> conns;
  for (int s = 0; s < streams; ++s) {
    conns.push_back(open(ctx.get(), port, up ? 'U' : 'D'));
    if (!conns.back().ok()) {
      std::fprintf(stderr, "stream %d: no connection\n", s);
      return 1;
    }
  }
  std::vector<uint64_t> bytes(static_cast<size_t>(streams));
  std::atomic<bool> failed{false};
  std::atomic<int> ready{0};
  const auto start = Clock::now() + std::chrono::milliseconds(20);
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(streams));
  for (int s = 0; s < streams; ++s) {
    threads.emplace_back([&, s] {
      Conn& c = conns[static_cast<size_t>(s)];
      uint64_t& moved = bytes[static_cast<size_t>(s)];
      std::vector<char> buf = pattern(16 * kBlock);
      ++ready;
      std::this_thread::sleep_until(start);
      if (up) {
        for (size_t i = 0; i < buf.size(); i += kBlock) {
          buf[i] = 'c';
        }
        while (Clock::now() < end) {
          if (!c.writeFull(buf.data(), buf.size())) {
            failed = true;
            return;
          }
          moved += buf.size();
        }
        buf[0] = 'e';
        char ack = 0;
        if (!c.writeFull(buf.data(), kBlock) || !c.readFull(&ack, 1) || ack != 'k') {
          failed = true;
        }
      } else {
        while (Clock::now() < end) {
          const size_t got = c.readSome(buf.data(), buf.size());
          if (got == 0) {
            failed = true;
            return;
          }
          moved += got;
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  // An upload is done when the last stream's end block has reached the backend.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) {
    std::fprintf(stderr, "a stream failed\n");
    return 1;
  }
  uint64_t total = 0;
  for (uint64_t b : bytes) {
    total += b;
  }
  const auto [lo, hi] = std::minmax_element(bytes.begin(), bytes.end());
  std::printf("%.0f %.3f\n", static_cast<double>(total) / (1 << 20) / (up ? elapsed : secs),
              *hi ? static_cast<double>(*lo) / static_cast<double>(*hi) : 0.0);
  return 0;
}

// CPU seconds this process has used, all threads.
double cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

int handshakes(int port, int clients, double secs) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  ::sched_getaffinity(0, sizeof cpus, &cpus);
  const double cpu0 = cpuSeconds();
  std::atomic<long> done{0};
  std::atomic<long> failures{0};
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(clients));
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      // A library context per client thread: with one shared by all, the library's locks
      // would make the load, not the relay, the bound.
      const std::unique_ptr<OSSL_LIB_CTX, decltype(&OSSL_LIB_CTX_free)> lib(OSSL_LIB_CTX_new(),
                                                                            OSSL_LIB_CTX_free);
      CtxPtr ctx = tlsContext(false, lib.get());
      while (Clock::now() < end) {
        Conn c = open(ctx.get(), port, 'E');
        if (c.ok() && confirmEcho(c)) {
          ++done;
        } else if (++failures > 100) {
          return;
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (failures > 0) {
    std::fprintf(stderr, "%ld connections failed\n", failures.load());
  }
  if (failures > 100) {
    return 1;
  }
  std::printf("%.0f %ld %.2f\n", static_cast<double>(done) / elapsed, done.load(),
              (cpuSeconds() - cpu0) / elapsed / std::max(1, CPU_COUNT(&cpus)));
  return 0;
}

int pingpong(int port, double secs, const std::string& mode) {
  CtxPtr ctx = clientContext(mode);
  Conn c = open(ctx.get(), port, 'E');
  if (!c.ok() || !confirmEcho(c)) {
    std::fprintf(stderr, "no echo\n");
    return 1;
  }
  std::array<char, 64> out{};
  std::array<char, 64> in{};
  out.fill('p');
  std::vector<double> rtt;
  const auto end = Clock::now() +
                   std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
  for (int i = 0; i < 2'000'000; ++i) {
    const auto t0 = Clock::now();
    if (t0 >= end) {
      break;
    }
    if (!c.writeFull(out.data(), out.size()) || !c.readFull(in.data(), in.size())) {
      std::fprintf(stderr, "echo failed\n");
      return 1;
    }
    rtt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  if (rtt.empty()) {
    return 1;
  }
  std::sort(rtt.begin(), rtt.end());
  std::printf("%.1f %.1f %zu\n", rtt[rtt.size() / 2], rtt[rtt.size() * 99 / 100], rtt.size());
  return 0;
}

int hold(const std::string& portList, int n, const std::string& mode, int sources, double secs) {
  std::vector<int> ports;
  for (size_t at = 0; at < portList.size();) {
    size_t comma = portList.find(',', at);
    comma = comma == std::string::npos ? portList.size() : comma;
    ports.push_back(std::atoi(portList.substr(at, comma - at).c_str()));
    at = comma + 1;
  }
  CtxPtr ctx = clientContext(mode);
  const int workers = std::clamp(n / 64, 1, 8);
  std::vector<std::vector<int>> held(static_cast<size_t>(workers));
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(workers));
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      for (int i = w; i < n && !failed; i += workers) {
        const auto k = static_cast<size_t>(i);
        Conn c = open(ctx.get(), ports[k % ports.size()], 'E',
                      sources > 1 ? static_cast<int>(k / ports.size() % sources) + 1 : 0);
        if (!c.ok() || !confirmEcho(c)) {
          std::fprintf(stderr, "connection %d failed\n", i);
          failed = true;
          return;
        }
        held[static_cast<size_t>(w)].push_back(c.release());
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  if (failed) {
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  for (auto& list : held) {
    for (int fd : list) {
      ::close(fd);
    }
  }
  return 0;
}

int info(int port) {
  CtxPtr ctx = tlsContext(false);
  Conn c = open(ctx.get(), port, 'E');
  if (!c.ok() || !confirmEcho(c)) {
    return 1;
  }
  const int group = SSL_get_negotiated_group(c.ssl());
  std::printf("%s %s %s\n", SSL_get_version(c.ssl()),
              SSL_CIPHER_get_name(SSL_get_current_cipher(c.ssl())),
              group != 0 ? OBJ_nid2sn(group) : "?");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::string cmd = argc > 1 ? argv[1] : "";
  auto arg = [&](int i) { return std::string(i < argc ? argv[i] : ""); };
  if (cmd == "port" && argc == 2) {
    int port = 0;
    ::close(listenOn(&port));
    std::printf("%d\n", port);
    return 0;
  }
  if (cmd == "wait" && argc == 3) {
    for (int i = 0; i < 2000; ++i) {
      const int fd = dial(std::atoi(argv[2]));
      if (fd >= 0) {
        ::close(fd);
        return 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 1;
  }
  if (cmd == "serve" && (argc == 2 || argc == 3 || argc == 5)) {
    serve(argc >= 3 ? std::max(1, std::atoi(argv[2])) : 1, argc == 5 ? argv[3] : nullptr,
          argc == 5 ? argv[4] : nullptr);
  }
  if (cmd == "bulk" && argc == 7 && (arg(5) == "up" || arg(5) == "down")) {
    return bulk(std::atoi(argv[2]), std::max(1, std::atoi(argv[3])), std::atof(argv[4]),
                arg(5) == "up", arg(6));
  }
  if (cmd == "handshakes" && argc == 5) {
    return handshakes(std::atoi(argv[2]), std::atoi(argv[3]), std::atof(argv[4]));
  }
  if (cmd == "pingpong" && argc == 5) {
    return pingpong(std::atoi(argv[2]), std::atof(argv[3]), arg(4));
  }
  if (cmd == "hold" && argc >= 5 && argc <= 7) {
    return hold(arg(2), std::atoi(argv[3]), arg(4), argc > 5 ? std::atoi(argv[5]) : 1,
                argc > 6 ? std::atof(argv[6]) : 600);
  }
  if (cmd == "info" && argc == 3) {
    return info(std::atoi(argv[2]));
  }
  std::fprintf(stderr,
               "usage: load port | wait PORT | serve [PORTS] [CERT KEY] |\n"
               "       bulk PORT STREAMS SECS up|down plain|tls | handshakes PORT CLIENTS SECS |\n"
               "       pingpong PORT SECS plain|tls | hold PORTS N plain|tls [SOURCES] [SECS] |\n"
               "       info PORT\n");
  return 2;
}

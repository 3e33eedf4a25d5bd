// Load tool for the relay benchmarks (bench/run.sh, bench/tls.sh).
//   load port                              a free loopback port (bound, read back, closed)
//   load sink                              accepts on 127.0.0.1, port picked by the system;
//                                          prints the port; reads each connection to its
//                                          end, then closes it
//   load send PORT STREAMS MIB             STREAMS parallel connections each send MIB MiB,
//                                          shut down their sending side and wait for the
//                                          sink's close; prints MiB/s over all streams
//   load wait PORT                         waits until a listener accepts on PORT
//
// TLS client side, for a TLS-terminating relay in front of `load serve`. Every client speaks
// TLS 1.3 only with the library's default suites and groups, does not check the server's
// chain (the relay under test is not what it would be guarding against) and never resumes.
//   load serve                             backend on 127.0.0.1, port picked by the system;
//                                          prints the port; each connection's first byte
//                                          picks the job: 'S' + 8-byte length: read that
//                                          many bytes, answer one byte; 'G' + 8-byte length:
//                                          send that many bytes; 'E': answer 'E', then echo
//   load tls-send PORT STREAMS MIB         STREAMS parallel TLS connections each send MIB MiB
//                                          and wait for the backend's answer; prints MiB/s
//   load tls-recv PORT STREAMS MIB         the same, the backend sending to the client
//   load tls-handshakes PORT CLIENTS SECS  CLIENTS loops of: new connection, full handshake,
//                                          one byte each way, close; for SECS seconds;
//                                          prints connections per second
//   load tls-hold PORT N                   opens N TLS connections, one byte each way, prints
//                                          "ready" and keeps them until killed
//   load tls-info PORT                     prints the negotiated version, suite and group
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

int listenAny(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa = loopback(0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(fd, 1024) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void sink() {
  int port = 0;
  int lfd = listenAny(&port);
  std::printf("%d\n", port);
  std::fflush(stdout);
  for (;;) {
    int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) {
      continue;
    }
    std::thread([fd] {
      std::vector<char> buf(1 << 20);
      while (::read(fd, buf.data(), buf.size()) > 0) {
      }
      ::close(fd);
    }).detach();
  }
}

// Waits for the streams and prints the throughput in MiB/s; 1 when any stream failed.
int report(std::vector<std::thread>& threads, std::chrono::steady_clock::time_point start,
           const std::atomic<bool>& failed, long mib, int streams) {
  for (auto& t : threads) {
    t.join();
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed) {
    std::fprintf(stderr, "a stream failed\n");
    return 1;
  }
  std::printf("%.0f\n", static_cast<double>(mib) * streams / secs);
  return 0;
}

int send(int port, int streams, long mib) {
  const size_t total = static_cast<size_t>(mib) << 20;
  std::vector<char> block(1 << 20);
  for (size_t i = 0; i < block.size(); ++i) {
    block[i] = static_cast<char>(i * 131 + 7);
  }
  std::atomic<bool> failed{false};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int s = 0; s < streams; ++s) {
    threads.emplace_back([&] {
      int fd = dial(port);
      if (fd < 0) {
        failed = true;
        return;
      }
      size_t left = total;
      while (left > 0) {
        ssize_t n = ::write(fd, block.data(), std::min(left, block.size()));
        if (n <= 0) {
          failed = true;
          break;
        }
        left -= static_cast<size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
      char c;
      while (::read(fd, &c, 1) > 0) {
      }
      ::close(fd);
    });
  }
  return report(threads, start, failed, mib, streams);
}

bool readFull(int fd, void* p, size_t n) {
  auto* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = ::read(fd, c, n);
    if (r <= 0) {
      return false;
    }
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool writeFull(int fd, const void* p, size_t n) {
  const auto* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t r = ::write(fd, c, n);
    if (r <= 0) {
      return false;
    }
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

std::vector<char> pattern() {
  std::vector<char> block(1 << 20);
  for (size_t i = 0; i < block.size(); ++i) {
    block[i] = static_cast<char>(i * 131 + 7);
  }
  return block;
}

void serveOne(int fd) {
  char op = 0;
  uint64_t len = 0;
  std::vector<char> buf(1 << 16);
  if (readFull(fd, &op, 1)) {
    if (op == 'E' && writeFull(fd, "E", 1)) {
      for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) {
        if (!writeFull(fd, buf.data(), static_cast<size_t>(n))) {
          break;
        }
      }
    } else if ((op == 'S' || op == 'G') && readFull(fd, &len, sizeof len)) {
      if (op == 'S') {
        while (len > 0) {
          ssize_t n = ::read(fd, buf.data(), std::min<uint64_t>(len, buf.size()));
          if (n <= 0) {
            break;
          }
          len -= static_cast<uint64_t>(n);
        }
        writeFull(fd, "k", 1);
      } else {
        const std::vector<char> block = pattern();
        while (len > 0) {
          const size_t n = std::min<uint64_t>(len, block.size());
          if (!writeFull(fd, block.data(), n)) {
            break;
          }
          len -= n;
        }
      }
      while (::read(fd, buf.data(), buf.size()) > 0) {
      }
    }
  }
  ::close(fd);
}

void serve() {
  int port = 0;
  int lfd = listenAny(&port);
  std::printf("%d\n", port);
  std::fflush(stdout);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 << 10);  // thousands of idle connections in tls-hold
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  for (;;) {
    int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) {
      continue;
    }
    pthread_t t;
    if (pthread_create(
            &t, &attr,
            [](void* a) -> void* {
              serveOne(static_cast<int>(reinterpret_cast<intptr_t>(a)));
              return nullptr;
            },
            reinterpret_cast<void*>(static_cast<intptr_t>(fd))) != 0) {
      ::close(fd);
    }
  }
}

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

CtxPtr clientContext() {
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1) {
    ERR_print_errors_fp(stderr);
    std::exit(1);
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_AUTO_RETRY);
  return ctx;
}

// A blocking TLS connection; the descriptor is closed with it.
struct TlsConn {
  SslPtr ssl;
  int fd = -1;
  TlsConn() = default;
  TlsConn(TlsConn&& o) noexcept : ssl(std::move(o.ssl)), fd(std::exchange(o.fd, -1)) {}
  TlsConn& operator=(TlsConn&&) = delete;
  ~TlsConn() {
    if (ssl) {
      SSL_shutdown(ssl.get());  // close_notify, as a well-behaved client would
    }
    ssl.reset();
    if (fd >= 0) {
      ::close(fd);
    }
  }
  bool write(const void* p, size_t n) {
    size_t done = 0;
    return SSL_write_ex(ssl.get(), p, n, &done) == 1 && done == n;
  }
  bool read(void* p, size_t n) {
    auto* c = static_cast<char*>(p);
    while (n > 0) {
      size_t got = 0;
      if (SSL_read_ex(ssl.get(), c, n, &got) != 1) {
        return false;
      }
      c += got;
      n -= got;
    }
    return true;
  }
};

bool tlsDial(SSL_CTX* ctx, int port, TlsConn& c) {
  c.fd = dial(port);
  if (c.fd < 0) {
    return false;
  }
  int one = 1;
  ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  c.ssl.reset(SSL_new(ctx));
  if (!c.ssl || SSL_set_fd(c.ssl.get(), c.fd) != 1 ||
      SSL_set_tlsext_host_name(c.ssl.get(), "localhost") != 1 || SSL_connect(c.ssl.get()) != 1) {
    ERR_print_errors_fp(stderr);
    c.ssl.reset();  // no close_notify on a connection that never was
    return false;
  }
  return true;
}

// One byte each way through the relay to the echoing backend: the relay has finished its
// handshake and dialled the backend once this returns true.
bool tlsEcho(SSL_CTX* ctx, int port, TlsConn& c) {
  char b = 0;
  return tlsDial(ctx, port, c) && c.write("E", 1) && c.read(&b, 1) && b == 'E';
}

int tlsStream(int port, int streams, long mib, bool toBackend) {
  const uint64_t total = static_cast<uint64_t>(mib) << 20;
  const std::vector<char> block = pattern();
  CtxPtr ctx = clientContext();
  std::atomic<bool> failed{false};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int s = 0; s < streams; ++s) {
    threads.emplace_back([&] {
      TlsConn c;
      char head[9] = {toBackend ? 'S' : 'G'};
      std::memcpy(head + 1, &total, sizeof total);
      if (!tlsDial(ctx.get(), port, c) || !c.write(head, sizeof head)) {
        failed = true;
        return;
      }
      if (toBackend) {
        for (uint64_t left = total; left > 0;) {
          const size_t n = std::min<uint64_t>(left, block.size());
          if (!c.write(block.data(), n)) {
            failed = true;
            return;
          }
          left -= n;
        }
        char ack = 0;
        failed = failed || !c.read(&ack, 1) || ack != 'k';
      } else {
        std::vector<char> buf(1 << 20);
        for (uint64_t left = total; left > 0;) {
          size_t got = 0;
          if (SSL_read_ex(c.ssl.get(), buf.data(), std::min<uint64_t>(left, buf.size()), &got) !=
              1) {
            failed = true;
            return;
          }
          left -= got;
        }
      }
    });
  }
  return report(threads, start, failed, mib, streams);
}

int tlsHandshakes(int port, int clients, double seconds) {
  CtxPtr ctx = clientContext();
  std::atomic<long> done{0};
  std::atomic<long> failures{0};
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      while (std::chrono::steady_clock::now() < end) {
        TlsConn c;
        if (tlsEcho(ctx.get(), port, c)) {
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
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failures > 0) {
    std::fprintf(stderr, "%ld connections failed\n", failures.load());
  }
  if (failures > 100) {
    return 1;
  }
  std::printf("%.0f %ld\n", static_cast<double>(done) / secs, done.load());
  return 0;
}

int tlsHold(int port, int n) {
  CtxPtr ctx = clientContext();
  std::vector<TlsConn> held;
  held.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    held.emplace_back();
    if (!tlsEcho(ctx.get(), port, held.back())) {
      std::fprintf(stderr, "connection %d failed\n", i);
      return 1;
    }
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    ::pause();
  }
}

int tlsInfo(int port) {
  CtxPtr ctx = clientContext();
  TlsConn c;
  if (!tlsEcho(ctx.get(), port, c)) {
    return 1;
  }
  const int group = SSL_get_negotiated_group(c.ssl.get());
  std::printf("%s %s %s\n", SSL_get_version(c.ssl.get()),
              SSL_CIPHER_get_name(SSL_get_current_cipher(c.ssl.get())),
              group != 0 ? OBJ_nid2sn(group) : "?");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "port") {
    int port = 0;
    ::close(listenAny(&port));
    std::printf("%d\n", port);
    return 0;
  }
  if (cmd == "sink") {
    sink();
  }
  if (cmd == "send" && argc == 5) {
    return send(std::atoi(argv[2]), std::atoi(argv[3]), std::atol(argv[4]));
  }
  if (cmd == "serve") {
    serve();
  }
  if ((cmd == "tls-send" || cmd == "tls-recv") && argc == 5) {
    return tlsStream(std::atoi(argv[2]), std::atoi(argv[3]), std::atol(argv[4]), cmd == "tls-send");
  }
  if (cmd == "tls-handshakes" && argc == 5) {
    return tlsHandshakes(std::atoi(argv[2]), std::atoi(argv[3]), std::atof(argv[4]));
  }
  if (cmd == "tls-hold" && argc == 4) {
    return tlsHold(std::atoi(argv[2]), std::atoi(argv[3]));
  }
  if (cmd == "tls-info" && argc == 3) {
    return tlsInfo(std::atoi(argv[2]));
  }
  if (cmd == "wait" && argc == 3) {
    for (int i = 0; i < 2000; ++i) {
      int fd = dial(std::atoi(argv[2]));
      if (fd >= 0) {
        ::close(fd);
        return 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 1;
  }
  std::fprintf(stderr,
               "usage: load port | sink | send PORT STREAMS MIB | wait PORT | serve |\n"
               "       tls-send PORT STREAMS MIB | tls-recv PORT STREAMS MIB |\n"
               "       tls-handshakes PORT CLIENTS SECS | tls-hold PORT N | tls-info PORT\n");
  return 2;
}

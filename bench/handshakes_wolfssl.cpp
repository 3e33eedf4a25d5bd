// Full TLS 1.3 handshakes in memory with wolfSSL, no network: the counterpart of
// bench/handshakes.cpp's libctx-per-thread mode, to weigh the library as a lever. Measures only;
// the daemon uses OpenSSL.
//
//   handshakes_wolfssl CERT KEY [THREADS] [SECS]
//
// THREADS threads (default: one per CPU of the affinity mask), each with its own server and
// client context, repeat for SECS seconds (default 2): a server and a client joined by two
// byte queues, a full handshake, the client reading what the server sent after it (its session
// ticket), both freed. TLS 1.3 with TLS_AES_128_GCM_SHA256 only, the client offering X25519
// only (one key share), CERT and KEY in PEM (bench/handshakes.sh passes an ECDSA P-256 or
// RSA-2048 pair), the client checking no certificate and never resuming.
//
// Prints one line, as bench/handshakes does: handshakes per second over all threads, the
// server's CPU time per handshake in microseconds (thread CPU time inside its wolfSSL calls),
// the CPU time of the whole loop per handshake, the bytes the server sent per handshake, and
// the count.
#include <sched.h>
#include <wolfssl/options.h>
#include <wolfssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "handshakes_wolfssl: %s\n", what);
  std::exit(1);
}

struct CtxFree {
  void operator()(WOLFSSL_CTX* c) const { wolfSSL_CTX_free(c); }
};
struct SslFree {
  void operator()(WOLFSSL* s) const { wolfSSL_free(s); }
};
using CtxPtr = std::unique_ptr<WOLFSSL_CTX, CtxFree>;
using SslPtr = std::unique_ptr<WOLFSSL, SslFree>;

// One direction's bytes in flight.
struct Queue {
  std::string bytes;
  size_t at = 0;
  size_t sent = 0;  // all bytes ever put in
};

// What an end reads from and writes to.
struct Ends {
  Queue* in;
  Queue* out;
};

int receive(WOLFSSL* /*ssl*/, char* buf, int size, void* ctx) {
  Queue& q = *static_cast<Ends*>(ctx)->in;
  const size_t left = q.bytes.size() - q.at;
  if (left == 0) {
    return WOLFSSL_CBIO_ERR_WANT_READ;
  }
  const size_t n = std::min(left, static_cast<size_t>(size));
  std::memcpy(buf, q.bytes.data() + q.at, n);
  q.at += n;
  if (q.at == q.bytes.size()) {
    q.bytes.clear();
    q.at = 0;
  }
  return static_cast<int>(n);
}

int send(WOLFSSL* /*ssl*/, char* buf, int size, void* ctx) {
  Queue& q = *static_cast<Ends*>(ctx)->out;
  q.bytes.append(buf, static_cast<size_t>(size));
  q.sent += static_cast<size_t>(size);
  return size;
}

CtxPtr context(bool server, const char* cert, const char* key) {
  CtxPtr ctx(wolfSSL_CTX_new(server ? wolfTLSv1_3_server_method() : wolfTLSv1_3_client_method()));
  if (!ctx || wolfSSL_CTX_set_cipher_list(ctx.get(), "TLS13-AES128-GCM-SHA256") != SSL_SUCCESS) {
    fail("cannot create the TLS contexts");
  }
  wolfSSL_CTX_set_verify(ctx.get(), WOLFSSL_VERIFY_NONE, nullptr);
  wolfSSL_CTX_SetIORecv(ctx.get(), receive);
  wolfSSL_CTX_SetIOSend(ctx.get(), send);
  int groups[] = {WOLFSSL_ECC_X25519};
  if (wolfSSL_CTX_set_groups(ctx.get(), groups, 1) != SSL_SUCCESS) {
    fail("cannot set the groups");
  }
  if (server &&
      (wolfSSL_CTX_use_certificate_chain_file(ctx.get(), cert) != SSL_SUCCESS ||
       wolfSSL_CTX_use_PrivateKey_file(ctx.get(), key, WOLFSSL_FILETYPE_PEM) != SSL_SUCCESS)) {
    fail("cannot load the certificate");
  }
  return ctx;
}

long threadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1000000000L + ts.tv_nsec;
}

struct Tally {
  std::atomic<long> count{0};
  std::atomic<long> serverNs{0};
  std::atomic<long> loopNs{0};
  std::atomic<long> serverBytes{0};
};

void run(const char* cert, const char* key, Clock::time_point end, Tally& tally) {
  CtxPtr server = context(true, cert, key);
  CtxPtr client = context(false, cert, key);
  long count = 0;
  long serverNs = 0;
  long bytes = 0;
  const long loop0 = threadCpuNs();
  while (Clock::now() < end) {
    Queue up;    // client to server
    Queue down;  // server to client
    Ends serverEnds{&up, &down};
    Ends clientEnds{&down, &up};
    SslPtr s(wolfSSL_new(server.get()));
    SslPtr c(wolfSSL_new(client.get()));
    if (!s || !c || wolfSSL_UseKeyShare(c.get(), WOLFSSL_ECC_X25519) != SSL_SUCCESS) {
      fail("cannot create the TLS objects");
    }
    wolfSSL_SetIOReadCtx(s.get(), &serverEnds);
    wolfSSL_SetIOWriteCtx(s.get(), &serverEnds);
    wolfSSL_SetIOReadCtx(c.get(), &clientEnds);
    wolfSSL_SetIOWriteCtx(c.get(), &clientEnds);
    bool clientDone = false;
    bool serverDone = false;
    for (int round = 0; !(clientDone && serverDone); ++round) {
      if (round > 20) {
        fail("the handshake does not finish");
      }
      if (!clientDone) {
        const int r = wolfSSL_connect(c.get());
        clientDone = r == SSL_SUCCESS;
        if (!clientDone && wolfSSL_get_error(c.get(), r) != WOLFSSL_ERROR_WANT_READ) {
          fail("the client's handshake failed");
        }
      }
      if (!serverDone) {
        const long t0 = threadCpuNs();
        const int r = wolfSSL_accept(s.get());
        serverNs += threadCpuNs() - t0;
        serverDone = r == SSL_SUCCESS;
        if (!serverDone && wolfSSL_get_error(s.get(), r) != WOLFSSL_ERROR_WANT_READ) {
          fail("the server's handshake failed");
        }
      }
    }
    char byte = 0;
    (void)wolfSSL_read(c.get(), &byte, 1);  // takes in the ticket; then nothing more to read
    bytes += static_cast<long>(down.sent);
    ++count;
  }
  tally.loopNs += threadCpuNs() - loop0;
  tally.count += count;
  tally.serverNs += serverNs;
  tally.serverBytes += bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) {
    std::fprintf(stderr, "usage: handshakes_wolfssl CERT KEY [THREADS] [SECS]\n");
    return 2;
  }
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  sched_getaffinity(0, sizeof cpus, &cpus);
  const int threads = argc > 3 ? std::atoi(argv[3]) : CPU_COUNT(&cpus);
  const double secs = argc > 4 ? std::atof(argv[4]) : 2.0;
  if (threads < 1 || secs <= 0 || wolfSSL_Init() != SSL_SUCCESS) {
    fail("bad arguments");
  }
  Tally tally;
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
  std::vector<std::thread> running;
  for (int i = 0; i < threads; ++i) {
    running.emplace_back([&] { run(argv[1], argv[2], end, tally); });
  }
  for (auto& t : running) {
    t.join();
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const long n = std::max(1L, tally.count.load());
  std::printf("%.0f %.0f %.0f %ld %ld\n", static_cast<double>(tally.count) / elapsed,
              static_cast<double>(tally.serverNs) / 1000.0 / static_cast<double>(n),
              static_cast<double>(tally.loopNs) / 1000.0 / static_cast<double>(n),
              tally.serverBytes.load() / n, tally.count.load());
  wolfSSL_Cleanup();
  return 0;
}

// Full TLS 1.3 handshakes in memory, no network: what the library costs per handshake, and how it
// scales with threads when they share one library context or each has its own.
//
//   handshakes shared|ctx-per-thread|libctx-per-thread ec|rsa TICKETS [THREADS] [SECS]
//
// THREADS threads (default: one per CPU of the affinity mask) each repeat for SECS seconds
// (default 2): a server SSL and a client SSL joined by a BIO pair, a full handshake, the client
// reading what the server sent after it (the session tickets), both freed. TLS 1.3 with
// TLS_AES_128_GCM_SHA256 only, the client offering X25519 then P-256 (KAVRIK_BENCH_GROUPS
// replaces the list), a self-signed ECDSA P-256 or
// RSA-2048 certificate made at start, the client checking no certificate and never resuming.
//   shared              one server and one client SSL_CTX for all threads, on the default
//                       library context (what the daemon does)
//   ctx-per-thread      each thread has its own SSL_CTX pair and its own copy of the key and
//                       certificate, on the default library context
//   libctx-per-thread   each thread has its own OSSL_LIB_CTX, with its own SSL_CTX pair and
//                       copy of the key and certificate made in it (SSL_CTX_new_ex)
//   TICKETS             session tickets the server sends per full handshake: "default" (the
//                       library's, 2) or a number (SSL_CTX_set_num_tickets)
// The server context is set up as the daemon sets up a listener's (options, buffers released
// when idle, a session-id context, the server session cache at its default).
//
// Prints one line: handshakes per second over all threads, the server's CPU time per handshake
// in microseconds (thread CPU time inside the server's SSL calls), the CPU time of the whole
// loop per handshake (client and server), the bytes the server sent per handshake, and the count.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sched.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kSuite = "TLS_AES_128_GCM_SHA256";

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "handshakes: %s\n", what);
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using LibCtxPtr = std::unique_ptr<OSSL_LIB_CTX, Deleter<OSSL_LIB_CTX, OSSL_LIB_CTX_free>>;
using CtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Deleter<SSL, SSL_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;

// A key and a self-signed certificate for CN=localhost, as PEM text.
struct Identity {
  std::string key;
  std::string cert;
};

std::string pemOf(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return {data, static_cast<size_t>(n)};
}

Identity makeIdentity(bool rsa) {
  KeyPtr key(rsa ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048))
                 : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  X509Ptr cert(X509_new());
  if (!key || !cert) {
    fail("cannot make a key");
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2L * 86400) == nullptr ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1 ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    fail("cannot make a certificate");
  }
  BioPtr k(BIO_new(BIO_s_mem()));
  BioPtr c(BIO_new(BIO_s_mem()));
  if (!k || !c ||
      PEM_write_bio_PrivateKey(k.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_X509(c.get(), cert.get()) != 1) {
    fail("cannot encode the key");
  }
  return {pemOf(k.get()), pemOf(c.get())};
}

BioPtr readOnly(const std::string& s) {
  BioPtr b(BIO_new_mem_buf(s.data(), static_cast<int>(s.size())));
  if (!b) {
    fail("out of memory");
  }
  return b;
}

// A server and a client context in LIB (nullptr: the default library context).
struct Contexts {
  CtxPtr server;
  CtxPtr client;
};

Contexts makeContexts(OSSL_LIB_CTX* lib, const Identity& id, int tickets) {
  Contexts c{CtxPtr(SSL_CTX_new_ex(lib, nullptr, TLS_server_method())),
             CtxPtr(SSL_CTX_new_ex(lib, nullptr, TLS_client_method()))};
  if (!c.server || !c.client) {
    fail("cannot create the TLS contexts");
  }
  for (SSL_CTX* ctx : {c.server.get(), c.client.get()}) {
    SSL_CTX_set_options(
        ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_ciphersuites(ctx, kSuite) != 1) {
      fail("cannot set the protocol");
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  SSL_CTX_set_session_cache_mode(c.client.get(), SSL_SESS_CACHE_OFF);
  // The client offers X25519, then P-256, as browsers do: this machine's system configuration
  // puts P-384 first.
  const char* groups = std::getenv("KAVRIK_BENCH_GROUPS");
  if (SSL_CTX_set1_groups_list(c.client.get(), groups != nullptr ? groups : "X25519:P-256") != 1) {
    fail("cannot set the groups");
  }

  std::array<unsigned char, SSL_MAX_SID_CTX_LENGTH> sid{};
  if (RAND_bytes_ex(lib, sid.data(), sid.size(), 0) != 1 ||
      SSL_CTX_set_session_id_context(c.server.get(), sid.data(),
                                     static_cast<unsigned int>(sid.size())) != 1) {
    fail("cannot set the session context");
  }
  BioPtr kb = readOnly(id.key);
  BioPtr cb = readOnly(id.cert);
  KeyPtr key(PEM_read_bio_PrivateKey_ex(kb.get(), nullptr, nullptr, nullptr, lib, nullptr));
  X509* raw = X509_new_ex(lib, nullptr);
  X509Ptr cert(raw);
  if (!key || !cert || PEM_read_bio_X509(cb.get(), &raw, nullptr, nullptr) == nullptr ||
      SSL_CTX_use_certificate(c.server.get(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(c.server.get(), key.get()) != 1 ||
      SSL_CTX_check_private_key(c.server.get()) != 1) {
    fail("cannot load the certificate");
  }
  if (tickets >= 0 && SSL_CTX_set_num_tickets(c.server.get(), static_cast<size_t>(tickets)) != 1) {
    fail("cannot set the number of tickets");
  }
  return c;
}

long threadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1000000000L + ts.tv_nsec;
}

struct Tally {
  long handshakes = 0;
  long serverNs = 0;
  long loopNs = 0;
  unsigned long serverBytes = 0;
};

// One step of a handshake: true when done, false when it waits for the peer.
bool step(SSL* ssl) {
  const int r = SSL_do_handshake(ssl);
  if (r == 1) {
    return true;
  }
  if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ) {
    fail("handshake failed");
  }
  return false;
}

// One full handshake between a fresh server and a fresh client.
void handshake(const Contexts& c, Tally& t) {
  SslPtr server(SSL_new(c.server.get()));
  SslPtr client(SSL_new(c.client.get()));
  BIO* sb = nullptr;
  BIO* cb = nullptr;
  if (!server || !client || BIO_new_bio_pair(&sb, 0, &cb, 0) != 1) {
    fail("cannot create a connection");
  }
  SSL_set_bio(server.get(), sb, sb);  // each SSL now owns its end
  SSL_set_bio(client.get(), cb, cb);
  SSL_set_accept_state(server.get());
  SSL_set_connect_state(client.get());
  if (SSL_set_tlsext_host_name(client.get(), "localhost") != 1) {
    fail("cannot set the server name");
  }
  bool serverDone = false;
  bool clientDone = false;
  for (int turns = 0; !serverDone || !clientDone; ++turns) {
    if (turns > 8) {
      fail("handshake does not finish");
    }
    if (!clientDone) {
      clientDone = step(client.get());
    }
    if (!serverDone) {
      const long before = threadCpuNs();
      serverDone = step(server.get());
      t.serverNs += threadCpuNs() - before;
    }
  }
  // What the server sent after its last handshake message: the client takes it in, as a
  // client reading its first application data would.
  std::array<unsigned char, 1> byte{};
  size_t got = 0;
  if (SSL_read_ex(client.get(), byte.data(), byte.size(), &got) == 1 ||
      SSL_get_error(client.get(), 0) != SSL_ERROR_WANT_READ) {
    fail("unexpected data after the handshake");
  }
  ERR_clear_error();
  t.serverBytes += BIO_number_written(sb);
  ++t.handshakes;
}

int cpusOfMask() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) {
    return 1;
  }
  return CPU_COUNT(&set);
}

int usage() {
  std::fprintf(stderr,
               "usage: handshakes shared|ctx-per-thread|libctx-per-thread ec|rsa default|TICKETS "
               "[THREADS] [SECS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 6) {
    return usage();
  }
  const std::string mode = argv[1];
  const std::string keyType = argv[2];
  const std::string ticketArg = argv[3];
  if ((mode != "shared" && mode != "ctx-per-thread" && mode != "libctx-per-thread") ||
      (keyType != "ec" && keyType != "rsa")) {
    return usage();
  }
  const int tickets = ticketArg == "default" ? -1 : std::atoi(ticketArg.c_str());
  const int threads = argc > 4 ? std::atoi(argv[4]) : cpusOfMask();
  const double secs = argc > 5 ? std::atof(argv[5]) : 2.0;
  if (threads < 1 || secs <= 0 || tickets < -1) {
    return usage();
  }

  const Identity id = makeIdentity(keyType == "rsa");
  const bool perThread = mode != "shared";
  const bool ownLibrary = mode == "libctx-per-thread";
  Contexts shared;
  if (!perThread) {
    shared = makeContexts(nullptr, id, tickets);
  }

  std::vector<Tally> tallies(static_cast<size_t>(threads));
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  Clock::time_point end;
  std::vector<std::thread> pool;
  pool.reserve(static_cast<size_t>(threads));
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&, i] {
      LibCtxPtr lib;
      Contexts own;
      if (ownLibrary) {
        lib.reset(OSSL_LIB_CTX_new());
        if (!lib) {
          fail("cannot create a library context");
        }
      }
      if (perThread) {
        own = makeContexts(lib.get(), id, tickets);
      }
      const Contexts& c = perThread ? own : shared;
      Tally warm;
      handshake(c, warm);  // the first one fetches and caches what the rest use
      ++ready;
      while (!go.load(std::memory_order_acquire)) {
        std::this_thread::yield();
      }
      Tally& t = tallies[static_cast<size_t>(i)];
      const long before = threadCpuNs();
      while (Clock::now() < end) {
        handshake(c, t);
      }
      t.loopNs = threadCpuNs() - before;
      // The contexts go before their library context.
      own = Contexts{};
    });
  }
  while (ready.load() < threads) {
    std::this_thread::yield();
  }
  const auto start = Clock::now();
  end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
  go.store(true, std::memory_order_release);
  for (auto& t : pool) {
    t.join();
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  Tally sum;
  for (const Tally& t : tallies) {
    sum.handshakes += t.handshakes;
    sum.serverNs += t.serverNs;
    sum.loopNs += t.loopNs;
    sum.serverBytes += t.serverBytes;
  }
  if (sum.handshakes == 0) {
    fail("no handshake finished");
  }
  const auto n = static_cast<double>(sum.handshakes);
  std::printf("%.0f %.1f %.1f %.0f %ld\n", n / elapsed, static_cast<double>(sum.serverNs) / n / 1e3,
              static_cast<double>(sum.loopNs) / n / 1e3, static_cast<double>(sum.serverBytes) / n,
              sum.handshakes);
  return 0;
}

// A minimal TLS terminator for the relay benchmarks (bench/compare.sh): what OpenSSL and the
// kernel allow, with nothing of a product around it. Loopback only; no configuration, no
// logging, no limits, no time-outs.
//
//   terminator THREADS PORT,BACKEND-PORT,CERT,KEY...
//     for each listener: listens on 127.0.0.1:PORT (TLS 1.3, TLS_AES_128_GCM_SHA256 only,
//     session tickets at the library's default, CERT and KEY in PEM) and relays every
//     connection's plaintext to 127.0.0.1:BACKEND-PORT. THREADS threads, each with its own
//     epoll (edge-triggered), its own listening sockets (SO_REUSEPORT), its own library context
//     and SSL_CTX per listener; read-ahead and a 64 KiB buffer each way.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

// Runs one worker per thread, each with its own epoll set, listeners and connection table, so the
// workers need no locks. An event leads through its handle either to a listener, whose waiting
// clients are accepted and dialled through to the backend, or to a connection, which is pumped.
// The pump moves bytes both ways between the TLS socket and the plain one until nothing can
// progress, as edge-triggered events require. A connection that ends during a batch of events is
// only marked, and freed after the batch.
constexpr size_t kBuf = 64 << 10;

sockaddr_in loopback(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// Prints errno as well as OpenSSL's error queue, since callers fail from either source.
[[noreturn]] void die(const char* what) {
  std::perror(what);
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

struct Conn;
struct Listener;
// What an epoll event points at: a listening socket (conn null) or one side of a connection.
struct Handle {
  Conn* conn = nullptr;
  int fd = -1;
  Listener* listener = nullptr;
};

struct Entry {
  int port = 0;
  int backend = 0;
  std::string cert, key;
};

struct Listener {
  Handle handle;
  SSL_CTX* ctx = nullptr;
  sockaddr_in backend{};
};

// Bytes from off up to len still wait for delivery: a read of 1000 followed by a send of 600
// leaves off 600 and len 1000. The pump refills it only when empty, so nothing is ever shifted.
struct Buffer {
  std::array<char, kBuf> data{};
  size_t off = 0;
  size_t len = 0;
  bool empty() const { return off == len; }
};

// Must stay at one address while its sockets are open, because epoll holds pointers to the two
// handles inside it.
struct Conn {
  Handle client;
  Handle backend;
  SSL* ssl = nullptr;
  bool handshaken = false;
  bool dialled = false;  // the backend's connect has completed
  bool clientEnd = false;
  bool backendEnd = false;
  bool dead = false;
  Buffer up;    // client -> backend
  Buffer down;  // backend -> client
  // SSL_set_fd attaches the socket without passing ownership, so SSL_free leaves the client
  // descriptor open and it is closed here.
  ~Conn() {
    SSL_free(ssl);
    ::close(client.fd);
    ::close(backend.fd);
  }
};

class Worker {
 public:
  explicit Worker(const std::vector<Entry>& entries) {
    lib_ = OSSL_LIB_CTX_new();
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    for (const Entry& entry : entries) {
      SSL_CTX* ctx = SSL_CTX_new_ex(lib_, nullptr, TLS_server_method());
      // The key is loaded after the certificate, so OpenSSL can refuse one that does not match it.
      if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
          SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256") != 1 ||
          SSL_CTX_use_certificate_chain_file(ctx, entry.cert.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(ctx, entry.key.c_str(), SSL_FILETYPE_PEM) != 1) {
        die("TLS context");
      }
      SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                SSL_MODE_RELEASE_BUFFERS);
      // One socket read may now bring in several records. Those left inside OpenSSL raise no epoll
      // event, a further reason for the pump to read until SSL_ERROR_WANT_READ.
      SSL_CTX_set_read_ahead(ctx, 1);
      SSL_CTX_set_default_read_buffer_len(ctx, kBuf);
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      const int one = 1;
      sockaddr_in sa = loopback(entry.port);
      // SO_REUSEPORT must be set before bind; it lets every worker bind the same port, and the
      // kernel spreads new connections among them. Accepted sockets inherit TCP_NODELAY from the
      // listener on Linux.
      if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
          ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0 ||
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 ||
          ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4096) != 0) {
        die("listen");
      }
      auto l = std::make_unique<Listener>();
      l->handle = {nullptr, fd, l.get()};
      l->ctx = ctx;
      l->backend = loopback(entry.backend);
      watch(&l->handle, EPOLLIN);
      listeners_.push_back(std::move(l));
    }
  }

  [[noreturn]] void run() {
    std::array<epoll_event, 256> events{};
    std::vector<Conn*> dead;
    for (;;) {
      const int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), -1);
      for (int i = 0; i < n; ++i) {
        auto* h = static_cast<Handle*>(events[static_cast<size_t>(i)].data.ptr);
        if (h->conn == nullptr) {
          acceptAll(*h->listener);
          continue;
        }
        Conn* c = h->conn;
        // A batch can hold an event for each socket of a connection; the second must neither pump
        // it nor queue it for freeing twice.
        if (c->dead) {
          continue;
        }
        // The connect was started without blocking, so the first event on this socket means that
        // it has ended, and SO_ERROR says how: 0 for success, otherwise an error such as
        // ECONNREFUSED.
        if (h == &c->backend && !c->dialled) {
          int err = 0;
          socklen_t len = sizeof err;
          ::getsockopt(c->backend.fd, SOL_SOCKET, SO_ERROR, &err, &len);
          if (err != 0) {
            c->dead = true;
            dead.push_back(c);
            continue;
          }
          c->dialled = true;
        }
        if (!pump(c)) {
          c->dead = true;
          dead.push_back(c);
        }
      }
      // Freed only now, because a later event of the same batch could still point into the
      // connection.
      for (Conn* c : dead) {
        conns_.erase(c);  // closing the descriptors takes them out of the epoll set
      }
      dead.clear();
    }
  }

 private:
  void watch(Handle* h, uint32_t what) {
    epoll_event ev{};
    ev.events = what | EPOLLET;
    ev.data.ptr = h;
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, h->fd, &ev) != 0) {
      die("epoll_ctl");
    }
  }

  void acceptAll(const Listener& l) {
    for (;;) {
      const int fd = ::accept4(l.handle.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        return;  // EAGAIN: drained (or a transient error: the next wake-up retries)
      }
      const int bfd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      const int one = 1;
      ::setsockopt(bfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (bfd < 0 ||
          (::connect(bfd, reinterpret_cast<const sockaddr*>(&l.backend), sizeof l.backend) != 0 &&
           errno != EINPROGRESS)) {
        ::close(fd);
        ::close(bfd);
        continue;
      }
      auto owned = std::make_unique<Conn>();
      Conn* c = owned.get();
      c->client = {c, fd};
      c->backend = {c, bfd};
      c->ssl = SSL_new(l.ctx);
      SSL_set_fd(c->ssl, fd);
      SSL_set_accept_state(c->ssl);
      // Both directions are registered once and never changed. A writability edge resumes a pump
      // that stopped on a full socket, and on the backend it also reports the end of the connect.
      watch(&c->client, EPOLLIN | EPOLLOUT | EPOLLRDHUP);
      watch(&c->backend, EPOLLIN | EPOLLOUT | EPOLLRDHUP);
      // When this fails, owned frees the connection at the end of the pass. No event of the
      // current batch can refer to it, since that batch was fetched before its sockets were
      // registered.
      if (pump(c)) {  // the ClientHello is usually there already
        conns_.emplace(c, std::move(owned));
      }
    }
  }

  // Moves what can be moved; false when the connection is over.
  static bool pump(Conn* c) {
    if (!c->handshaken) {
      const int r = SSL_do_handshake(c->ssl);
      if (r != 1) {
        const int e = SSL_get_error(c->ssl, r);
        // SSL_get_error also looks at the thread's error queue, so a leftover entry could make
        // another connection's next call look failed.
        ERR_clear_error();
        return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
      }
      c->handshaken = true;
    }
    // Goes round until a whole pass moves nothing: emptying a buffer in one step makes room for a
    // read in the next, and data left unread would bring no new edge.
    for (bool moved = true; moved;) {
      moved = false;
      if (c->up.empty() && !c->clientEnd) {
        size_t got = 0;
        if (SSL_read_ex(c->ssl, c->up.data.data(), kBuf, &got) == 1) {
          c->up.off = 0;
          c->up.len = got;
          moved = true;
        } else if (const int e = SSL_get_error(c->ssl, 0); e != SSL_ERROR_WANT_READ) {
          c->clientEnd = true;
        }
        ERR_clear_error();
      }
      // The client's first bytes may arrive before the backend is connected; they wait in the
      // buffer until the event that sets dialled pumps again.
      if (!c->up.empty() && c->dialled) {
        const ssize_t w = ::send(c->backend.fd, c->up.data.data() + c->up.off,
                                 c->up.len - c->up.off, MSG_NOSIGNAL);
        if (w > 0) {
          c->up.off += static_cast<size_t>(w);
          moved = true;
        } else if (w < 0 && errno != EAGAIN) {
          return false;
        }
      }
      if (c->down.empty() && !c->backendEnd && c->dialled) {
        const ssize_t r = ::recv(c->backend.fd, c->down.data.data(), kBuf, 0);
        if (r > 0) {
          c->down.off = 0;
          c->down.len = static_cast<size_t>(r);
          moved = true;
        } else if (r == 0 || errno != EAGAIN) {
          c->backendEnd = true;
        }
      }
      if (!c->down.empty()) {
        size_t put = 0;
        // After SSL_ERROR_WANT_WRITE the retry passes the same bytes and length, as OpenSSL
        // expects, because off has not moved and the buffer is not refilled before it is empty.
        if (SSL_write_ex(c->ssl, c->down.data.data() + c->down.off, c->down.len - c->down.off,
                         &put) == 1) {
          c->down.off += put;
          moved = true;
        } else if (SSL_get_error(c->ssl, 0) != SSL_ERROR_WANT_WRITE) {
          return false;
        }
        ERR_clear_error();
      }
    }
    // Either end finished and what it sent delivered: the connection is over.
    return !((c->clientEnd && c->up.empty()) || (c->backendEnd && c->down.empty()));
  }

  OSSL_LIB_CTX* lib_ = nullptr;
  int ep_ = -1;
  std::vector<std::unique_ptr<Listener>> listeners_;
  // Keyed by the raw pointer, so the loop can free a connection knowing only its address.
  std::unordered_map<Conn*, std::unique_ptr<Conn>> conns_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<Entry> entries;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t a = arg.find(',');
    const size_t b = arg.find(',', a + 1);
    const size_t c = arg.find(',', b + 1);
    if (c == std::string::npos) {
      entries.clear();
      break;
    }
    // For "8443,9000,c.pem,k.pem" the commas are at 4, 9 and 15, so the certificate is the 5
    // characters from 10. atoi stops at the comma after each port.
    entries.push_back({std::atoi(arg.c_str()), std::atoi(arg.c_str() + a + 1),
                       arg.substr(b + 1, c - b - 1), arg.substr(c + 1)});
  }
  if (argc < 3 || entries.empty()) {
    std::fprintf(stderr, "usage: terminator THREADS PORT,BACKEND-PORT,CERT,KEY...\n");
    return 2;
  }
  // OpenSSL writes to the client socket without MSG_NOSIGNAL, so a vanished client would otherwise
  // end the process.
  std::signal(SIGPIPE, SIG_IGN);
  const int threads = std::max(1, std::atoi(argv[1]));
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < threads; ++i) {  // every listener bound before the first accept
    workers.push_back(std::make_unique<Worker>(entries));
  }
  std::vector<std::thread> running;
  // The vector no longer grows, so the references captured by the threads stay valid. As run never
  // returns, the joins below wait for the life of the process.
  for (auto& w : workers) {
    running.emplace_back([&w] { w->run(); });
  }
  for (auto& t : running) {
    t.join();
  }
}

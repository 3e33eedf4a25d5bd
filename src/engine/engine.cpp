#include "engine/engine.h"

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "console/sgr.h"
#include "console/status.h"
#include "engine/net.h"
#include "engine/relay.h"
#include "engine/seams.h"
#include "engine/stream.h"

// g++ 12 misreads the sized operator delete of Asio's coroutine frames as a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace kavrik::engine {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// After a failed accept (descriptors exhausted, say) the next try waits, so that a lasting
// condition neither spins a CPU nor floods standard error.
constexpr std::chrono::milliseconds kFirstAcceptPause = 5ms;
constexpr std::chrono::milliseconds kLastAcceptPause = 1s;

// Descriptors an event loop holds whatever it serves: its reactor (epoll, its wake-up
// descriptor, its timer descriptor) and the splice pipes its thread may keep idle.
constexpr size_t kLoopDescriptors = 3 + 2 * kPipeCacheDepth;

// How often the memory keeper looks whether the process has gone quiet.
constexpr auto kQuietCheck = 1s;

// The soft descriptor limit is raised to the hard one: connections, not the default soft
// limit of a login shell, should decide how many descriptors the process uses. Returns the
// soft limit in force afterwards.
rlim_t raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return 1024;
  }
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit want = lim;
    want.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) {
      lim = want;
    }
  }
  return lim.rlim_cur;
}

// The number of event loops: one per CPU, but the loops' own descriptors (kLoopDescriptors
// each) never take more than a quarter of the descriptor limit, so at least three quarters
// stay for listeners and connections; always at least one loop. With a limit of 1,024 that
// allows 23 loops, with 64 a single one.
size_t loopCount(size_t cpus, rlim_t limit) {
  const rlim_t room = limit / 4 / kLoopDescriptors;
  return std::max<size_t>(1, std::min<rlim_t>(cpus, room));
}
// How long a stop signal waits for status lines still queued: a stalled standard error must
// not keep the process from ending.
constexpr std::chrono::milliseconds kStopFlush = 1s;

class Engine {
 public:
  Engine(Options opts, console::Reporter& out, size_t threads) : opts_(std::move(opts)), out_(out) {
    for (size_t i = 0; i < threads; ++i) {
      contexts_.push_back(std::make_unique<asio::io_context>(1));
    }
  }

  // Never stopped: the process ends with _exit while they run.
  void start() {
    for (auto& ctx : contexts_) {
      // A context sets up its reactor (three descriptors) when it first needs one; doing it
      // now means a connection never fails later for want of them.
      asio::steady_timer warmUp(*ctx);
      guards_.emplace_back(ctx->get_executor());
      threads_.emplace_back([c = ctx.get()] { c->run(); });
    }
    threads_.emplace_back([this] { keepMemory(); });
  }

  // Every loop gives back its idle buffers and pipes, each on its own thread.
  void releaseCaches() {
    for (auto& ctx : contexts_) {
      asio::post(*ctx, [this] {
        ReleaseThreadCaches();
        released_.fetch_add(1, std::memory_order_release);
      });
    }
  }

  // A connection accepted or ended: the process is not quiet.
  void stir() { churn_.fetch_add(1, std::memory_order_relaxed); }

  asio::io_context& nextContext() {
    return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
  }

  const Options& opts() const { return opts_; }
  console::Reporter& out() { return out_; }
  std::atomic<int64_t>& activeTunnels() { return active_; }

  // Each tunnel task once it has tried to open its listener, and the supervisor once it has
  // started them all, say so here; the last of them tells that the start is over.
  void expectStarts(size_t tunnels) { unsettled_.store(static_cast<int64_t>(tunnels) + 1); }
  void settled() {
    if (unsettled_.fetch_sub(1) == 1 && opts_.started) {
      out_.after(opts_.started);
    }
  }

 private:
  // Runs on a thread of its own, off the event loops. After load, freed memory stays with
  // the allocator's per-thread arenas at its high-water mark; once a whole check period
  // passed with no connection accepted or ended after some were, the loops drop their
  // caches and the allocator returns its free pages to the system (malloc_trim walks every
  // arena, which is why it never runs on a loop and never while connections come and go).
  [[noreturn]] void keepMemory() {
    uint64_t last = churn_.load(std::memory_order_relaxed);
    bool dirty = false;
    for (;;) {
      std::this_thread::sleep_for(kQuietCheck);
      const uint64_t now = churn_.load(std::memory_order_relaxed);
      if (now != last) {
        last = now;
        dirty = true;
        continue;
      }
      if (!dirty) {
        continue;
      }
      dirty = false;
      const uint64_t want = released_.load(std::memory_order_acquire) + contexts_.size();
      releaseCaches();
      for (int i = 0; i < 100 && released_.load(std::memory_order_acquire) < want; ++i) {
        std::this_thread::sleep_for(10ms);
      }
      ::malloc_trim(0);
    }
  }

  Options opts_;
  console::Reporter& out_;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> next_{0};
  std::atomic<int64_t> active_{0};
  std::atomic<uint64_t> churn_{0};
  std::atomic<uint64_t> released_{0};
  std::atomic<int64_t> unsettled_{0};
};

size_t cpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (int n = CPU_COUNT(&set); n > 0) {
      return static_cast<size_t>(n);
    }
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

struct Listener {
  tcp::acceptor acceptor;
  StreamFactory wrap;
};

// A failure to open this one listener; an invalid TLS setting ends the run here.
asio::awaitable<Result<Listener>> openListener(const config::Tunnel& tunnel,
                                               const std::string& address, console::Reporter& out) {
  StreamFactory wrap = makePlainStream;
  if (tunnel.Listen.Certs && !tunnel.Listen.Certs->empty()) {
    auto tls = openTlsListener(tunnel, out);
    if (!tls) {
      out.end(tls.error());
    }
    if (!*tls) {
      co_return tls->error();
    }
    wrap = std::move(**tls);
  }
  auto acceptor = co_await listenTcp(address);
  if (!acceptor) {
    co_return acceptor.error();
  }
  co_return Listener{std::move(*acceptor), std::move(wrap)};
}

// Plain TCP to the backend.
class PlainDialer final : public BackendDialer {
 public:
  asio::awaitable<Result<std::unique_ptr<Stream>>> dial(const std::string& address,
                                                        DialDeadline deadline) const override {
    auto socket = co_await dialTcp(address, deadline);
    if (!socket) {
      co_return socket.error();
    }
    co_return makePlainStream(std::move(*socket));
  }
};

// What every connection of a tunnel needs, built once before its listener opens and shared,
// read-only, by all of them, so nothing of it is copied per connection.
struct Route {
  std::string name;     // the tunnel's name in messages
  std::string address;  // the backend's endpoint text
  int32_t timeout = 0;
  console::Sink* out = nullptr;  // the engine's reporter
  std::shared_ptr<const BackendDialer> dialer;
  bool tlsClients = false;       // the listener speaks TLS
  bool handshakeFirst = false;   // clients authenticate before the backend is dialled
  int32_t handshakeTimeout = 0;  // `listen.handshake-timeout`
  Engine* engine = nullptr;
};

// The client's TLS handshake, within its deadline from now. The relay starts only after it,
// so a client that stays silent holds no relay buffer, only this wait on its socket. A
// failure, the deadline included, ends the connection without a status line.
asio::awaitable<bool> clientHandshake(Stream& client, const Route& route) {
  const std::error_code ec =
      co_await runWithin(handshakeDeadline(route.handshakeTimeout), client.handshake());
  co_return !ec;
}

asio::awaitable<void> handleConn(std::unique_ptr<Stream> client,
                                 std::shared_ptr<const Route> route) {
  if (route->handshakeFirst && !co_await clientHandshake(*client, *route)) {
    client->close();
    co_return;
  }
  auto backend =
      co_await route->dialer->dial(route->address, DialDeadline::FromSeconds(route->timeout));
  if (!backend) {
    route->out->warn("Failed to dial to backend server: %s.", {route->name}, backend.error());
    client->close();
    co_return;
  }
  if (route->tlsClients && !route->handshakeFirst && !co_await clientHandshake(*client, *route)) {
    (*backend)->close();
    client->close();
    co_return;
  }
  // Started, not awaited: this frame, with everything the dial needed, is gone while the
  // relay idles.
  pipeAndClose(std::move(client), std::move(*backend),
               [engine = route->engine] { engine->stir(); });
}

std::string acceptFailure(tcp::acceptor& acceptor, const std::error_code& ec) {
  std::error_code ignored;
  const auto local = acceptor.local_endpoint(ignored);
  return "accept tcp " + EndpointText(local.address().to_string(), local.port()) + ": " +
         ec.message();
}

asio::awaitable<void> initTunnel(Engine& engine, config::Tunnel tunnel) {
  console::Reporter& out = engine.out();
  const std::string address = EndpointText(tunnel.Listen.Addr, tunnel.Listen.Port);
  auto route = std::make_shared<Route>();
  route->name = tunnel.Name();
  route->address = EndpointText(tunnel.Connect.Addr, tunnel.Connect.Port);
  route->timeout = tunnel.Connect.Timeout;
  route->out = &out;
  route->tlsClients = tunnel.Listen.Certs && !tunnel.Listen.Certs->empty();
  route->handshakeFirst = route->tlsClients && authenticatesClients(tunnel.Listen);
  route->handshakeTimeout = tunnel.Listen.HandshakeTimeout;
  route->engine = &engine;
  if (tunnel.Connect.ConnectTLS) {
    auto dialer = openTlsBackend(tunnel, out);
    if (!dialer) {
      out.end(dialer.error());
    }
    route->dialer = std::move(*dialer);
  } else {
    route->dialer = std::make_shared<const PlainDialer>();
  }
  auto listener = co_await openListener(tunnel, address, out);
  if (!listener) {
    out.warn("Failed to start tunnel: %s.", {tunnel.Name()}, listener.error());
    if (engine.activeTunnels().fetch_sub(1) == 1) {
      out.end(console::StatusLine::fatal(4, "No tunnels were activated."));
    }
    engine.settled();
    co_return;
  }
  engine.settled();
  const std::shared_ptr<const Route> shared = std::move(route);
  const std::string& name = shared->name;
  tcp::acceptor& acceptor = listener->acceptor;
  asio::steady_timer pause(acceptor.get_executor());
  auto wait = kFirstAcceptPause;
  for (;;) {
    std::error_code ec;
    tcp::socket socket(acceptor.get_executor());
    try {
      std::tie(ec, socket) = co_await acceptor.async_accept(
          asio::any_io_executor(engine.nextContext().get_executor()), kAsTuple);
    } catch (const std::system_error& e) {
      ec = e.code();
    } catch (const std::exception&) {
      ec = asio::error::no_memory;
    }
    if (ec) {
      if (OutOfDescriptors(ec)) {
        engine.releaseCaches();
      }
      out.warn("Failed to build connect from client: %s.", {name},
               Error(acceptFailure(acceptor, ec)));
      pause.expires_after(wait);
      co_await pause.async_wait(kAsTuple);
      wait = std::min(wait * 2, kLastAcceptPause);
      continue;
    }
    wait = kFirstAcceptPause;
    engine.stir();
    tuneSocket(socket);  // best effort: the relay works without it
    try {
      auto client = listener->wrap(std::move(socket));
      auto ex = client->executor();
      asio::co_spawn(ex, handleConn(std::move(client), shared), asio::detached);
    } catch (const std::exception&) {
      // Out of memory: this connection is dropped (its socket closes), the listener goes on.
    }
  }
}

}  // namespace

std::string EndpointText(const std::string& host, int32_t port) {
  if (host.find(':') != std::string::npos) {
    return "[" + host + "]:" + std::to_string(port);
  }
  return host + ":" + std::to_string(port);
}

void runDaemon(const config::Config& cfg, const Options& opts, console::Reporter& out) {
  // A write to a vanished peer must fail that relay only; splice(2) has no MSG_NOSIGNAL.
  ::signal(SIGPIPE, SIG_IGN);
  if (opts.showPid) {
    const std::string pid = std::to_string(::getpid());
    console::Out(out.colour() == console::Colour::Off
                     ? "\nKavrik PID: " + pid + "\n"
                     : "\n" + console::sgr::paint(console::sgr::kPidLabel, "Kavrik PID: ") +
                           console::sgr::paint(console::sgr::kPidValue, pid) + "\n");
  }

  // Blocked before any thread exists, so every thread inherits the mask and the signals
  // stay pending for sigwait below.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGQUIT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  // From here on no event loop ever waits for standard error.
  out.writeInBackground();

  const std::vector<config::Tunnel> none;
  const auto& tunnels = cfg.Tunnels ? *cfg.Tunnels : none;
  const rlim_t limit = raiseDescriptorLimit();
  Engine engine(opts, out, loopCount(cpuCount(), limit));
  engine.activeTunnels().store(static_cast<int64_t>(tunnels.size()));
  engine.expectStarts(tunnels.size());
  engine.start();
  for (const auto& tunnel : tunnels) {
    asio::co_spawn(engine.nextContext(), initTunnel(engine, tunnel), asio::detached);
  }
  console::OutputError(out, false, 0, "Start successfully.");
  engine.settled();

  int sig = 0;
  while (sigwait(&stops, &sig) != 0) {
  }
  // Nothing is closed or waited for: the system releases every listener and connection.
  out.flush(kStopFlush);
  console::Exit(0);
}

}  // namespace kavrik::engine

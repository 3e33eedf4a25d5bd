#include "engine/engine.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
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
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "config/credentials.h"
#include "console/sgr.h"
#include "console/status.h"
#include "engine/net.h"
#include "engine/relay.h"
#include "engine/reload.h"
#include "engine/seams.h"
#include "engine/stream.h"
#include "ops/conn_log.h"
#include "ops/metrics.h"
#include "ops/metrics_http.h"
#include "ops/pid_file.h"
#include "ops/proxy_header.h"
#include "util/unique_fd.h"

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

// The number of event loops: one per CPU, but the loops' own descriptors never take more than
// a quarter of the descriptor limit, so at least three quarters stay for connections; always
// at least one loop. Each loop holds kLoopDescriptors and a copy of every tunnel's listening
// socket. With a limit of 1,024 and one tunnel that allows 21 loops, with 64 a single one.
size_t loopCount(size_t cpus, rlim_t limit, size_t tunnels) {
  const rlim_t room = limit / 4 / (kLoopDescriptors + tunnels);
  return std::max<size_t>(1, std::min<rlim_t>(cpus, room));
}
// How long a stop signal waits for status lines still queued: a stalled standard error must
// not keep the process from ending.
constexpr std::chrono::milliseconds kStopFlush = 1s;

// A place in the list of live connections. The list's lock guards both links.
struct LiveLink {
  LiveLink* prev = nullptr;
  LiveLink* next = nullptr;  // null while not in the list
};

// The connections accepted and not yet gone, across every event loop: one lock to join, one
// to leave, nothing allocated.
class LiveList {
 public:
  LiveList() { head_.prev = head_.next = &head_; }
  LiveList(const LiveList&) = delete;
  LiveList& operator=(const LiveList&) = delete;

  void add(LiveLink& l) {
    std::lock_guard lock(mu_);
    l.prev = &head_;
    l.next = head_.next;
    head_.next->prev = &l;
    head_.next = &l;
  }
  void remove(LiveLink& l) {
    std::lock_guard lock(mu_);
    if (l.next == nullptr) {
      return;
    }
    l.prev->next = l.next;
    l.next->prev = l.prev;
    l.prev = l.next = nullptr;
  }
  // fn runs under the lock: an entry cannot leave while it looks at it.
  template <class Fn>
  void forEach(Fn&& fn) {
    std::lock_guard lock(mu_);
    for (LiveLink* l = head_.next; l != &head_; l = l->next) {
      fn(*l);
    }
  }

 private:
  std::mutex mu_;
  LiveLink head_;
};

// The index of the event loop this thread runs.
thread_local size_t tLoop = 0;

class Engine {
 public:
  // With several loops each has an OpenSSL library context of its own, which its TLS
  // connections use: OpenSSL's shared state behind one context (its providers' and
  // algorithms' locks) stops handshakes scaling past a few threads. With one loop TLS uses the
  // default context. A failure to make one leaves the loops on the default context.
  Engine(Options opts, console::Reporter& out, size_t threads) : opts_(std::move(opts)), out_(out) {
    for (size_t i = 0; i < threads; ++i) {
      contexts_.push_back(std::make_unique<asio::io_context>(1));
    }
    for (size_t i = 0; i < threads && threads > 1; ++i) {
      pki::LibCtxPtr lib(OSSL_LIB_CTX_new());
      if (!lib) {
        ownLibs_.clear();
        break;
      }
      ownLibs_.push_back(std::move(lib));
    }
    for (const auto& lib : ownLibs_) {
      libs_.push_back(lib.get());
    }
    if (libs_.empty()) {
      libs_.push_back(nullptr);
    }
  }

  // Never stopped: the process ends with _exit while they run.
  void start() {
    for (size_t i = 0; i < contexts_.size(); ++i) {
      asio::io_context* c = contexts_[i].get();
      // A context sets up its reactor (three descriptors) when it first needs one; doing it
      // now means a connection never fails later for want of them.
      asio::steady_timer warmUp(*c);
      guards_.emplace_back(c->get_executor());
      threads_.emplace_back([c, i] {
        tLoop = i;
        c->run();
      });
    }
    threads_.emplace_back([this] { keepMemory(); });
  }

  // Every loop gives back its idle buffers and pipes, each on its own thread.
  void releaseCaches() {
    for (auto& ctx : contexts_) {
      asio::post(*ctx, [this] {
        releaseThreadCaches();
        released_.fetch_add(1, std::memory_order_release);
      });
    }
  }

  // A connection accepted or ended: the process is not quiet.
  void stir() { churn_.fetch_add(1, std::memory_order_relaxed); }

  asio::io_context& nextContext() {
    return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
  }
  size_t loops() const { return contexts_.size(); }
  // The library context of each loop, by index; a single null one with one loop.
  const std::vector<OSSL_LIB_CTX*>& libraries() const { return libs_; }
  asio::io_context& loop(size_t i) { return *contexts_[i]; }

  const Options& opts() const { return opts_; }
  console::Reporter& out() { return out_; }
  std::atomic<int64_t>& activeTunnels() { return active_; }
  ops::Metrics& metrics() { return metrics_; }

  // Listening sockets, closed at once when a drain begins. Each is closed on its own thread.
  // False once a drain has begun: the listener is then not to accept at all.
  bool addListener(tcp::acceptor& acceptor) {
    std::lock_guard lock(listenersMu_);
    if (draining_) {
      return false;
    }
    listeners_.push_back(&acceptor);
    return true;
  }
  void closeListeners() {
    std::lock_guard lock(listenersMu_);
    draining_ = true;
    for (tcp::acceptor* a : listeners_) {
      asio::post(a->get_executor(), [a] {
        std::error_code ignored;
        a->close(ignored);
      });
    }
  }
  int64_t activeConnections() {
    int64_t n = 0;
    for (size_t i = 0; i < metrics_.size(); ++i) {
      n += metrics_.at(i).active.value();
    }
    return n;
  }
  ops::LogSink& log() { return log_; }
  LiveList& live() { return live_; }
  Reloader& reloader() { return reloader_; }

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

  // First, so that they outlast every TLS context made in them.
  std::vector<pki::LibCtxPtr> ownLibs_;
  std::vector<OSSL_LIB_CTX*> libs_;
  Options opts_;
  console::Reporter& out_;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> next_{0};
  std::atomic<int64_t> active_{0};
  ops::Metrics metrics_;  // one entry per tunnel, made before the first tunnel task
  ops::LogSink log_;      // the connection log, open only when configured
  LiveList live_;         // the logged connections not yet gone
  Reloader reloader_;     // the TLS tunnels, for SIGHUP
  std::mutex listenersMu_;
  std::vector<tcp::acceptor*> listeners_;
  bool draining_ = false;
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
                                               const std::string& address, console::Reporter& out,
                                               TlsSwap& swap) {
  StreamFactory wrap = makePlainStream;
  if (tunnel.Listen.Certs && !tunnel.Listen.Certs->empty()) {
    auto tls = openTlsListener(tunnel, out, swap);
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
                                                        DialDeadline deadline,
                                                        const std::string& preface) const override {
    auto socket = co_await dialTcp(address, deadline);
    if (!socket) {
      co_return socket.error();
    }
    if (Status err = co_await writePreface(*socket, address, preface, deadline)) {
      co_return std::move(*err);
    }
    co_return makePlainStream(std::move(*socket));
  }
};

// What a tunnel's accept loops, one on every event loop, share: the connection limit and the
// back-off after failed accepts.
//
// The limit counts connections and the places that loops have taken for the connection they
// are waiting to accept, across every loop, so the tunnel never holds more than its limit
// however many loops accept at once. A loop that finds no place waits on its own timer; a
// place given back at the limit wakes every waiting loop (each on its own thread), and each
// tries again.
//
// After a failed accept every loop pauses; only the first failure of each step of the
// back-off is reported, so a lasting condition gives one warning per step, not one per loop.
class Admission {
 public:
  using Clock = std::chrono::steady_clock;

  // max: `listen.max-connections`, 0 or less for none. loops: one timer each, in that order.
  Admission(int32_t max, const std::vector<asio::io_context*>& loops) : max_(max > 0 ? max : 0) {
    if (max_ > 0) {
      for (asio::io_context* l : loops) {
        waits_.push_back(std::make_shared<asio::steady_timer>(*l));
      }
    }
  }
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // Takes a place for the next connection; false at the limit. Always true without one.
  bool reserve() {
    if (max_ == 0) {
      return true;
    }
    if (held_.fetch_add(1, std::memory_order_acq_rel) < max_) {
      return true;
    }
    // No wake-up from here: a connection that ends meanwhile finds the count at the limit
    // still, and wakes the loops itself.
    held_.fetch_sub(1, std::memory_order_acq_rel);
    return false;
  }

  // Gives a place back: a connection ended, or the accept it was taken for failed.
  void release() {
    if (max_ == 0) {
      return;
    }
    if (held_.fetch_sub(1, std::memory_order_acq_rel) < max_) {
      return;  // nobody can be waiting
    }
    // Each wake-up holds its timer: the connection that gives the last place back may be the
    // last owner of this object, gone before the wake-ups run.
    for (auto& t : waits_) {
      try {
        asio::post(t->get_executor(), [t] { t->cancel(); });
      } catch (...) {
        // Out of memory: that loop looks again at its next wake-up.
      }
    }
  }

  // The timer loop i waits on for a place. Only that loop's thread touches it, besides the
  // cancels posted to it.
  asio::steady_timer& slotFreed(size_t i) { return *waits_.at(i); }

  struct Pause {
    bool report = false;  // the first failure of this step
    Clock::time_point until;
  };
  Pause failed() {
    std::lock_guard lock(mu_);
    failing_.store(true, std::memory_order_relaxed);
    Pause p;
    const auto now = Clock::now();
    if (now >= until_) {
      p.report = true;
      until_ = now + step_;
      step_ = std::min(step_ * 2, kLastAcceptPause);
    }
    p.until = until_;
    return p;
  }
  void accepted() {
    if (failing_.load(std::memory_order_relaxed)) {
      std::lock_guard lock(mu_);
      failing_.store(false, std::memory_order_relaxed);
      step_ = kFirstAcceptPause;
    }
  }

 private:
  const int64_t max_;
  std::atomic<int64_t> held_{0};
  std::vector<std::shared_ptr<asio::steady_timer>> waits_;
  std::mutex mu_;
  Clock::time_point until_{};
  std::chrono::milliseconds step_ = kFirstAcceptPause;
  std::atomic<bool> failing_{false};
};

// What every connection of a tunnel needs, built once before its listener opens and shared,
// read-only, by all of them, so nothing of it is copied per connection.
struct Route {
  std::string name;     // the tunnel's name in messages
  std::string address;  // the backend's endpoint text
  int32_t timeout = 0;
  console::Sink* out = nullptr;  // the engine's reporter
  std::shared_ptr<const BackendDialer> dialer;
  ops::ProxyVersion proxy = ops::ProxyVersion::None;  // `connect.proxy-protocol`
  int index = 0;                                       // the tunnel's place in the list
  std::chrono::seconds idle{0};                        // `idle-timeout`
  ops::TunnelMetrics* metrics = nullptr;               // the engine's, for this tunnel
  ops::LogSink* log = nullptr;                         // the engine's, when it is open
  // The tunnel's limit and back-off, shared by its accept loops. Shared with the
  // connections too: they may end after the loops have (a drain closes the listeners first).
  std::shared_ptr<Admission> admission;
  bool tlsClients = false;       // the listener speaks TLS
  bool handshakeFirst = false;   // clients authenticate before the backend is dialled
  int32_t handshakeTimeout = 0;  // `listen.handshake-timeout`
  Engine* engine = nullptr;
};

// A connection has ended: its tunnel's accept loops may go on if they were at the limit.
void freeSlot(const Route& route) {
  if (route.admission) {
    route.admission->release();
  }
}

// The client's side of the connection, as the PROXY header and the log tell it.
struct ClientAddresses {
  tcp::endpoint remote;
  tcp::endpoint local;
};

// One connection as its log line tells it, made only when the log is open. It stays in the
// engine's list of live connections until its last owner lets it go, so that a stop can write
// the line of a connection still running.
struct LiveConn : LiveLink {
  LiveConn(std::shared_ptr<const Route> r, std::string c, LiveList& l)
      : route(std::move(r)), client(std::move(c)), list(l) {
    list.add(*this);
  }
  LiveConn(const LiveConn&) = delete;
  LiveConn& operator=(const LiveConn&) = delete;
  ~LiveConn() { list.remove(*this); }

  // Called once, on the connection's thread; other threads read the details only after
  // tlsShown says they are there.
  void showTls(std::optional<TlsDetails> d) {
    if (d) {
      tls = std::move(d);
      tlsShown.store(true, std::memory_order_release);
    }
  }

  // The line so far, with the handshake's details when withTls; the caller adds the counts,
  // the end and the reason.
  ops::ConnRecord record(bool withTls) const {
    ops::ConnRecord r;
    r.time = std::chrono::system_clock::now();
    r.tunnel = route->index;
    r.name = route->name;
    r.client = client;
    r.backend = route->address;
    if (route->tlsClients) {
      r.tls = true;
      r.verified = "none";
    }
    if (withTls && tls) {
      r.version = tls->version;
      r.cipher = tls->cipher;
      r.sni = tls->sni;
      r.alpn = tls->alpn;
      r.subject = tls->subject;
      r.verified = tls->verified;
      r.pin = tls->pin;
    }
    r.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 accepted)
               .count();
    return r;
  }

  const std::shared_ptr<const Route> route;
  const std::string client;
  const std::chrono::steady_clock::time_point accepted = std::chrono::steady_clock::now();
  std::optional<TlsDetails> tls;  // a TLS listener's handshake, when it succeeded
  std::atomic<bool> tlsShown{false};
  std::atomic<bool> logged{false};  // its line is written: never a second one
  RelayCounts counts;               // kept by the relay while it runs
  LiveList& list;
};

// What one connection leaves behind when it ends: counts, and its log line.
struct ConnEnd {
  std::shared_ptr<const Route> route;
  std::shared_ptr<LiveConn> conn;  // only with a log

  void operator()(const RelayOutcome* relay, const std::string& reason) const {
    ops::TunnelMetrics& m = *route->metrics;
    m.active.sub();
    freeSlot(*route);
    std::string label = reason.substr(0, reason.find(':'));
    m.ended.inc(label);
    std::string end;
    if (relay != nullptr) {
      m.bytesUp.inc(relay->up);
      m.bytesDown.inc(relay->down);
      if (relay->how != RelayOutcome::End::Idle) {
        end = relay->firstEnd == RelayOutcome::Side::Client ? "client" : "backend";
      }
    }
    // A stop may have written the line already.
    if (!conn || conn->logged.exchange(true, std::memory_order_acq_rel)) {
      return;
    }
    ops::ConnRecord r = conn->record(true);
    if (relay != nullptr) {
      r.up = relay->up;
      r.down = relay->down;
    }
    r.end = std::move(end);
    r.reason = reason;
    route->log->write(ops::formatConnLine(r));
  }
};

// At a stop, every logged connection still running gets its line with what it moved so far;
// their relays go on until the process ends, and write no second line.
void logLive(Engine& engine, const char* reason) {
  if (!engine.log().isOpen()) {
    return;
  }
  engine.live().forEach([reason](LiveLink& l) {
    auto& c = static_cast<LiveConn&>(l);
    if (c.logged.exchange(true, std::memory_order_acq_rel)) {
      return;
    }
    ops::ConnRecord r = c.record(c.tlsShown.load(std::memory_order_acquire));
    r.up = c.counts.up.load(std::memory_order_relaxed);
    r.down = c.counts.down.load(std::memory_order_relaxed);
    r.reason = reason;
    c.route->log->write(ops::formatConnLine(r));
  });
}

std::string relayReason(const RelayOutcome& o) {
  switch (o.how) {
    case RelayOutcome::End::Idle:
      return "idle-timeout";
    case RelayOutcome::End::Reset:
      return "reset";
    case RelayOutcome::End::Eof:
      break;
  }
  return o.firstEnd == RelayOutcome::Side::Client ? "client-eof" : "backend-eof";
}

// The client's TLS handshake, within its deadline from now. The relay starts only after it,
// so a client that stays silent holds no relay buffer, only this wait on its socket. A
// failure, the deadline included, ends the connection without a status line; the reason
// is the connection log's.
asio::awaitable<std::optional<std::string>> clientHandshake(Stream& client, const Route& route) {
  const auto start = std::chrono::steady_clock::now();
  const std::error_code ec =
      co_await runWithin(handshakeDeadline(route.handshakeTimeout), client.handshake());
  if (!ec) {
    route.metrics->handshakeSeconds.observe(std::chrono::steady_clock::now() - start);
    co_return std::nullopt;
  }
  if (ec == asio::error::timed_out) {
    co_return std::string("handshake-timeout");
  }
  const std::string reason = client.handshakeFailure();
  co_return "handshake:" + (reason.empty() ? ec.message() : reason);
}

// What the client's handshake settled, as a version 2 PROXY header carries it.
ops::ProxyTls proxyTls(const TlsDetails& d) {
  ops::ProxyTls t;
  t.version = d.version;
  t.cipher = d.cipher;
  t.alpn = d.alpn;
  t.sni = d.sni;
  t.cn = d.cn;
  t.certConn = d.certConn;
  t.certSess = d.certSess;
  t.verified = d.verified != "none";
  return t;
}

asio::awaitable<void> handleConn(std::unique_ptr<Stream> client, std::shared_ptr<const Route> route,
                                 ClientAddresses addresses, ConnEnd finish) {
  if (route->handshakeFirst) {
    if (auto failed = co_await clientHandshake(*client, *route)) {
      route->metrics->handshakeFailures.inc(*failed);
      client->close();
      finish(nullptr, *failed);
      co_return;
    }
  }
  std::optional<ops::ProxyTls> tls;
  if (route->handshakeFirst && (route->log != nullptr || route->proxy == ops::ProxyVersion::V2)) {
    if (auto details = client->tlsDetails()) {
      if (route->proxy == ops::ProxyVersion::V2) {
        tls = proxyTls(*details);
      }
      if (finish.conn) {
        finish.conn->showTls(std::move(details));
      }
    }
  }
  // The header carries the client's addresses, and in version 2 what its handshake settled.
  const std::string preface = ops::encodeProxyHeader(route->proxy, addresses.remote,
                                                     addresses.local, tls ? &*tls : nullptr);
  const auto dialStart = std::chrono::steady_clock::now();
  auto backend = co_await route->dialer->dial(route->address,
                                              DialDeadline::fromSeconds(route->timeout), preface);
  route->metrics->dialSeconds.observe(std::chrono::steady_clock::now() - dialStart);
  if (!backend) {
    route->metrics->dialFailures.inc();
    route->out->warn("Failed to dial to backend server: %s.", {route->name}, backend.error());
    client->close();
    finish(nullptr, "dial:" + backend.error().text);
    co_return;
  }
  if (route->tlsClients && !route->handshakeFirst) {
    if (auto failed = co_await clientHandshake(*client, *route)) {
      route->metrics->handshakeFailures.inc(*failed);
      (*backend)->close();
      client->close();
      finish(nullptr, *failed);
      co_return;
    }
    if (finish.conn) {
      finish.conn->showTls(client->tlsDetails());
    }
  }
  // Started, not awaited: this frame, with everything the dial needed, is gone while the
  // relay idles.
  RelayOptions opts;
  opts.idle = route->idle;
  opts.counts = finish.conn ? &finish.conn->counts : nullptr;
  opts.done = [finish = std::move(finish)](const RelayOutcome& o) {
    finish(&o, relayReason(o));
    finish.route->engine->stir();
  };
  pipeAndClose(std::move(client), std::move(*backend), std::move(opts));
}

std::string acceptFailure(tcp::acceptor& acceptor, const std::error_code& ec) {
  std::error_code ignored;
  const auto local = acceptor.local_endpoint(ignored);
  return "accept tcp " + endpointText(local.address().to_string(), local.port()) + ": " +
         ec.message();
}

// One event loop's accept loop of a tunnel, on its copy of the listening socket; every
// connection it accepts stays on this loop.
asio::awaitable<void> acceptLoop(Engine& engine, std::shared_ptr<const Route> shared,
                                 std::shared_ptr<const StreamFactory> wrap,
                                 tcp::acceptor::protocol_type protocol, util::UniqueFd fd,
                                 size_t slot) {
  const auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex);
  std::error_code ec;
  acceptor.assign(protocol, fd.get(), ec);
  if (ec) {
    co_return;  // fd closes; the other loops accept
  }
  (void)fd.release();  // the acceptor owns it now
  if (!engine.addListener(acceptor)) {
    co_return;  // a drain has begun
  }
  Admission& admission = *shared->admission;
  const std::string& name = shared->name;
  asio::steady_timer pause(ex);
  for (;;) {
    // At the limit, new clients wait in the kernel's backlog until a connection ends. The
    // place is taken and the wait begun without a suspension in between, and a place given
    // back wakes this loop through a post to its thread, so no wake-up is missed.
    while (!admission.reserve() && acceptor.is_open()) {
      asio::steady_timer& slotFreed = admission.slotFreed(slot);
      slotFreed.expires_at(asio::steady_timer::time_point::max());
      co_await slotFreed.async_wait(kAsTuple);
    }
    if (!acceptor.is_open()) {
      co_return;  // closed for a drain
    }
    tcp::socket socket(ex);
    std::tie(ec, socket) = co_await acceptor.async_accept(kAsTuple);
    if (ec) {
      admission.release();
      if (!acceptor.is_open()) {
        co_return;  // closed for a drain
      }
      if (outOfDescriptors(ec)) {
        engine.releaseCaches();
      }
      const Admission::Pause p = admission.failed();
      if (p.report) {
        engine.out().warn("Failed to build connect from client: %s.", {name},
                          Error(acceptFailure(acceptor, ec)));
      }
      pause.expires_at(p.until);
      co_await pause.async_wait(kAsTuple);
      continue;
    }
    admission.accepted();
    engine.stir();
    ClientAddresses addresses;
    if (shared->proxy != ops::ProxyVersion::None || shared->log != nullptr) {
      std::error_code ignored;
      addresses.remote = socket.remote_endpoint(ignored);
      addresses.local = socket.local_endpoint(ignored);
    }
    shared->metrics->accepted.inc();
    shared->metrics->active.add();
    try {
      ConnEnd finish{shared, nullptr};
      if (shared->log != nullptr) {
        finish.conn = std::make_shared<LiveConn>(
            shared, endpointText(addresses.remote.address().to_string(), addresses.remote.port()),
            engine.live());
      }
      auto client = (*wrap)(std::move(socket));
      asio::co_spawn(ex, handleConn(std::move(client), shared, addresses, std::move(finish)),
                     asio::detached);
    } catch (const std::exception&) {
      // Out of memory: this connection is dropped (its socket closes), the listener goes on.
      shared->metrics->active.sub();
      admission.release();
    }
  }
}

asio::awaitable<void> initTunnel(Engine& engine, config::Tunnel tunnel, int index) {
  console::Reporter& out = engine.out();
  const std::string address = endpointText(tunnel.Listen.Addr, tunnel.Listen.Port);
  auto route = std::make_shared<Route>();
  route->name = tunnel.Name();
  route->index = index;
  route->idle = std::chrono::seconds(tunnel.IdleTimeout > 0 ? tunnel.IdleTimeout : 0);
  route->metrics = &engine.metrics().at(static_cast<size_t>(index));
  route->log = engine.log().isOpen() ? &engine.log() : nullptr;
  route->address = endpointText(tunnel.Connect.Addr, tunnel.Connect.Port);
  route->timeout = tunnel.Connect.Timeout;
  route->out = &out;
  auto proxy = ops::parseProxyVersion(tunnel.Connect.ProxyProtocol);
  if (!proxy) {
    out.end(console::StatusLine::fatal(2, "Tunnel %s connect settings is invalid.", {tunnel.Name()},
                                       proxy.error()));
  }
  route->proxy = *proxy;
  route->tlsClients = tunnel.Listen.Certs && !tunnel.Listen.Certs->empty();
  // With a PROXY header the backend is dialled after the handshake, so that the header can
  // tell what it settled.
  route->handshakeFirst = route->tlsClients && (authenticatesClients(tunnel.Listen) ||
                                                route->proxy != ops::ProxyVersion::None);
  route->handshakeTimeout = tunnel.Listen.HandshakeTimeout;
  route->engine = &engine;
  TlsSwap swap;
  swap.libs = engine.libraries();
  if (tunnel.Connect.ConnectTLS) {
    auto dialer = openTlsBackend(tunnel, out, swap);
    if (!dialer) {
      out.end(dialer.error());
    }
    route->dialer = std::move(*dialer);
  } else {
    route->dialer = std::make_shared<const PlainDialer>();
  }
  auto listener = co_await openListener(tunnel, address, out, swap);
  if (!listener) {
    out.warn("Failed to start tunnel: %s.", {tunnel.Name()}, listener.error());
    if (engine.activeTunnels().fetch_sub(1) == 1) {
      out.end(console::StatusLine::fatal(4, "No tunnels were activated."));
    }
    engine.settled();
    co_return;
  }
  engine.settled();
  // From here on only the reloader holds the pass phrases.
  engine.reloader().add(index, tunnel, std::move(swap));
  config::wipeSecrets(tunnel);
  // Every event loop accepts on a copy of the one listening socket, so a connection stays on
  // the thread that accepted it. The socket is let go of first, so that each copy leaves its
  // loop's reactor when it is closed.
  std::error_code ec;
  const tcp::acceptor::protocol_type protocol = listener->acceptor.local_endpoint(ec).protocol();
  util::UniqueFd socket(listener->acceptor.release(ec));  // fails only on a closed socket
  std::vector<asio::io_context*> loops;
  std::vector<util::UniqueFd> copies;
  for (size_t i = 0; i < engine.loops() && socket; ++i) {
    util::UniqueFd copy(i + 1 == engine.loops() ? socket.release()
                                                : ::fcntl(socket.get(), F_DUPFD_CLOEXEC, 0));
    if (copy) {  // a loop that cannot have a copy does without: the others accept
      loops.push_back(&engine.loop(i));
      copies.push_back(std::move(copy));
    }
  }
  route->admission = std::make_shared<Admission>(tunnel.Listen.MaxConnections, loops);
  const std::shared_ptr<const Route> shared = std::move(route);
  const auto wrap = std::make_shared<const StreamFactory>(std::move(listener->wrap));
  for (size_t i = 0; i < copies.size(); ++i) {
    asio::co_spawn(*loops[i], acceptLoop(engine, shared, wrap, protocol, std::move(copies[i]), i),
                   asio::detached);
  }
}

// The metrics endpoint, on one of the relays' event loops. It has no authentication, so an
// address other than loopback is worth a warning; a failure to open it is one too, and does
// not count against the tunnels.
asio::awaitable<void> serveMetrics(Engine& engine, config::MetricsListen where) {
  console::Reporter& out = engine.out();
  const std::string host = where.Addr.empty() ? "127.0.0.1" : where.Addr;
  const std::string address = endpointText(host, where.Port);
  auto acceptor = co_await listenTcp(address);
  if (!acceptor) {
    out.warn("Failed to start metrics: %s.", {address}, acceptor.error());
    co_return;
  }
  std::error_code ec;
  const auto local = acceptor->local_endpoint(ec);
  if (ec || !ops::isLoopback(local.address())) {
    out.warn("Metrics are served without authentication on %s.", {address});
  }
  ops::Metrics* metrics = &engine.metrics();
  auto server = std::make_shared<ops::MetricsServer>(std::move(*acceptor),
                                                     [metrics] { return metrics->render(); });
  server->start();
}

// New clients are refused at once; running relays get up to limit to end by themselves. A
// second stop signal ends the wait. True when the limit ran out with connections running.
bool drain(Engine& engine, const sigset_t& stops, std::chrono::seconds limit) {
  engine.closeListeners();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  constexpr auto kLook = 50ms;
  while (engine.activeConnections() > 0) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      return true;
    }
    const auto nap = std::min<std::chrono::steady_clock::duration>(left, kLook);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(nap).count();
    const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    if (sigtimedwait(&stops, nullptr, &ts) > 0) {
      return false;
    }
  }
  return false;
}

}  // namespace

size_t currentLoop() { return tLoop; }

std::string endpointText(const std::string& host, int32_t port) {
  if (host.find(':') != std::string::npos) {
    return "[" + host + "]:" + std::to_string(port);
  }
  return host + ":" + std::to_string(port);
}

void runDaemon(config::Config& cfg, const Options& opts, console::Reporter& out) {
  // A write to a vanished peer must fail that relay only; splice(2) has no MSG_NOSIGNAL.
  ::signal(SIGPIPE, SIG_IGN);
  if (opts.showPid) {
    const std::string pid = std::to_string(::getpid());
    console::writeStdout(out.colour() == console::Colour::Off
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
  sigset_t waited = stops;
  sigaddset(&waited, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &waited, nullptr);
  const HangUpCheck terminal;
  // From here on no event loop ever waits for standard error.
  out.writeInBackground();

  const std::vector<config::Tunnel> none;
  const auto& tunnels = cfg.Tunnels ? *cfg.Tunnels : none;
  const rlim_t limit = raiseDescriptorLimit();
  Engine engine(opts, out, loopCount(cpuCount(), limit, tunnels.size()));
  engine.activeTunnels().store(static_cast<int64_t>(tunnels.size()));
  for (size_t i = 0; i < tunnels.size(); ++i) {
    engine.metrics().add(static_cast<int>(i), tunnels[i].Name());
  }
  if (!cfg.Log.empty()) {
    if (Status err = engine.log().open(cfg.Log)) {
      out.warn("Failed to open connection log: %s.", {cfg.Log}, *err);
    }
  }
  engine.expectStarts(tunnels.size());
  engine.start();
  if (cfg.Metrics.Port != 0) {
    asio::co_spawn(engine.nextContext(), serveMetrics(engine, cfg.Metrics), asio::detached);
  }
  for (size_t i = 0; i < tunnels.size(); ++i) {
    asio::co_spawn(engine.nextContext(), initTunnel(engine, tunnels[i], static_cast<int>(i)),
                   asio::detached);
  }
  // Each tunnel task has its own copy; the reloader keeps the pass phrases from there on.
  if (cfg.Tunnels) {
    for (config::Tunnel& t : *cfg.Tunnels) {
      config::wipeSecrets(t);
    }
  }
  // Written before the success line, so whoever waits for that line finds the file.
  ops::PidFile pidFile;
  if (!cfg.PidFile.empty()) {
    auto written = ops::PidFile::create(cfg.PidFile, ::getpid());
    if (written) {
      pidFile = std::move(*written);
    } else {
      out.warn("Failed to write PID file: %s.", {cfg.PidFile}, written.error());
    }
  }
  console::OutputError(out, false, 0, "Start successfully.");
  engine.settled();

  for (;;) {
    int sig = 0;
    if (sigwait(&waited, &sig) != 0) {
      continue;
    }
    if (sig != SIGHUP) {
      break;
    }
    if (terminal.hungUp()) {
      // The terminal is gone: the process ends of the signal, as it always did.
      logLive(engine, "stop");
      pidFile.remove();
      engine.reloader().wipe();
      engine.log().flush(kStopFlush);
      ::signal(SIGHUP, SIG_DFL);
      sigset_t hup;
      sigemptyset(&hup);
      sigaddset(&hup, SIGHUP);
      pthread_sigmask(SIG_UNBLOCK, &hup, nullptr);
      ::raise(SIGHUP);
      ::_exit(128 + SIGHUP);
    }
    if (Status err = engine.log().reopen()) {
      out.warn("Failed to open connection log: %s.", {cfg.Log}, *err);
    }
    engine.reloader().reload(out);
    console::OutputError(out, false, 0, "Certificates reloaded.");
  }
  const bool drained =
      cfg.DrainTimeout > 0 && drain(engine, stops, std::chrono::seconds(cfg.DrainTimeout));
  logLive(engine, drained ? "drain" : "stop");
  engine.reloader().wipe();
  pidFile.remove();
  // Nothing is closed or waited for: the system releases every listener and connection. The
  // lines queued for the connection log are written first.
  engine.log().flush(kStopFlush);
  out.flush(kStopFlush);
  console::exitProcess(0);
}

}  // namespace kavrik::engine

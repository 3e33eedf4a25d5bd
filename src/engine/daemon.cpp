#include "engine/daemon.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <vector>

#include "config/credentials.h"
#include "console/sgr.h"
#include "console/status.h"
#include "engine/connection.h"
#include "engine/engine.h"
#include "engine/net.h"
#include "engine/reload.h"
#include "engine/tunnel.h"
#include "ops/metrics.h"
#include "ops/metrics_http.h"
#include "ops/pid_file.h"
#include "tls/endpoints.h"

// g++ 12 misreads the sized operator delete of Asio's coroutine frames as a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace kavrik::engine {
namespace {

using namespace std::chrono_literals;

// How long a stop signal waits for status lines still queued: a stalled standard error must
// not keep the process from ending.
constexpr std::chrono::milliseconds kStopFlush = 1s;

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

bool Engine::addEndpoint(std::shared_ptr<Endpoint> endpoint) {
  std::lock_guard lock(listenersMu_);
  if (draining_) {
    return false;
  }
  const std::string key = endpoint->key();
  endpoints_.insert_or_assign(key, std::move(endpoint));
  return true;
}

std::shared_ptr<Endpoint> Engine::endpoint(const std::string& key) {
  std::lock_guard lock(listenersMu_);
  const auto it = endpoints_.find(key);
  return it == endpoints_.end() ? nullptr : it->second;
}

std::vector<std::string> Engine::endpointKeys() {
  std::lock_guard lock(listenersMu_);
  std::vector<std::string> keys;
  for (const auto& [key, e] : endpoints_) {
    keys.push_back(key);
  }
  return keys;
}

void Engine::removeEndpoint(const std::string& key) {
  std::shared_ptr<Endpoint> gone;
  {
    std::lock_guard lock(listenersMu_);
    const auto it = endpoints_.find(key);
    if (it == endpoints_.end()) {
      return;
    }
    gone = std::move(it->second);
    endpoints_.erase(it);
  }
  gone->close();
}

void Engine::closeListeners() {
  std::lock_guard lock(listenersMu_);
  draining_ = true;
  for (const auto& [key, e] : endpoints_) {
    e->close();
  }
}

// The metrics endpoint, on one of the relays' event loops. It has no authentication, so an
// address other than loopback is worth a warning.
Result<std::shared_ptr<ops::MetricsServer>> Engine::openMetrics(
    const config::MetricsListen& where) {
  const std::string address = metricsAddress(where);
  auto acceptor = runOnLoop(loops_.next(), listenTcp(address));
  if (!acceptor) {
    return acceptor.error();
  }
  std::error_code ec;
  const auto local = acceptor->local_endpoint(ec);
  if (ec || !ops::isLoopback(local.address())) {
    out_.warn("Metrics are served without authentication on %s.", {address});
  }
  ops::Metrics* metrics = &metrics_;
  ops::MetricsHttpOptions opts;
  opts.ready = [this] { return ready(); };
  return std::make_shared<ops::MetricsServer>(
      std::move(*acceptor), [metrics] { return metrics->render(); }, std::move(opts));
}

void Engine::serveMetrics(std::shared_ptr<ops::MetricsServer> server) {
  if (metricsServer_) {
    // Closed on its own loop, and waited for (within kStopFlush), so that once a reload has
    // said it is done the old address no longer answers.
    auto old = std::move(metricsServer_);
    auto closed = std::make_shared<std::promise<void>>();
    std::future<void> done = closed->get_future();
    asio::post(old->executor(), [old, closed] {
      old->close();
      closed->set_value();
    });
    done.wait_for(kStopFlush);
  }
  metricsServer_ = std::move(server);
  if (metricsServer_) {
    auto now = metricsServer_;
    asio::post(now->executor(), [now] { now->start(); });
  }
}

void Engine::addSocketFile(const std::shared_ptr<util::SocketFile>& file) {
  if (!file) {
    return;
  }
  std::lock_guard lock(listenersMu_);
  socketFiles_.push_back(file);
}

void Engine::removeSocketFiles() {
  std::lock_guard lock(listenersMu_);
  for (const std::weak_ptr<util::SocketFile>& weak : socketFiles_) {
    if (const std::shared_ptr<util::SocketFile> file = weak.lock()) {
      file->remove();
    }
  }
}

void Engine::settled() {
  if (unsettled_.fetch_sub(1) == 1 && opts_.started) {
    out_.after(opts_.started);
  }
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
  sigaddset(&waited, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &waited, nullptr);
  const HangUpCheck terminal;
  // From here on no event loop ever waits for standard error.
  out.writeInBackground();

  const std::vector<config::Tunnel> none;
  const auto& tunnels = cfg.Tunnels ? *cfg.Tunnels : none;
  // Server names are checked before any tunnel starts; the tunnels of an endpoint routed by
  // server name then start together.
  if (console::Fatal err = checkEndpoints(tunnels)) {
    out.end(*err);
  }
  Engine engine(opts, out, loopCountForProcess(tunnels.size()));
  engine.settings() = settingsOf(cfg);
  engine.activeTunnels().store(static_cast<int64_t>(tunnels.size()));
  for (size_t i = 0; i < tunnels.size(); ++i) {
    engine.metrics().add(static_cast<int>(i), tunnels[i].Name(), engine.loops().size());
  }
  if (!cfg.Log.empty()) {
    engine.log().onOutage([&out, path = cfg.Log](const Error& cause) {
      out.warn("Failed to write connection log: %s.", {path}, cause);
    });
    engine.metrics().countLogDrops(&engine.log());
    if (Status err = engine.log().open(cfg.Log)) {
      out.warn("Failed to open connection log: %s.", {cfg.Log}, *err);
    }
  }
  engine.expectStarts(tunnels.size());
  engine.loops().start();
  if (cfg.Metrics.Port != 0) {
    auto server = engine.openMetrics(cfg.Metrics);
    if (server) {
      engine.serveMetrics(std::move(*server));
    } else {
      out.warn("Failed to start metrics: %s.", {metricsAddress(cfg.Metrics)}, server.error());
    }
  }
  // The reloader keeps the pass phrases that opened the keys, for the reloads to come.
  engine.reloader().remember(cfg);
  // Checked above: the grouping succeeds.
  auto endpoints = tls::groupEndpoints(tunnels);
  for (const tls::Endpoint& e : endpoints ? *endpoints : std::vector<tls::Endpoint>{}) {
    // Bound here, on the main thread: the bind's umask must not meet another thread's files.
    auto bound = bindUnixListener(tunnels[e.tunnels.front()]);
    if (bound && *bound) {
      engine.addSocketFile((*bound)->file);
    }
    if (!e.routed()) {
      const size_t i = e.tunnels.front();
      asio::co_spawn(engine.loops().next(),
                     initTunnel(engine, tunnels[i], static_cast<int>(i), std::move(bound)),
                     asio::detached);
      continue;
    }
    std::vector<config::Tunnel> shared;
    std::vector<int> indexes;
    for (const size_t i : e.tunnels) {
      shared.push_back(tunnels[i]);
      indexes.push_back(static_cast<int>(i));
    }
    asio::co_spawn(engine.loops().next(),
                   initRoutedEndpoint(engine, std::move(shared), std::move(indexes), e.serverNames,
                                      std::move(bound)),
                   asio::detached);
  }
  // Each tunnel task has its own copy.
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
    if (sig == SIGUSR1) {
      if (Status err = engine.log().reopen()) {
        out.warn("Failed to open connection log: %s.", {engine.settings().Log}, *err);
      }
      continue;
    }
    if (sig != SIGHUP) {
      break;
    }
    if (terminal.hungUp()) {
      // The terminal is gone: the process ends of the signal, as it always did.
      logLive(engine, "stop", kStopFlush);
      cutLive(engine, kStopFlush);
      pidFile.remove();
      engine.removeSocketFiles();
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
    reloadConfiguration(engine);
  }
  engine.beginStop();
  const int32_t drainTimeout = engine.settings().DrainTimeout;
  const bool drained = drainTimeout > 0 && drain(engine, stops, std::chrono::seconds(drainTimeout));
  logLive(engine, drained ? "drain" : "stop", kStopFlush);
  // The relays still running are cut, each with a reset: a FIN would tell their peers that
  // the stream ended whole.
  cutLive(engine, kStopFlush);
  engine.reloader().wipe();
  pidFile.remove();
  engine.removeSocketFiles();
  // The system releases the listeners. The lines queued for the connection log are written
  // first.
  engine.log().flush(kStopFlush);
  out.flush(kStopFlush);
  console::exitProcess(0);
}

std::string metricsAddress(const config::MetricsListen& where) {
  return endpointText(where.Addr.empty() ? "127.0.0.1" : where.Addr, where.Port);
}

config::Config settingsOf(config::Config& cfg) {
  // The tunnels are set aside whole, so that no copy of their secrets is made.
  config::List<config::Tunnel> tunnels = std::move(cfg.Tunnels);
  config::Config top = cfg;
  cfg.Tunnels = std::move(tunnels);
  return top;
}

}  // namespace kavrik::engine

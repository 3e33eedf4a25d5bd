// What the running daemon's tunnels share: the event loops, the reporter, the metrics, the
// connection log, each loop's registry of its live connections, the reloader, the listening sockets
// a drain closes, and the count of tunnels still settling their start. One object, made by
// runDaemon and never destroyed (the process ends with _exit).
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "console/status.h"
#include "engine/engine.h"
#include "engine/live.h"
#include "engine/loops.h"
#include "engine/reload.h"
#include "ops/conn_log.h"
#include "ops/metrics.h"
#include "util/error.h"
#include "util/socket_file.h"

namespace kavrik::ops {
class MetricsServer;
}

namespace kavrik::engine {

class Endpoint;

class Engine {
 public:
  Engine(Options opts, console::Reporter& out, size_t threads)
      : loops_(threads), opts_(std::move(opts)), out_(out) {
    for (size_t i = 0; i < threads; ++i) {
      registries_.push_back(std::make_unique<LiveList>());
    }
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Loops& loops() { return loops_; }
  const Options& opts() const { return opts_; }
  console::Reporter& out() { return out_; }
  std::atomic<int64_t>& activeTunnels() { return active_; }
  ops::Metrics& metrics() { return metrics_; }
  ops::LogSink& log() { return log_; }
  // The live connections of event loop i, touched only on that loop.
  LiveList& registry(size_t i) { return *registries_.at(i); }
  Reloader& reloader() { return reloader_; }

  // The listen endpoints served, by endpointOf (engine/tunnel.h), all closed at once when a
  // drain begins. addEndpoint is false once a drain has begun: the endpoint is then not to
  // accept at all.
  bool addEndpoint(std::shared_ptr<Endpoint> endpoint);
  std::shared_ptr<Endpoint> endpoint(const std::string& key);
  std::vector<std::string> endpointKeys();
  // Drops the endpoint from the table and closes it; its connections go on.
  void removeEndpoint(const std::string& key);
  void closeListeners();

  // The top-level settings in force (no tunnels): the start's, then each reload's.
  config::Config& settings() { return settings_; }

  // The metrics endpoint: opening one at where (from any thread but the loops'; nothing is
  // served yet), and serving it in place of the one before (null: none), which is closed
  // before this returns (also from any thread but the loops').
  Result<std::shared_ptr<ops::MetricsServer>> openMetrics(const config::MetricsListen& where);
  void serveMetrics(std::shared_ptr<ops::MetricsServer> server);

  // Whether every tunnel task has settled its start.
  bool startSettled() const { return unsettled_.load() <= 0; }

  // The socket files of the UNIX listeners, each removed when its endpoint closes (its last
  // accept loop ends) or at the latest at a stop (removeSocketFiles).
  void addSocketFile(const std::shared_ptr<util::SocketFile>& file);
  void removeSocketFiles();

  // The connections of every tunnel not yet ended.
  int64_t activeConnections() const { return metrics_.active(); }

  // Each tunnel task once it has tried to open its listener, and the supervisor once it has
  // started them all, say so here; the last of them tells that the start is over.
  void expectStarts(size_t tunnels) { unsettled_.store(static_cast<int64_t>(tunnels) + 1); }
  void settled();

  // What the metrics endpoint's /ready tells a load balancer: true once the start has
  // settled with every tunnel listening, until a stop begins.
  bool ready() const {
    return unsettled_.load() <= 0 && startFailures_.load() == 0 && !stopping_.load();
  }
  // A tunnel whose listener did not open.
  void startFailed() { startFailures_.fetch_add(1); }
  // A reload applied: every tunnel of the file in force listens.
  void allServed() { startFailures_.store(0); }
  // The first stop signal: from now on /ready says no, while relays drain.
  void beginStop() { stopping_.store(true); }

 private:
  Loops loops_;  // first, so that its library contexts outlast every TLS context made in them
  Options opts_;
  console::Reporter& out_;
  std::atomic<int64_t> active_{0};
  ops::Metrics metrics_;  // one entry per tunnel, made before the first tunnel task
  ops::LogSink log_;      // the connection log, open only when configured
  std::vector<std::unique_ptr<LiveList>> registries_;  // one per loop, each on its own
  Reloader reloader_;                                  // the TLS tunnels, for SIGHUP
  std::mutex listenersMu_;
  std::map<std::string, std::shared_ptr<Endpoint>> endpoints_;
  std::vector<std::weak_ptr<util::SocketFile>> socketFiles_;
  bool draining_ = false;
  config::Config settings_;
  std::shared_ptr<ops::MetricsServer> metricsServer_;  // touched by the main thread only
  std::atomic<int64_t> unsettled_{0};
  std::atomic<int64_t> startFailures_{0};
  std::atomic<bool> stopping_{false};
};

// The metrics endpoint's address text: its host (127.0.0.1 when empty) and port.
std::string metricsAddress(const config::MetricsListen& where);

// The top-level settings of cfg, without its tunnels (which stay in cfg, uncopied).
config::Config settingsOf(config::Config& cfg);

}  // namespace kavrik::engine

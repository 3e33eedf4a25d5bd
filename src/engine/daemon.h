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
#include <memory>
#include <mutex>
#include <vector>

#include "console/status.h"
#include "engine/engine.h"
#include "engine/live.h"
#include "engine/loops.h"
#include "engine/reload.h"
#include "ops/conn_log.h"
#include "ops/metrics.h"
#include "util/socket_file.h"

namespace kavrik::engine {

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

  // Listening sockets, closed at once when a drain begins. Each is closed on its own thread.
  // False once a drain has begun: the listener is then not to accept at all.
  bool addListener(asio::ip::tcp::acceptor& acceptor);
  bool addListener(asio::local::stream_protocol::acceptor& acceptor);
  void closeListeners();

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
  std::vector<asio::ip::tcp::acceptor*> listeners_;
  std::vector<asio::local::stream_protocol::acceptor*> unixListeners_;
  std::vector<std::weak_ptr<util::SocketFile>> socketFiles_;
  bool draining_ = false;
  std::atomic<int64_t> unsettled_{0};
  std::atomic<int64_t> startFailures_{0};
  std::atomic<bool> stopping_{false};
};

}  // namespace kavrik::engine

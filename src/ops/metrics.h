// Counters, gauges and histograms per tunnel, kept apart for each event loop (a shard each,
// written by that loop's thread) and summed only when their Prometheus text exposition is
// rendered, so that no counter of the connection path shares a cache line across loops.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kavrik::ops {

class LogSink;

class Counter {
 public:
  void inc(uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

class Gauge {
 public:
  void add(int64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  void sub(int64_t n = 1) { v_.fetch_sub(n, std::memory_order_relaxed); }
  int64_t value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

// Seconds, in the buckets 0.001 ... 10 (and +Inf). The sum is kept in nanoseconds.
class Histogram {
 public:
  static constexpr std::array<double, 9> kBounds = {0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1, 5, 10};
  static constexpr std::array<const char*, 9> kBoundTexts = {
      "0.001", "0.005", "0.01", "0.05", "0.1", "0.5", "1", "5", "10"};

  void observe(std::chrono::nanoseconds d);
  // The count in each bucket (not cumulative), +Inf last.
  uint64_t bucket(size_t i) const { return counts_[i].load(std::memory_order_relaxed); }
  uint64_t count() const;
  double sumSeconds() const;
  uint64_t sumNanos() const { return sumNanos_.load(std::memory_order_relaxed); }

 private:
  std::array<std::atomic<uint64_t>, kBounds.size() + 1> counts_{};
  std::atomic<uint64_t> sumNanos_{0};
};

// Counters that split by a reason text. The reasons come from a small fixed set (the TLS
// library's handshake reasons), so the map stays small.
class ReasonCounters {
 public:
  void inc(std::string_view reason);
  std::map<std::string, uint64_t> snapshot() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, uint64_t, std::less<>> counts_;
};

// Why a connection ended, for `kavrik_connections_ended_total`: a closed set, in the order of
// its labels. The log line keeps the full reason (the library's text included).
enum class EndReason {
  BackendEof,
  ClientEof,
  DeniedAddress,   // the client's address is not admitted (`allow-from`, `deny-from`)
  DeniedIdentity,  // the client's certificate passed no identity rule
  Dial,
  Error,  // the connection could not go on for want of memory
  FinTimeout,
  Handshake,
  HandshakeTimeout,
  IdleTimeout,
  Proxy,  // the PROXY header expected first was missing, malformed, too long or late
  Reset,
  // Refused on an endpoint routed by server name, for want of a default route: its ClientHello
  // names no server, is no TLS ClientHello, or names a server no route has.
  RouteNoSni,
  RouteNotTls,
  RouteUnknownName,
};
inline constexpr size_t kEndReasons = static_cast<size_t>(EndReason::RouteUnknownName) + 1;
// "backend-eof", "client-eof", "denied:address", "denied:identity", "dial", "error",
// "fin-timeout", "handshake", "handshake-timeout", "idle-timeout", "proxy", "reset",
// "route:no-sni", "route:not-tls", "route:unknown-name".
const char* endReasonLabel(EndReason r);

// One event loop's counts of one tunnel, on cache lines of its own.
struct alignas(64) TunnelShard {
  Counter accepted;
  Gauge active;
  std::array<Counter, kEndReasons> ended;
  ReasonCounters handshakeFailures;
  ReasonCounters proxyHeaderErrors;  // by what was wrong: "missing", "timeout", ...
  Counter dialFailures;
  Counter bytesUp;
  Counter bytesDown;
  Histogram handshakeSeconds;
  Histogram dialSeconds;
};

// When one CRL file of a tunnel is next updated: the earliest next update of its CRLs.
struct CrlUpdate {
  std::string side;  // "listen" or "connect"
  std::string file;
  int64_t nextUpdate = 0;  // seconds since the epoch
};

// One backend of a tunnel with alternates, as `kavrik_backend_up` and
// `kavrik_backend_dial_failures_total` show it.
struct BackendRow {
  std::string backend;  // its address text
  bool up = true;       // not marked as failed
  uint64_t failures = 0;
};
using BackendRowsFn = std::function<std::vector<BackendRow>()>;

// The metrics of one tunnel, shared (by shared_ptr) by the registry that renders them and by
// the tunnel's connections, which may outlive its place in the registry.
class TunnelMetrics {
 public:
  TunnelMetrics(int tunnel, std::string name, size_t loops);
  TunnelMetrics(const TunnelMetrics&) = delete;
  TunnelMetrics& operator=(const TunnelMetrics&) = delete;

  int tunnel() const { return tunnel_; }
  const std::string& name() const { return name_; }
  // Only Metrics::replace calls it, under the lock that rendering takes.
  void relabel(int tunnel, std::string name) {
    tunnel_ = tunnel;
    name_ = std::move(name);
  }
  // The shard of event loop loop; only that loop's thread writes it.
  TunnelShard& shard(size_t loop) { return shards_[loop % shards_.size()]; }
  const std::vector<TunnelShard>& shards() const { return shards_; }

  // Sums over every shard.
  int64_t active() const;

  // The tunnel's CRL files, set at start and at every reload.
  void setCrls(std::vector<CrlUpdate> crls);
  std::vector<CrlUpdate> crls() const;

  // The tunnel's backends, for a tunnel with alternates; set at start (and by a reload).
  void setBackends(BackendRowsFn rows);
  std::vector<BackendRow> backends() const;

 private:
  int tunnel_;
  std::string name_;
  std::vector<TunnelShard> shards_;
  mutable std::mutex crlMu_;
  std::vector<CrlUpdate> crls_;
  BackendRowsFn backends_;  // under crlMu_
};

// The tunnels' metrics, in the order they were added. Adding, removing and rendering are
// rare, and take one lock.
class Metrics {
 public:
  // loops: the number of shards, one per event loop.
  std::shared_ptr<TunnelMetrics> add(int tunnel, std::string name, size_t loops = 1);
  std::shared_ptr<TunnelMetrics> at(size_t i) const;
  size_t size() const;

  // The connections of every tunnel not yet ended.
  int64_t active() const;

  // A reload's tunnels, in their new order, each with its new number and name; one that is
  // new was made by make(). A tunnel left out stays, under its old labels, until its last
  // connection ends.
  struct Entry {
    std::shared_ptr<TunnelMetrics> metrics;
    int tunnel = 0;
    std::string name;
  };
  void replace(std::vector<Entry> tunnels);

  // A reload's outcome, for kavrik_reloads_total and the time of the last that succeeded.
  void reloaded(bool ok);

  // The text exposition format, version 0.0.4.
  std::string render() const;

  // The connection log whose dropped lines render counts; none counts 0. Set before serving.
  void countLogDrops(const LogSink* log) { log_ = log; }

 private:
  // Drops the tunnels a reload left out once no connection of theirs runs.
  void prune() const;

  mutable std::mutex mu_;
  mutable std::vector<std::shared_ptr<TunnelMetrics>> tunnels_;
  size_t live_ = 0;  // the first live_ of tunnels_ are the configured ones; the rest are left
  uint64_t reloadsOk_ = 0;
  uint64_t reloadsFailed_ = 0;
  double lastReload_ = 0;  // seconds since the epoch
  const LogSink* log_ = nullptr;
};

// A label value as the text format writes it: '\', '"' and line feed escaped; bytes that are
// not UTF-8 replaced by U+FFFD, since label values must be UTF-8.
std::string escapeLabelValue(std::string_view v);

}  // namespace kavrik::ops

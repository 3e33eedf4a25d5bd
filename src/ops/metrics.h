// Counters, gauges and histograms per tunnel, updated from any thread with relaxed atomics,
// and their Prometheus text exposition.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kavrik::ops {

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

 private:
  std::array<std::atomic<uint64_t>, kBounds.size() + 1> counts_{};
  std::atomic<uint64_t> sumNanos_{0};
};

// Counters that split by a reason text. The reasons come from a small fixed set (the end
// reasons, the TLS library's handshake reasons), so the map stays small.
class ReasonCounters {
 public:
  void inc(std::string_view reason);
  std::map<std::string, uint64_t> snapshot() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, uint64_t, std::less<>> counts_;
};

struct TunnelMetrics {
  int tunnel = 0;
  std::string name;
  Counter accepted;
  Gauge active;
  ReasonCounters ended;
  ReasonCounters handshakeFailures;
  Counter dialFailures;
  Counter bytesUp;
  Counter bytesDown;
  Histogram handshakeSeconds;
  Histogram dialSeconds;
};

// One entry per tunnel, made before the engine starts and never moved afterwards.
class Metrics {
 public:
  TunnelMetrics& add(int tunnel, std::string name);
  size_t size() const { return tunnels_.size(); }
  TunnelMetrics& at(size_t i) { return *tunnels_[i]; }

  // The text exposition format, version 0.0.4.
  std::string render() const;

 private:
  std::vector<std::unique_ptr<TunnelMetrics>> tunnels_;
};

// A label value as the text format writes it: '\', '"' and line feed escaped; bytes that are
// not UTF-8 replaced by U+FFFD, since label values must be UTF-8.
std::string escapeLabelValue(std::string_view v);

}  // namespace kavrik::ops

/*
 * Counts what each tunnel's connections do and turns the counts into Prometheus text. Writers add
 * to a shard with relaxed atomics and a scrape sums the shards, so the figures of one exposition
 * are close in time but not a snapshot of one instant. The registry keeps one list: the first
 * live_ tunnels are the configured ones, and behind them come those a reload left out, until they
 * have no active connection. Its lock guards the list, the labels and the reload figures. The
 * locks inside tunnels and shards are taken after it, so code holding one of those must not call
 * into the registry.
 */
#include "ops/metrics.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <utility>

#include "ops/conn_log.h"
#include "util/unicode.h"

namespace kavrik::ops {

void Histogram::observe(std::chrono::nanoseconds d) {
  const double secs = std::chrono::duration<double>(d).count();
  size_t i = 0;
  while (i < kBounds.size() && secs > kBounds[i]) {
    ++i;
  }
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  // A negative duration would turn into a huge uint64_t, so it adds 0 here, though it was counted
  // in the first bucket. Bucket and sum are separate updates: a reader may see one without the
  // other.
  sumNanos_.fetch_add(d.count() > 0 ? static_cast<uint64_t>(d.count()) : 0,
                      std::memory_order_relaxed);
}

uint64_t Histogram::count() const {
  uint64_t n = 0;
  for (const auto& c : counts_) {
    n += c.load(std::memory_order_relaxed);
  }
  return n;
}

double Histogram::sumSeconds() const {
  return static_cast<double>(sumNanos_.load(std::memory_order_relaxed)) / 1e9;
}

// The lock is needed even with a single writer, because a scrape may be copying the map while a
// new reason is inserted.
void ReasonCounters::inc(std::string_view reason) {
  std::lock_guard lock(mu_);
  // The map's transparent comparator lets the string_view be looked up as it is; a std::string is
  // built only when a reason is first seen.
  auto it = counts_.find(reason);
  if (it == counts_.end()) {
    it = counts_.emplace(std::string(reason), 0).first;
  }
  ++it->second;
}

std::map<std::string, uint64_t> ReasonCounters::snapshot() const {
  std::lock_guard lock(mu_);
  // Copied by range because the two map types differ in their comparator. The caller can then walk
  // its copy without the lock.
  return {counts_.begin(), counts_.end()};
}

// There is no default case, so a compiler that warns of unhandled enumerators points at a reason
// added without a label. The last enumerator leaves the switch and takes the label below it.
const char* endReasonLabel(EndReason r) {
  switch (r) {
    case EndReason::BackendEof:
      return "backend-eof";
    case EndReason::ClientEof:
      return "client-eof";
    case EndReason::DeniedAddress:
      return "denied:address";
    case EndReason::DeniedIdentity:
      return "denied:identity";
    case EndReason::Dial:
      return "dial";
    case EndReason::Error:
      return "error";
    case EndReason::FinTimeout:
      return "fin-timeout";
    case EndReason::Handshake:
      return "handshake";
    case EndReason::HandshakeTimeout:
      return "handshake-timeout";
    case EndReason::IdleTimeout:
      return "idle-timeout";
    case EndReason::Proxy:
      return "proxy";
    case EndReason::Reset:
      return "reset";
    case EndReason::RouteNoSni:
      return "route:no-sni";
    case EndReason::RouteNotTls:
      return "route:not-tls";
    case EndReason::RouteUnknownName:
      break;
  }
  return "route:unknown-name";
}

// Zero loops still give one shard, since shard() takes a remainder by the shard count and sum()
// reads the first element. The vector gets its final size here and cannot grow later: shards hold
// atomics and mutexes, which can be neither copied nor moved.
TunnelMetrics::TunnelMetrics(int tunnel, std::string name, size_t loops)
    : tunnel_(tunnel), name_(std::move(name)), shards_(loops > 0 ? loops : 1) {}

int64_t TunnelMetrics::active() const {
  int64_t n = 0;
  for (const TunnelShard& s : shards_) {
    n += s.active.value();
  }
  return n;
}

std::shared_ptr<TunnelMetrics> Metrics::add(int tunnel, std::string name, size_t loops) {
  auto m = std::make_shared<TunnelMetrics>(tunnel, std::move(name), loops);
  std::lock_guard lock(mu_);
  // New tunnels go in at the end of the configured part, not of the list. With live_ at 2 and one
  // left-out tunnel at index 2, the new one takes index 2 and the left-out one moves to 3.
  tunnels_.insert(tunnels_.begin() + static_cast<std::ptrdiff_t>(live_), m);
  ++live_;
  return m;
}

// Indexes past the configured tunnels reach left-out ones that are not yet pruned; an index beyond
// the list throws std::out_of_range.
std::shared_ptr<TunnelMetrics> Metrics::at(size_t i) const {
  std::lock_guard lock(mu_);
  return tunnels_.at(i);
}

size_t Metrics::size() const {
  std::lock_guard lock(mu_);
  return tunnels_.size();
}

// Builds the new list in two parts: first the reload's tunnels in their order, then those of the
// old list that it does not name. Each entry must hold a metrics object, as it is relabelled
// without a null check.
void Metrics::replace(std::vector<Entry> tunnels) {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<TunnelMetrics>> next;
  for (Entry& e : tunnels) {
    e.metrics->relabel(e.tunnel, std::move(e.name));
    next.push_back(std::move(e.metrics));
  }
  const size_t live = next.size();
  for (auto& t : tunnels_) {
    // Only the first live elements are searched, as the rest were appended by this loop. The
    // iterators are taken afresh each time because push_back may move the vector's storage.
    if (std::find(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(live), t) ==
        next.begin() + static_cast<std::ptrdiff_t>(live)) {
      next.push_back(std::move(t));
    }
  }
  tunnels_ = std::move(next);
  live_ = live;
  prune();
}

// The caller holds mu_. Only the part behind live_ is touched, so live_ stays right and a
// configured tunnel with no connections is kept. It is const, on a mutable list, so that render
// can call it.
void Metrics::prune() const {
  auto left = tunnels_.begin() + static_cast<std::ptrdiff_t>(live_);
  tunnels_.erase(
      std::remove_if(left, tunnels_.end(),
                     [](const std::shared_ptr<TunnelMetrics>& t) { return t->active() == 0; }),
      tunnels_.end());
}

void Metrics::reloaded(bool ok) {
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::lock_guard lock(mu_);
  // A failed reload leaves lastReload_ alone, so the exported time remains that of the last
  // success.
  if (ok) {
    ++reloadsOk_;
    lastReload_ = now;
  } else {
    ++reloadsFailed_;
  }
}

// Left-out tunnels still in the list count too, so the total does not drop at a reload while their
// connections run on.
int64_t Metrics::active() const {
  std::lock_guard lock(mu_);
  int64_t n = 0;
  for (const auto& t : tunnels_) {
    n += t->active();
  }
  return n;
}

std::string escapeLabelValue(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size();) {
    char32_t cp = 0;
    // A length of 0 means that no character could be decoded at i. One byte is then replaced and
    // decoding resumes at the next, so a run of undecodable bytes gives one U+FFFD for each.
    const size_t n = util::decodeUtf8(v, i, &cp);
    if (n == 0) {
      out += "\xef\xbf\xbd";
      ++i;
      continue;
    }
    // Looking at the first byte is enough: in UTF-8 these three characters are single bytes, and
    // no byte of a longer sequence can equal them.
    if (v[i] == '\\') {
      out += "\\\\";
    } else if (v[i] == '"') {
      out += "\\\"";
    } else if (v[i] == '\n') {
      out += "\\n";
    } else {
      out.append(v.substr(i, n));
    }
    i += n;
  }
  return out;
}

namespace {

// Builds the label block, such as {tunnel="2",name="web",le="0.1"}. The text in extra goes in
// unchanged, so its caller must have quoted and escaped it.
std::string labels(const TunnelMetrics& t, std::string_view extra = {}) {
  std::string s =
      "{tunnel=\"" + std::to_string(t.tunnel()) + "\",name=\"" + escapeLabelValue(t.name()) + "\"";
  if (!extra.empty()) {
    s += ',';
    s += extra;
  }
  s += '}';
  return s;
}

// A counter, gauge or histogram of one tunnel: the sum of its shards'.
template <class Get>
auto sum(const TunnelMetrics& t, Get get) {
  // The total takes the type that get returns, so gauges add up as signed numbers and counters as
  // unsigned ones.
  decltype(get(t.shards().front())) n = 0;
  for (const TunnelShard& s : t.shards()) {
    n += get(s);
  }
  return n;
}

// Must be written once per metric name, directly before its samples: the format wants all lines of
// one metric in a single group. That is why render loops over the tunnels inside each metric and
// not the other way round.
void header(std::string& out, const char* name, const char* type, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

std::string number(double v) {
  std::array<char, 32> buf{};
  std::snprintf(buf.data(), buf.size(), "%.9g", v);
  return buf.data();
}

}  // namespace

void TunnelMetrics::setCrls(std::vector<CrlUpdate> crls) {
  std::lock_guard lock(crlMu_);
  crls_ = std::move(crls);
}

std::vector<CrlUpdate> TunnelMetrics::crls() const {
  std::lock_guard lock(crlMu_);
  return crls_;
}

void TunnelMetrics::setBackends(BackendRowsFn rows) {
  std::lock_guard lock(crlMu_);
  backends_ = std::move(rows);
}

std::vector<BackendRow> TunnelMetrics::backends() const {
  std::lock_guard lock(crlMu_);
  // The function runs with crlMu_ held, and under render with the registry's lock as well. It must
  // therefore not call the methods of this tunnel or of the registry that take those locks, or it
  // would deadlock. In return, once setBackends has returned, the former function is no longer
  // running.
  return backends_ ? backends_() : std::vector<BackendRow>{};
}

std::string Metrics::render() const {
  // Held for the whole text, so that a reload cannot reorder or relabel tunnels between two
  // metrics.
  std::lock_guard lock(mu_);
  prune();
  std::string out;
  auto simple = [&](const char* name, const char* type, const char* help, auto get) {
    header(out, name, type, help);
    for (const auto& t : tunnels_) {
      out += name + labels(*t) + ' ' + std::to_string(sum(*t, get)) + '\n';
    }
  };
  auto histogram = [&](const char* name, const char* help, const Histogram TunnelShard::*m) {
    header(out, name, "histogram", help);
    for (const auto& t : tunnels_) {
      uint64_t cumulative = 0;
      // Goes one step past the bounds to take in +Inf. The format wants running totals: buckets
      // holding 2, 1 and 0 are written as 2, 3 and 3.
      for (size_t i = 0; i <= Histogram::kBounds.size(); ++i) {
        cumulative += sum(*t, [&](const TunnelShard& s) { return (s.*m).bucket(i); });
        const std::string le = i < Histogram::kBounds.size() ? Histogram::kBoundTexts[i] : "+Inf";
        out += std::string(name) + "_bucket" + labels(*t, "le=\"" + le + "\"") + ' ' +
               std::to_string(cumulative) + '\n';
      }
      // The count is the buckets' total, so that the +Inf bucket and the count always agree.
      const uint64_t nanos = sum(*t, [&](const TunnelShard& s) { return (s.*m).sumNanos(); });
      out += std::string(name) + "_sum" + labels(*t) + ' ' +
             number(static_cast<double>(nanos) / 1e9) + '\n';
      out += std::string(name) + "_count" + labels(*t) + ' ' + std::to_string(cumulative) + '\n';
    }
  };

  simple("kavrik_connections_accepted_total", "counter", "Connections accepted.",
         [](const TunnelShard& s) { return s.accepted.value(); });
  simple("kavrik_connections_active", "gauge", "Connections from accept to close.",
         [](const TunnelShard& s) { return s.active.value(); });
  header(out, "kavrik_connections_ended_total", "counter", "Connections ended, by reason.");
  for (const auto& t : tunnels_) {
    // The cast below relies on the enumerators running from 0 without gaps, with RouteUnknownName
    // last; kEndReasons is derived from it.
    for (size_t r = 0; r < kEndReasons; ++r) {
      // Only the reasons that occurred, as the counters of a reason text would show them.
      if (const uint64_t n = sum(*t, [r](const TunnelShard& s) { return s.ended[r].value(); })) {
        out += std::string("kavrik_connections_ended_total") +
               labels(*t,
                      std::string("reason=\"") + endReasonLabel(static_cast<EndReason>(r)) + "\"") +
               ' ' + std::to_string(n) + '\n';
      }
    }
  }
  auto byReason = [&](const char* name, const char* help, const ReasonCounters TunnelShard::*m,
                      bool always) {
    std::string rows;
    for (const auto& t : tunnels_) {
      // Merges the shards by reason, so that each label set appears once: timeout 2 in one shard
      // and timeout 1, missing 4 in another give missing 4 and timeout 3.
      std::map<std::string, uint64_t> reasons;
      for (const TunnelShard& s : t->shards()) {
        for (const auto& [reason, n] : (s.*m).snapshot()) {
          reasons[reason] += n;
        }
      }
      for (const auto& [reason, n] : reasons) {
        rows += name + labels(*t, "reason=\"" + escapeLabelValue(reason) + "\"") + ' ' +
                std::to_string(n) + '\n';
      }
    }
    // The rows are gathered before the header so that the header can be left out with them when
    // nothing was counted.
    if (always || !rows.empty()) {
      header(out, name, "counter", help);
      out += rows;
    }
  };
  byReason("kavrik_handshake_failures_total", "Client TLS handshakes that failed, by reason.",
           &TunnelShard::handshakeFailures, true);
  // Only once a listener that expects PROXY headers refused one.
  byReason("kavrik_proxy_header_errors_total", "PROXY headers refused, by reason.",
           &TunnelShard::proxyHeaderErrors, false);
  simple("kavrik_dial_failures_total", "counter", "Backend dials that failed.",
         [](const TunnelShard& s) { return s.dialFailures.value(); });
  simple("kavrik_bytes_up_total", "counter", "Bytes relayed from clients to the backend.",
         [](const TunnelShard& s) { return s.bytesUp.value(); });
  simple("kavrik_bytes_down_total", "counter", "Bytes relayed from the backend to clients.",
         [](const TunnelShard& s) { return s.bytesDown.value(); });
  histogram("kavrik_handshake_seconds", "Duration of client TLS handshakes.",
            &TunnelShard::handshakeSeconds);
  histogram("kavrik_dial_seconds", "Duration of backend dials.", &TunnelShard::dialSeconds);
  // Process-wide series.
  header(out, "kavrik_log_lines_dropped_total", "counter",
         "Connection log lines lost: the queue was full or the file took them only in part.");
  out += "kavrik_log_lines_dropped_total " + std::to_string(log_ != nullptr ? log_->dropped() : 0) +
         '\n';
  // Only where CRL files are used, so that the exposition of tunnels without stays as it was.
  std::string crlLines;
  for (const auto& t : tunnels_) {
    for (const CrlUpdate& c : t->crls()) {
      crlLines += "kavrik_crl_next_update_timestamp_seconds" +
                  labels(*t, "side=\"" + c.side + "\",file=\"" + escapeLabelValue(c.file) + "\"") +
                  ' ' + std::to_string(c.nextUpdate) + '\n';
    }
  }
  if (!crlLines.empty()) {
    header(out, "kavrik_crl_next_update_timestamp_seconds", "gauge",
           "When each CRL file is next updated, seconds since the epoch.");
    out += crlLines;
  }
  header(out, "kavrik_reloads_total", "counter", "Configuration reloads, by outcome.");
  out += "kavrik_reloads_total{result=\"ok\"} " + std::to_string(reloadsOk_) + '\n';
  out += "kavrik_reloads_total{result=\"failed\"} " + std::to_string(reloadsFailed_) + '\n';
  header(out, "kavrik_last_reload_success_timestamp_seconds", "gauge",
         "When the configuration was last reloaded, in seconds since the epoch; 0 before.");
  std::array<char, 32> when{};
  // Fixed notation, since the nine significant digits of number() would round a ten-digit epoch
  // time to tens of seconds.
  std::snprintf(when.data(), when.size(), "%.3f", lastReload_);
  out += std::string("kavrik_last_reload_success_timestamp_seconds ") + when.data() + '\n';
  // Only for tunnels with alternates, likewise.
  std::string upLines;
  std::string failureLines;
  // One pass fills both texts, so a tunnel's two metrics come from the same call of backends(),
  // while each metric's lines still stay together in the output.
  for (const auto& t : tunnels_) {
    for (const BackendRow& b : t->backends()) {
      const std::string l = labels(*t, "backend=\"" + escapeLabelValue(b.backend) + "\"");
      upLines += "kavrik_backend_up" + l + (b.up ? " 1\n" : " 0\n");
      failureLines +=
          "kavrik_backend_dial_failures_total" + l + ' ' + std::to_string(b.failures) + '\n';
    }
  }
  // Both texts gain a line for each backend, so this one test serves for the two.
  if (!upLines.empty()) {
    header(
        out, "kavrik_backend_up", "gauge",
        "Whether each backend of a tunnel with alternates is in use (1) or marked as failed (0).");
    out += upLines;
    header(out, "kavrik_backend_dial_failures_total", "counter",
           "Dial attempts that failed, per backend of a tunnel with alternates.");
    out += failureLines;
  }
  return out;
}

}  // namespace kavrik::ops

#include "ops/metrics.h"

#include <array>
#include <cstdio>

#include "util/unicode.h"

namespace kavrik::ops {

void Histogram::observe(std::chrono::nanoseconds d) {
  const double secs = std::chrono::duration<double>(d).count();
  size_t i = 0;
  while (i < kBounds.size() && secs > kBounds[i]) {
    ++i;
  }
  counts_[i].fetch_add(1, std::memory_order_relaxed);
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

void ReasonCounters::inc(std::string_view reason) {
  std::lock_guard lock(mu_);
  auto it = counts_.find(reason);
  if (it == counts_.end()) {
    it = counts_.emplace(std::string(reason), 0).first;
  }
  ++it->second;
}

std::map<std::string, uint64_t> ReasonCounters::snapshot() const {
  std::lock_guard lock(mu_);
  return {counts_.begin(), counts_.end()};
}

TunnelMetrics& Metrics::add(int tunnel, std::string name) {
  auto m = std::make_unique<TunnelMetrics>();
  m->tunnel = tunnel;
  m->name = std::move(name);
  tunnels_.push_back(std::move(m));
  return *tunnels_.back();
}

std::string escapeLabelValue(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size();) {
    char32_t cp = 0;
    const size_t n = util::decodeUtf8(v, i, &cp);
    if (n == 0) {
      out += "\xef\xbf\xbd";
      ++i;
      continue;
    }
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

std::string labels(const TunnelMetrics& t, std::string_view extra = {}) {
  std::string s =
      "{tunnel=\"" + std::to_string(t.tunnel) + "\",name=\"" + escapeLabelValue(t.name) + "\"";
  if (!extra.empty()) {
    s += ',';
    s += extra;
  }
  s += '}';
  return s;
}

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

std::string Metrics::render() const {
  std::string out;
  auto simple = [&](const char* name, const char* type, const char* help, auto get) {
    header(out, name, type, help);
    for (const auto& t : tunnels_) {
      out += name + labels(*t) + ' ' + std::to_string(get(*t)) + '\n';
    }
  };
  auto byReason = [&](const char* name, const char* help, const ReasonCounters TunnelMetrics::*m) {
    header(out, name, "counter", help);
    for (const auto& t : tunnels_) {
      for (const auto& [reason, n] : ((*t).*m).snapshot()) {
        out += name + labels(*t, "reason=\"" + escapeLabelValue(reason) + "\"") + ' ' +
               std::to_string(n) + '\n';
      }
    }
  };
  auto histogram = [&](const char* name, const char* help, const Histogram TunnelMetrics::*m) {
    header(out, name, "histogram", help);
    for (const auto& t : tunnels_) {
      const Histogram& h = (*t).*m;
      uint64_t cumulative = 0;
      for (size_t i = 0; i <= Histogram::kBounds.size(); ++i) {
        cumulative += h.bucket(i);
        const std::string le = i < Histogram::kBounds.size() ? Histogram::kBoundTexts[i] : "+Inf";
        out += std::string(name) + "_bucket" + labels(*t, "le=\"" + le + "\"") + ' ' +
               std::to_string(cumulative) + '\n';
      }
      // The count is the buckets' total, so that the +Inf bucket and the count always agree.
      out += std::string(name) + "_sum" + labels(*t) + ' ' + number(h.sumSeconds()) + '\n';
      out += std::string(name) + "_count" + labels(*t) + ' ' + std::to_string(cumulative) + '\n';
    }
  };

  simple("kavrik_connections_accepted_total", "counter", "Connections accepted.",
         [](const TunnelMetrics& t) { return t.accepted.value(); });
  simple("kavrik_connections_active", "gauge", "Connections from accept to close.",
         [](const TunnelMetrics& t) { return t.active.value(); });
  byReason("kavrik_connections_ended_total", "Connections ended, by reason.",
           &TunnelMetrics::ended);
  byReason("kavrik_handshake_failures_total", "Client TLS handshakes that failed, by reason.",
           &TunnelMetrics::handshakeFailures);
  simple("kavrik_dial_failures_total", "counter", "Backend dials that failed.",
         [](const TunnelMetrics& t) { return t.dialFailures.value(); });
  simple("kavrik_bytes_up_total", "counter", "Bytes relayed from clients to the backend.",
         [](const TunnelMetrics& t) { return t.bytesUp.value(); });
  simple("kavrik_bytes_down_total", "counter", "Bytes relayed from the backend to clients.",
         [](const TunnelMetrics& t) { return t.bytesDown.value(); });
  histogram("kavrik_handshake_seconds", "Duration of client TLS handshakes.",
            &TunnelMetrics::handshakeSeconds);
  histogram("kavrik_dial_seconds", "Duration of backend dials.", &TunnelMetrics::dialSeconds);
  return out;
}

}  // namespace kavrik::ops

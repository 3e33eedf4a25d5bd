#include "engine/failover.h"

#include <algorithm>
#include <utility>

#include "engine/net.h"
#include "util/strings.h"
#include "util/unicode.h"

// g++ 12 misreads the sized operator delete of Asio's coroutine frames as a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace kavrik::engine {
namespace {

constexpr std::chrono::seconds kDefaultFailTimeout{10};

BackendTarget targetOf(const std::string& addr, int32_t port, const std::string& unixPath,
                       const std::string& serverName) {
  BackendTarget t;
  t.overUnix = !unixPath.empty();
  t.address = t.overUnix ? unixAddressText(unixPath) : endpointText(addr, port);
  t.serverName = !serverName.empty() || t.overUnix ? serverName : addr;
  return t;
}

int64_t ticks(BackendState::Clock::time_point t) { return t.time_since_epoch().count(); }

}  // namespace

std::vector<BackendTarget> backendTargets(const config::TCPConnect& connect) {
  std::vector<BackendTarget> out;
  out.push_back(targetOf(connect.Addr, connect.Port, connect.Unix, connect.ServerName));
  if (connect.Alternates) {
    for (const config::Alternate& a : *connect.Alternates) {
      out.push_back(targetOf(a.Addr, a.Port, a.Unix,
                             a.ServerName.empty() ? connect.ServerName : a.ServerName));
    }
  }
  return out;
}

bool hasAlternates(const config::TCPConnect& connect) {
  return connect.Alternates && !connect.Alternates->empty();
}

bool sameBackends(const config::TCPConnect& before, const config::TCPConnect& after) {
  return backendTargets(before) == backendTargets(after);
}

Result<FailoverSettings> parseFailover(const config::TCPConnect& connect) {
  FailoverSettings s;
  const std::string mode = util::lowerUnicode(util::trimUnicodeSpace(connect.Failover));
  if (mode == "rr") {
    s.mode = FailoverMode::RoundRobin;
  } else if (!mode.empty() && mode != "prio") {
    return Error("invalid failover " + util::quote(connect.Failover) + " (prio or rr)");
  }
  if (connect.FailTimeout > 0) {
    s.failTimeout = std::chrono::seconds(connect.FailTimeout);
  } else if (connect.FailTimeout < 0) {
    s.failTimeout = std::chrono::seconds(0);
  } else {
    s.failTimeout = kDefaultFailTimeout;
  }
  return s;
}

Status checkAlternates(const config::TCPConnect& connect) {
  if (!connect.ConnectTLS || connect.ServerVerify == "skip") {
    return std::nullopt;
  }
  const std::vector<BackendTarget> targets = backendTargets(connect);
  for (size_t i = 1; i < targets.size(); ++i) {
    if (targets[i].overUnix && targets[i].serverName.empty()) {
      return Error("alternate " + std::to_string(i) + " (" + targets[i].address +
                   ") is a TLS backend on a UNIX socket with no host name: server-name is "
                   "required unless server-verify is skip");
    }
  }
  return std::nullopt;
}

BackendState::BackendState(size_t backends) : slots_(std::max<size_t>(backends, 1)) {}

std::vector<size_t> BackendState::order(FailoverMode mode, Clock::time_point now) {
  const size_t n = slots_.size();
  const uint64_t position =
      mode == FailoverMode::RoundRobin ? next_.fetch_add(1, std::memory_order_relaxed) : 0;
  std::vector<size_t> out;
  out.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    out.push_back(static_cast<size_t>((position + k) % n));
  }
  std::stable_partition(out.begin(), out.end(), [&](size_t i) { return !marked(i, now); });
  return out;
}

bool BackendState::failed(size_t i, Clock::time_point now, std::chrono::seconds failTimeout) {
  Slot& s = slots_.at(i);
  s.failures.fetch_add(1, std::memory_order_relaxed);
  int64_t until = s.markedUntil.load(std::memory_order_relaxed);
  const int64_t at = ticks(now);
  const int64_t next = ticks(now + failTimeout);
  // Of two loops that see the same backend fail at once, one opens the window.
  while (until <= at) {
    if (s.markedUntil.compare_exchange_weak(until, next, std::memory_order_relaxed)) {
      return true;
    }
  }
  return failTimeout.count() == 0;
}

void BackendState::succeeded(size_t i) {
  Slot& s = slots_.at(i);
  if (s.markedUntil.load(std::memory_order_relaxed) != 0) {
    s.markedUntil.store(0, std::memory_order_relaxed);
  }
}

bool BackendState::marked(size_t i, Clock::time_point now) const {
  return slots_.at(i).markedUntil.load(std::memory_order_relaxed) > ticks(now);
}

uint64_t BackendState::failures(size_t i) const {
  return slots_.at(i).failures.load(std::memory_order_relaxed);
}

std::shared_ptr<const Failover> makeFailover(const config::Tunnel& tunnel,
                                             const std::shared_ptr<const BackendDialer>& main,
                                             std::shared_ptr<BackendState> state) {
  const config::TCPConnect& connect = tunnel.Connect;
  if (!hasAlternates(connect)) {
    return nullptr;
  }
  auto f = std::make_shared<Failover>();
  auto settings = parseFailover(connect);
  if (settings) {
    f->settings = *settings;  // prepareSides has ended the run on an invalid one
  }
  for (BackendTarget& t : backendTargets(connect)) {
    std::shared_ptr<const BackendDialer> dialer =
        f->backends.empty() ? main : main->forBackend(t.overUnix, t.serverName);
    f->backends.push_back(Failover::Backend{std::move(t), std::move(dialer)});
  }
  f->state = state && state->size() == f->backends.size()
                 ? std::move(state)
                 : std::make_shared<BackendState>(f->backends.size());
  return f;
}

ops::BackendRowsFn backendRows(std::shared_ptr<const Failover> failover) {
  return [failover = std::move(failover)] {
    std::vector<ops::BackendRow> rows;
    const auto now = BackendState::Clock::now();
    for (size_t i = 0; i < failover->backends.size(); ++i) {
      rows.push_back(ops::BackendRow{failover->backends[i].target.address,
                                     !failover->state->marked(i, now),
                                     failover->state->failures(i)});
    }
    return rows;
  };
}

asio::awaitable<FailoverResult> dialFailover(const Failover& failover, int32_t timeout,
                                             const std::string& preface, console::Sink& out,
                                             const std::string& name) {
  BackendState& state = *failover.state;
  const std::vector<size_t> order = state.order(failover.settings.mode, BackendState::Clock::now());
  FailoverResult r;
  for (const size_t i : order) {
    const Failover::Backend& b = failover.backends[i];
    r.backend = i;
    ++r.attempts;
    auto stream =
        co_await b.dialer->dial(b.target.address, DialDeadline::fromSeconds(timeout), preface);
    if (stream) {
      state.succeeded(i);
      r.stream = std::move(stream);
      co_return r;
    }
    if (state.failed(i, BackendState::Clock::now(), failover.settings.failTimeout)) {
      out.warn("Failed to dial to backend server: %s.", {name}, stream.error());
    }
    r.stream = Error("every backend failed, the last with: " + stream.error().text);
  }
  co_return r;
}

}  // namespace kavrik::engine

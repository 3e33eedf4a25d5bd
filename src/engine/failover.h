// A tunnel with alternates (`connect.alternates`): its backends in the order each connection
// tries them, the passive marks of the backends whose dial failed and the round-robin position
// (BackendState, one per tunnel, shared by every event loop and kept across a reload that
// leaves the list unchanged), and the dial that fails over from one backend to the next.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/records.h"
#include "console/status.h"
#include "engine/sides.h"
#include "engine/stream.h"
#include "ops/metrics.h"
#include "util/error.h"

namespace kavrik::engine {

// One backend as a connection dials it.
struct BackendTarget {
  std::string address;  // the endpoint text, or unixAddressText for a UNIX socket
  bool overUnix = false;
  // The name a TLS backend's certificate is verified against (and sent as SNI): the backend's
  // own `server-name`, else the tunnel's, else its address; empty for a UNIX socket without one.
  std::string serverName;

  bool operator==(const BackendTarget&) const = default;
};

// The backends of connect: the main address (or unix) first, then the alternates in order.
std::vector<BackendTarget> backendTargets(const config::TCPConnect& connect);

// Whether connect has alternates, so that the failover dial and its reporting apply.
bool hasAlternates(const config::TCPConnect& connect);

// Whether two connect records name the same backends in the same order (addresses, sockets
// and verified names): a reload keeps the tunnel's BackendState then, and starts a new one
// otherwise.
bool sameBackends(const config::TCPConnect& before, const config::TCPConnect& after);

enum class FailoverMode { Prio, RoundRobin };

struct FailoverSettings {
  FailoverMode mode = FailoverMode::Prio;
  // How long a backend whose dial failed is skipped; zero (from a negative `fail-timeout`):
  // never.
  std::chrono::seconds failTimeout{10};
};

// `connect.failover` ("", "prio" or "rr", trimmed, in any case) and `connect.fail-timeout`
// (0: 10 s; negative: no marks). Any other failover value is an error, which ends the run with
// the connect settings' message.
Result<FailoverSettings> parseFailover(const config::TCPConnect& connect);

// The checks of the alternates: a TLS backend on a UNIX socket needs a name to verify (its own
// or the tunnel's `server-name`) unless `server-verify` is skip. None for the main backend,
// which prepareSides checks itself.
Status checkAlternates(const config::TCPConnect& connect);

// The mark of every backend of one tunnel and its round-robin position. Written by connections
// on every event loop: the position once per connection (a relaxed atomic, the one counter of
// the connection path shared across loops), the marks only when a dial fails or a marked
// backend answers again.
class BackendState {
 public:
  using Clock = std::chrono::steady_clock;

  explicit BackendState(size_t backends);
  BackendState(const BackendState&) = delete;
  BackendState& operator=(const BackendState&) = delete;

  size_t size() const { return slots_.size(); }

  // The order a new connection tries the backends in: from the first (prio) or from the next
  // position (round robin, which advances it), the backends not marked at now first, then the
  // marked ones, so that stale marks never leave a connection with nothing to try.
  std::vector<size_t> order(FailoverMode mode, Clock::time_point now);

  // A dial of backend i failed at now: it is marked until now + failTimeout unless it is marked
  // already. True when this failure opened the mark's window (it is then reported, once per
  // window); always true with a zero failTimeout.
  bool failed(size_t i, Clock::time_point now, std::chrono::seconds failTimeout);
  // A dial of backend i succeeded: its mark, if any, is lifted.
  void succeeded(size_t i);

  bool marked(size_t i, Clock::time_point now) const;
  // Failed dials of backend i, for the metrics.
  uint64_t failures(size_t i) const;

 private:
  struct Slot {
    std::atomic<int64_t> markedUntil{0};  // Clock ticks; at or before now: not marked
    std::atomic<uint64_t> failures{0};
  };

  std::vector<Slot> slots_;  // made once, never resized (atomics do not move)
  std::atomic<uint64_t> next_{0};
};

// What every connection of a tunnel with alternates shares: its backends with their dialers,
// the settings, and the state.
struct Failover {
  struct Backend {
    BackendTarget target;
    std::shared_ptr<const BackendDialer> dialer;
  };
  std::vector<Backend> backends;
  FailoverSettings settings;
  std::shared_ptr<BackendState> state;
};

// The failover of tunnel, whose main backend dialer is main (plainDialer or openTlsBackend's):
// every alternate gets main's dialer for its own socket kind and name. state: the one a reload
// carries over (see sameBackends); null or of another size, a new one is made. Null when the
// tunnel has no alternates.
std::shared_ptr<const Failover> makeFailover(const config::Tunnel& tunnel,
                                             const std::shared_ptr<const BackendDialer>& main,
                                             std::shared_ptr<BackendState> state = nullptr);

// The rows of `kavrik_backend_up` and `kavrik_backend_dial_failures_total` for failover.
ops::BackendRowsFn backendRows(std::shared_ptr<const Failover> failover);

struct FailoverResult {
  Result<std::unique_ptr<Stream>> stream = Error("no backend");
  size_t backend = 0;  // the one used, or the last one tried
  int attempts = 0;
};

// Dials the backends of failover in the order of its state, each attempt within its own
// time-out of timeout seconds (as `connect.timeout`), until one connects (and completes its
// TLS handshake); each is sent preface first. A failure that opens a backend's mark is warned
// to out as "Failed to dial to backend server: NAME." with its cause; when every backend
// failed, the error returned says so and the caller warns once more.
asio::awaitable<FailoverResult> dialFailover(const Failover& failover, int32_t timeout,
                                             const std::string& preface, console::Sink& out,
                                             const std::string& name);

}  // namespace kavrik::engine

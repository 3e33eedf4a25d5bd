#include "engine/relay.h"

#include <fcntl.h>

#include <algorithm>
#include <asio/bind_allocator.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <functional>
#include <memory>
#include <utility>

#include "engine/buffers.h"

namespace kavrik::engine {
namespace {

static_assert(kRelayChunk <= kBufferBytes);

std::error_code lastError() { return {errno, std::system_category()}; }

using Clock = std::chrono::steady_clock;

// The time of a byte moved, read at every write of a spell: the kernel's coarse clock, which
// costs no system call and no reading of the hardware counter, rounded up by its resolution
// (the time of the last tick) so that it is never earlier than the steady clock's reading
// (the same clock, with the same origin), against which the timer runs.
Clock::time_point coarseNow() noexcept {
  static const Clock::duration kTick = [] {
    timespec res{};
    ::clock_getres(CLOCK_MONOTONIC_COARSE, &res);
    return std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(res.tv_sec) +
                                                       std::chrono::nanoseconds(res.tv_nsec));
  }();
  timespec ts{};
  if (::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) {
    return Clock::now();
  }
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
             std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec))) +
         kTick;
}

// One direction of a relay, client to backend or backend to client: where its bytes come
// from and go, and what it has moved.
struct Direction {
  Stream& source;
  Stream& sink;
  std::atomic<uint64_t>* shown;  // the count other threads read, or none
  uint64_t moved = 0;
  Clock::time_point last{};  // of its last byte, or the relay's start (coarseNow)

  void add(size_t n) {
    moved += n;
    last = coarseNow();
    if (shown != nullptr) {
      shown->store(moved, std::memory_order_relaxed);
    }
  }
};

// Gives a handler's operation a block of its own size. Asio's default reuses a block its
// thread kept from an earlier operation, of whatever size that one had (an accept, a timed
// handshake step: twice a wait's size); a wait that lasts while a connection idles would keep
// such a block for as long.
template <class T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() = default;
  template <class U>
  explicit ExactAllocator(const ExactAllocator<U>& /*other*/) noexcept {}
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
  friend bool operator==(ExactAllocator /*a*/, ExactAllocator /*b*/) noexcept { return true; }
};

// Gives the other connections of this thread their turn: the rest of the spell runs after
// the handlers already queued, the event loop's poll for new events among them. The spell
// resumes by itself, buffer in hand, rather than through a wait on its source, which would
// cost a round through the reactor for a source known to have bytes ready.
asio::awaitable<void> yieldTurn(Stream& from) {
  co_await asio::post(from.executor(), asio::use_awaitable);
}

// A spell through a buffer of the process, held only for the spell. Returns would_block, eof
// or a failure, as the cycle in relay.h takes them.
//
// Each round gathers what the source has ready and writes it out in full, in order, before
// the source is read again. A plain read shorter than the buffer most likely drained the
// socket, so the round and the spell end there: waiting costs less than a read that finds
// nothing. A source that reads a record at a time (TLS: at most 16 KiB per read) says nothing
// by a short read, so it is read again until it would block, the buffer is full, or the
// stream says its last receive drained the socket and nothing is left inside it; all of that
// goes out with one write.
asio::awaitable<std::error_code> copySpell(Direction& d) {
  Stream& from = d.source;
  Buffer buf = takeBuffer();
  const std::span<std::byte> space(buf.get(), kRelayChunk);
  const bool byRecords = from.readsEndAtRecords();
  size_t spent = 0;
  for (;;) {
    size_t have = 0;
    std::error_code end;
    while (have < space.size()) {
      const ReadResult r = co_await from.readSome(space.subspan(have));
      if (r.ec) {
        end = r.ec;
        break;
      }
      if (r.n == 0) {
        end = asio::error::eof;
        break;
      }
      have += r.n;
      if (!byRecords || from.ranDry()) {
        if (have < space.size()) {
          end = asio::error::would_block;
        }
        break;
      }
    }
    // What was read before a failure (a record cut short after whole ones) still goes out.
    if (have > 0) {
      if (auto ec = co_await d.sink.writeAll(space.first(have))) {
        co_return ec;
      }
      d.add(have);
    }
    if (end) {
      giveBuffer(std::move(buf));
      co_return end;
    }
    spent += have;
    if (spent >= kSpellBudget) {
      spent = 0;
      co_await yieldTurn(from);
    }
  }
}

// The same through a pipe with splice(2): the bytes never enter the process.
asio::awaitable<std::error_code> spliceSpell(Direction& d, Pipe pipe) {
  Stream& from = d.source;
  Stream& to = d.sink;
  constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
  size_t spent = 0;
  for (;;) {
    const int in = from.nativeHandle();
    if (in < 0) {
      co_return asio::error::bad_descriptor;
    }
    const ssize_t n = ::splice(in, nullptr, pipe.writeEnd(), nullptr, kRelayChunk, kFlags);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      const std::error_code ec =
          (errno == EAGAIN || errno == EWOULDBLOCK) ? asio::error::would_block : lastError();
      givePipe(std::move(pipe));  // still empty
      co_return ec;
    }
    if (n == 0) {
      givePipe(std::move(pipe));
      co_return asio::error::eof;
    }
    for (auto left = static_cast<size_t>(n); left > 0;) {
      const int out = to.nativeHandle();
      if (out < 0) {
        co_return asio::error::bad_descriptor;
      }
      const ssize_t m = ::splice(pipe.readEnd(), nullptr, out, nullptr, left, kFlags);
      if (m > 0) {
        left -= static_cast<size_t>(m);
        d.add(static_cast<size_t>(m));
        continue;
      }
      if (m < 0 && errno == EINTR) {
        continue;
      }
      if (m < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        co_return lastError();
      }
      if (m == 0) {
        co_return asio::error::broken_pipe;
      }
      if (auto ec = co_await to.waitFor(asio::socket_base::wait_write)) {
        co_return ec;
      }
    }
    if (static_cast<size_t>(n) < kRelayChunk) {
      givePipe(std::move(pipe));
      co_return asio::error::would_block;
    }
    spent += static_cast<size_t>(n);
    if (spent >= kSpellBudget) {
      spent = 0;
      co_await yieldTurn(from);  // the pipe is empty again
    }
  }
}

// The time limits' state of a relay, made when a limit first applies (an idle limit at the
// start, the fin limit at the first clean end), so that a relay without one, or idling with
// both directions open, holds no room for it.
struct LimitState {
  std::unique_ptr<asio::steady_timer> timer;             // made when first set
  Clock::time_point timerAt = Clock::time_point::max();  // max: not waiting
  const Direction* cleanEnd = nullptr;                   // the direction that ended cleanly first
  Clock::time_point cleanEndAt;
};

// The state of one relay, shared by its two directions: the handler of each direction's wait
// or spell holds it, and the last to go takes the streams with it.
struct Relay {
  Relay(std::unique_ptr<Stream> c, std::unique_ptr<Stream> b, RelayCounts* counts)
      : client(std::move(c)),
        backend(std::move(b)),
        up{*client, *backend, counts != nullptr ? &counts->up : nullptr},
        down{*backend, *client, counts != nullptr ? &counts->down : nullptr} {}

  std::unique_ptr<Stream> client;
  std::unique_ptr<Stream> backend;
  Direction up;    // client to backend
  Direction down;  // backend to client
  RelayLimits limits;
  std::unique_ptr<LimitState> limitState;
  std::function<void(const RelayOutcome&)> done;             // after both streams are closed
  std::shared_ptr<void> keep;                                // what done needs, held as long
  RelayOutcome::Side firstEnd = RelayOutcome::Side::Client;  // the outcome's, once anyEnded
  RelayOutcome::End how = RelayOutcome::End::Eof;
  uint8_t running = 2;  // directions not ended yet
  bool splice = false;
  bool anyEnded = false;

  RelayOutcome::Side sideOf(const Direction& d) const noexcept {
    return &d == &up ? RelayOutcome::Side::Client : RelayOutcome::Side::Backend;
  }
  LimitState& limitsNow() {
    if (!limitState) {
      limitState = std::make_unique<LimitState>();
    }
    return *limitState;
  }

  RelayTimes times() const {
    RelayTimes t;
    t.lastByte = std::max(up.last, down.last);
    if (limitState && limitState->cleanEnd != nullptr) {
      const Direction& other = limitState->cleanEnd == &up ? down : up;
      t.otherSince = std::max(limitState->cleanEndAt, other.last);
    }
    return t;
  }

  // Closing both wakes the opposite direction, which then fails and ends too.
  void closeBoth() noexcept {
    backend->close();
    client->close();
  }
  // The same with a reset on both connections.
  void abortBoth() noexcept {
    backend->abort();
    client->abort();
  }
};

using RelayPtr = std::shared_ptr<Relay>;

// Ends the relay whose limit why ran out.
void cut(Relay& r, RelayOutcome::End why) noexcept {
  if (!r.anyEnded) {
    r.anyEnded = true;
    r.how = why;
  } else if (why == RelayOutcome::End::Fin) {
    r.how = why;  // firstEnd stays the direction that had ended
  }
  r.abortBoth();  // both directions then fail and end
}

// Sets the timer for the nearest time limit, or ends the relay when one has run out. When the
// timer fires it looks again: a relay that moved bytes meanwhile waits until its last byte
// plus the limit.
void watchLimits(const RelayPtr& r) noexcept {
  try {
    const LimitCheck c = checkLimits(Clock::now(), r->times(), r->limits);
    if (c.ranOut) {
      cut(*r, *c.ranOut);
      return;
    }
    LimitState& st = r->limitsNow();
    if (c.next == Clock::time_point::max() || c.next == st.timerAt) {
      return;
    }
    if (!st.timer) {
      st.timer = std::make_unique<asio::steady_timer>(r->client->executor());
    }
    st.timerAt = c.next;
    st.timer->expires_at(c.next);
    st.timer->async_wait([r](const std::error_code& ec) {
      if (ec || r->running == 0) {
        return;
      }
      r->limitState->timerAt = Clock::time_point::max();
      watchLimits(r);
    });
  } catch (...) {
    // Without its timer the relay goes on without time limits.
  }
}

// Direction d of relay r has ended, by a failure or cleanly.
void ended(const RelayPtr& r, const Direction& d, bool failed) noexcept {
  Relay& relay = *r;
  bool cleanFirst = false;
  if (!relay.anyEnded) {
    relay.anyEnded = true;
    relay.firstEnd = relay.sideOf(d);
    relay.how = failed ? RelayOutcome::End::Reset : RelayOutcome::End::Eof;
    cleanFirst = !failed;
  }
  if (failed) {
    relay.closeBoth();
  }
  if (--relay.running == 0) {
    relay.closeBoth();
    if (relay.limitState && relay.limitState->timer) {
      try {
        relay.limitState->timer->cancel();
      } catch (...) {
        // The timer then fires and finds the relay over.
      }
    }
    if (relay.done) {
      const RelayOutcome outcome{relay.up.moved, relay.down.moved, relay.firstEnd, relay.how};
      try {
        relay.done(outcome);
      } catch (...) {
        // A report that cannot be made (out of memory) is dropped.
      }
    }
  } else if (cleanFirst && relay.limits.fin.count() > 0) {
    try {
      LimitState& st = relay.limitsNow();
      st.cleanEnd = &d;
      st.cleanEndAt = coarseNow();
    } catch (...) {
      return;  // without room for the fin limit, the relay goes on without it
    }
    watchLimits(r);
  }
}

void arm(const RelayPtr& r, Direction& d) noexcept;

// One spell of a direction, with a pipe when the relay splices and one is to be had; its eof
// is passed on to the sink before the direction ends.
asio::awaitable<std::error_code> spell(Direction& d, bool splice, const uint8_t& running) {
  Pipe pipe;
  if (splice) {
    pipe = takePipe();
  }
  // Without a pipe (descriptors exhausted) this spell copies instead.
  std::error_code ec = pipe.ok() ? co_await spliceSpell(d, std::move(pipe)) : co_await copySpell(d);
  if (ec == asio::error::eof) {
    // Keep the opposite direction going: a client that shuts down its sending side still
    // wants the backend's whole reply. When the other way is over already, both connections
    // close next, and the close ends the sending side.
    // (Two statements, not one conditional co_await: g++ 12 destroys the temporaries of such
    // an expression twice.)
    std::error_code shut;
    if (running == 1) {
      shut = co_await d.sink.shutdownBeforeClose();
    } else {
      shut = co_await d.sink.shutdownWrite();
    }
    if (shut) {
      co_return shut;
    }
  }
  co_return ec;
}

void startSpell(const RelayPtr& r, Direction& d) noexcept {
  try {
    asio::co_spawn(r->client->executor(), spell(d, r->splice, r->running),
                   [r, &d](const std::exception_ptr& e, std::error_code ec) {
                     if (e) {
                       ec = asio::error::no_memory;
                     }
                     if (ec == asio::error::would_block) {
                       arm(r, d);
                     } else {
                       ended(r, d, ec != asio::error::eof);
                     }
                   });
  } catch (...) {
    ended(r, d, true);
  }
}

// The arm step of a direction: a spell at once when its source is readable now, else one wait.
void arm(const RelayPtr& r, Direction& d) noexcept {
  try {
    Stream& from = d.source;
    if (from.readableNow()) {
      startSpell(r, d);
      return;
    }
    if (!from.socket().is_open()) {
      ended(r, d, true);
      return;
    }
    auto woken = [r, &d](const std::error_code& ec) {
      if (ec) {
        ended(r, d, true);
      } else {
        startSpell(r, d);
      }
    };
    // Bound to the loop's own executor type, the wait keeps no second polymorphic executor
    // for its completion; it still completes on the loop's thread.
    auto& socket = from.socket();
    const asio::any_io_executor ex = socket.get_executor();
    if (const auto* loop = ex.target<asio::io_context::executor_type>()) {
      socket.async_wait(asio::socket_base::wait_read,
                        asio::bind_allocator(ExactAllocator<void>(),
                                             asio::bind_executor(*loop, std::move(woken))));
    } else {
      socket.async_wait(asio::socket_base::wait_read,
                        asio::bind_allocator(ExactAllocator<void>(), std::move(woken)));
    }
  } catch (...) {
    ended(r, d, true);
  }
}

}  // namespace

LimitCheck checkLimits(Clock::time_point now, const RelayTimes& times, const RelayLimits& limits) {
  const Clock::time_point never = Clock::time_point::max();
  const Clock::time_point idleAt = limits.idle.count() > 0 ? times.lastByte + limits.idle : never;
  const Clock::time_point finAt =
      limits.fin.count() > 0 && times.otherSince ? *times.otherSince + limits.fin : never;
  LimitCheck c;
  c.next = std::min(idleAt, finAt);
  if (c.next != never && now >= c.next) {
    c.ranOut = idleAt <= finAt ? RelayOutcome::End::Idle : RelayOutcome::End::Fin;
    c.next = never;
  }
  return c;
}

bool outOfDescriptors(const std::error_code& ec) {
  // Asio's failures carry a system category of its own, apart from the standard library's.
  const std::error_category& c = ec.category();
  const bool system = c == asio::error::get_system_category() || c == std::system_category() ||
                      c == std::generic_category();
  return system && (ec.value() == EMFILE || ec.value() == ENFILE);
}

void pipeAndClose(std::unique_ptr<Stream> client, std::unique_ptr<Stream> backend,
                  RelayOptions opts) {
  const bool splice = client->rawBytes() && backend->rawBytes();
  RelayPtr r;
  try {
    r = std::make_shared<Relay>(std::move(client), std::move(backend), opts.counts);
  } catch (...) {
    return;  // out of memory: both connections close with their streams
  }
  r->splice = splice;
  r->done = std::move(opts.done);
  r->keep = std::move(opts.keep);
  r->limits = {opts.idle, opts.fin};
  r->up.last = r->down.last = coarseNow();
  if (r->limits.idle.count() > 0) {
    watchLimits(r);
  }
  arm(r, r->down);
  arm(r, r->up);
}

}  // namespace kavrik::engine

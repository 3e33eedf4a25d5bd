// The two-way relay between a client connection and its backend connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>

#include "engine/buffers.h"  // the thread cache: kPipeCacheDepth, releaseThreadCaches
#include "engine/stream.h"

namespace kavrik::engine {

// The most one direction gathers for one write; also the most it holds while its peer is
// slow.
inline constexpr size_t kRelayChunk = size_t{64} * 1024;

// Bytes one direction moves in a busy spell before the other connections of its thread have
// their turn, so that a sender that keeps its socket full cannot starve them. Sixteen chunks:
// with four (256 KiB), eight TLS streams on one loop moved 4-9 % less per CPU second, for a
// fairness of 0.98 against 0.94-0.96 now.
inline constexpr size_t kSpellBudget = size_t{1024} * 1024;

// How a relay went, told once both streams are closed.
struct RelayOutcome {
  uint64_t up = 0;                                              // bytes from client to backend
  uint64_t down = 0;                                            // bytes from backend to client
  enum class Side { Client, Backend } firstEnd = Side::Client;  // the direction that ended first
  enum class End { Eof, Reset, Idle, Fin } how = End::Eof;      // how that direction ended
};

// The bytes a running relay has moved so far, readable from any thread.
struct RelayCounts {
  std::atomic<uint64_t> up{0};
  std::atomic<uint64_t> down{0};
};

struct RelayOptions {
  // No byte either way for this long ends the relay (End::Idle); zero or less: never.
  std::chrono::seconds idle{0};
  // Once one direction has ended cleanly, no byte the other way for this long ends the relay
  // (End::Fin); zero or less: never.
  std::chrono::seconds fin{0};
  // Runs on the relay's executor once both directions have ended and both streams are closed.
  std::function<void(const RelayOutcome&)> done;
  // Held by the relay until done has run: what done needs alive, so that done itself can be
  // small enough to be kept without an allocation of its own.
  std::shared_ptr<void> keep;
  // When given, kept up to date as bytes move; it must outlive the relay (done may own it).
  RelayCounts* counts = nullptr;
};

// Relays both ways until both directions have ended; it returns without waiting for that and
// owns both streams from now on. Each direction (client to backend, backend to client) goes
// round this cycle by itself:
//
//   arm      one wait on the source socket: all an idle direction holds (no buffer, no pipe,
//    |       no coroutine frame)
//    | the source is readable
//    v
//   spell    with a buffer or a pipe: reads what the source has ready and writes all of it to
//    |       the sink before reading again, until the source runs dry; every kSpellBudget
//    |       bytes the thread's other connections have their turn
//    +-- would_block --> arm again
//    +-- eof ----------> shut down the sink's write side; this direction is over, the other
//    |                   goes on (a half-closed client still gets the whole reply)
//    +-- failure ------> close both streams; the other direction then fails and ends too
//
//   time limits, one timer: a whole opts.idle without a byte either way, or, once one
//   direction is over, a whole opts.fin without a byte the other way --> reset both (a cut
//   relay must not look like one that ended cleanly)
//   both directions over --> close the backend, then the client --> opts.done(outcome)
//
// The outcome's firstEnd and how come from the first direction to end (eof: Eof, failure:
// Reset), or the idle limit when it cut both before either ended (Idle), or the fin limit
// (Fin, with firstEnd the direction that had ended).
//
// A spell between two streams of raw bytes (plain TCP) moves them with splice(2) through a
// pipe, otherwise through a buffer of the process. Both streams must live on the executor this
// runs on. The process must ignore SIGPIPE (splice cannot suppress it per call).
void pipeAndClose(std::unique_ptr<Stream> client, std::unique_ptr<Stream> backend,
                  RelayOptions opts = {});

// A relay's time limits, counted from the times in RelayTimes; zero or less: none.
struct RelayLimits {
  std::chrono::seconds idle{0};  // RelayOptions::idle
  std::chrono::seconds fin{0};   // RelayOptions::fin
};

// What the limits count from. Each byte moved is noted at a time no earlier than the real one
// (a coarse clock, rounded up), so that no limit runs out early.
struct RelayTimes {
  std::chrono::steady_clock::time_point lastByte;  // either way, or the relay's start
  // Once one direction has ended cleanly: the later of that end and the other way's last byte.
  std::optional<std::chrono::steady_clock::time_point> otherSince;
};

// What the relay's one timer does at now: end the relay (ranOut: End::Idle or End::Fin, the
// limit that ran out first), or wait until next (max: no limit applies).
struct LimitCheck {
  std::optional<RelayOutcome::End> ranOut;
  std::chrono::steady_clock::time_point next = std::chrono::steady_clock::time_point::max();
};
LimitCheck checkLimits(std::chrono::steady_clock::time_point now, const RelayTimes& times,
                       const RelayLimits& limits);

// True for the failures of a full descriptor table: the process's (EMFILE) or the system's
// (ENFILE).
bool outOfDescriptors(const std::error_code& ec);

}  // namespace kavrik::engine

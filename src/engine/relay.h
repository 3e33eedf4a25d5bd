// The two-way relay between a client connection and its backend connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <system_error>

#include "engine/buffers.h"  // the thread cache: kPipeCacheDepth, releaseThreadCaches
#include "engine/stream.h"

namespace kavrik::engine {

// The most one direction gathers for one write; also the most it holds while its peer is
// slow.
inline constexpr size_t kRelayChunk = size_t{64} * 1024;

// Bytes one direction moves in a busy spell before the other connections of its thread have
// their turn, so that a sender that keeps its socket full cannot starve them.
inline constexpr size_t kSpellBudget = size_t{256} * 1024;

// How a relay went, told once both streams are closed.
struct RelayOutcome {
  uint64_t up = 0;                                              // bytes from client to backend
  uint64_t down = 0;                                            // bytes from backend to client
  enum class Side { Client, Backend } firstEnd = Side::Client;  // the direction that ended first
  enum class End { Eof, Reset, Idle } how = End::Eof;           // how that direction ended
};

// The bytes a running relay has moved so far, readable from any thread.
struct RelayCounts {
  std::atomic<uint64_t> up{0};
  std::atomic<uint64_t> down{0};
};

struct RelayOptions {
  // No byte either way for this long ends the relay (End::Idle); zero or less: never.
  std::chrono::seconds idle{0};
  // Runs on the relay's executor once both directions have ended and both streams are closed.
  std::function<void(const RelayOutcome&)> done;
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
//   idle timer (opts.idle): a whole period without a byte either way --> close both
//   both directions over --> close the backend, then the client --> opts.done(outcome)
//
// The outcome's firstEnd and how come from the first direction to end (eof: Eof, failure:
// Reset), or the idle timer when it closed both before either ended (Idle).
//
// A spell between two streams of raw bytes (plain TCP) moves them with splice(2) through a
// pipe, otherwise through a buffer of the process. Both streams must live on the executor this
// runs on. The process must ignore SIGPIPE (splice cannot suppress it per call).
void pipeAndClose(std::unique_ptr<Stream> client, std::unique_ptr<Stream> backend,
                  RelayOptions opts = {});

// True for the failures of a full descriptor table: the process's (EMFILE) or the system's
// (ENFILE).
bool outOfDescriptors(const std::error_code& ec);

}  // namespace kavrik::engine

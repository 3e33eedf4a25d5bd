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

// Relays both ways until both directions have ended, started without waiting for it: it owns
// both streams from now on, and an idle relay holds no coroutine frame, only one wait per
// direction. Between two streams of raw bytes (plain TCP) the bytes move with splice(2)
// through a pipe, otherwise through a buffer of the process. When one direction reaches a clean end
// of stream, the sending side of the other connection is shut down and the opposite
// direction goes on until it ends as well; then the backend and after it the client are
// closed. A failure in either direction (reset, failed write) closes both at once. What a
// direction reads of what its source has ready is written out in full, in order, before it
// reads again; nothing is held back while the source is idle, and an idle direction holds no
// buffer. A busy direction lets the thread's other connections have their turn after every
// kSpellBudget bytes. Both streams must live on the executor this runs on. Returns after both
// are closed; then opts.done, when given, is called with the byte counts and how it ended.
// With opts.idle, a relay that moves no byte either way for that long is ended (both closed).
// The process must ignore SIGPIPE (splice cannot suppress it per call).
void pipeAndClose(std::unique_ptr<Stream> client, std::unique_ptr<Stream> backend,
                  RelayOptions opts = {});

// True for the failures of a full descriptor table: the process's (EMFILE) or the system's
// (ENFILE).
bool outOfDescriptors(const std::error_code& ec);

}  // namespace kavrik::engine

// The two-way relay between a client connection and its backend connection.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <system_error>

#include "engine/stream.h"

namespace kavrik::engine {

// Bytes moved per read; also the most one direction holds while its peer is slow.
inline constexpr size_t kRelayChunk = 64 * 1024;

// Idle splice pipes each thread keeps for its next spliced transfer; each holds two
// descriptors, so a thread keeps at most twice this many descriptors besides its sockets.
inline constexpr size_t kPipeCacheDepth = 4;

struct RelayOptions {
  // Let plain-to-plain relays move bytes with splice(2) through a pipe instead of through
  // a buffer of the process.
  bool splice = true;
  // Called once, after both directions have ended and both streams are closed.
  std::function<void()> onEnd = nullptr;
};

// True for the failures of a full descriptor table: the process's (EMFILE) or the system's
// (ENFILE).
bool OutOfDescriptors(const std::error_code& ec);

// Gives the calling thread's idle relay buffers and splice pipes back to the system. Every
// thread also drops its cached pipes on its next transfer after any thread ran out of
// descriptors.
void ReleaseThreadCaches();

// Relays both ways until both directions have ended. When one direction reaches a clean end
// of stream, the sending side of the other connection is shut down and the opposite
// direction goes on until it ends as well; then the backend and after it the client are
// closed. A failure in either direction (reset, failed write) closes both at once. Each read
// is written out in full before the next read of that direction, and an idle direction holds
// no buffer. Both streams must live on the executor this runs on. Returns after both are
// closed. The process must ignore SIGPIPE (splice cannot suppress it per call).
asio::awaitable<void> pipeAndClose(std::unique_ptr<Stream> client, std::unique_ptr<Stream> backend,
                                   RelayOptions options = {});

// The same relay, started without waiting for it: it owns both streams from now on. An idle
// relay holds no coroutine frame, only one wait per direction.
void startRelay(std::unique_ptr<Stream> client, std::unique_ptr<Stream> backend,
                RelayOptions options = {});

}  // namespace kavrik::engine

// The two-way relay between a client connection and its backend connection.
#pragma once

#include <cstddef>
#include <memory>

#include "engine/stream.h"

namespace kavrik::engine {

// Bytes moved per read; also the most one direction holds while its peer is slow.
inline constexpr size_t kRelayChunk = 64 * 1024;

// Relays both ways until both directions have ended, started without waiting for it: it owns
// both streams from now on, and an idle relay holds no coroutine frame, only one wait per
// direction. Between two streams of raw bytes (plain TCP) the bytes move with splice(2)
// through a pipe, otherwise through a buffer of the process. When one direction reaches a clean end
// of stream, the sending side of the other connection is shut down and the opposite
// direction goes on until it ends as well; then the backend and after it the client are
// closed. A failure in either direction (reset, failed write) closes both at once. Each read
// is written out in full before the next read of that direction, and an idle direction holds
// no buffer. Both streams must live on the executor this runs on. Returns after both are
// closed. The process must ignore SIGPIPE (splice cannot suppress it per call).
void pipeAndClose(std::unique_ptr<Stream> client, std::unique_ptr<Stream> backend);

}  // namespace kavrik::engine

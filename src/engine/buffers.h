// Transfer buffers of the event loops: blocks of the process's memory, and pipes through which
// splice(2) moves a relay's bytes past the process. One is taken for one busy spell of a
// connection (a relay moving a chunk, a TLS stream gathering the records it sends) and given
// back at its end, so an idle connection holds none. Each thread keeps a few idle ones in its
// cache for its next spell; beyond that they go back to the system, so memory and descriptors
// follow the transfers in flight.
#pragma once

#include <cstddef>
#include <memory>

#include "util/unique_fd.h"

namespace kavrik::engine {

// The size of every buffer: a relay chunk of 64 KiB, or four whole TLS records with their
// framing, gathered for one write.
inline constexpr size_t kBufferBytes = size_t{72} * 1024;

// Idle buffers each thread keeps for its next busy connection.
inline constexpr size_t kBufferCacheDepth = 16;

// Idle splice pipes each thread keeps for its next spliced transfer; each holds two
// descriptors, so a thread keeps at most twice this many descriptors besides its sockets.
inline constexpr size_t kPipeCacheDepth = 4;

// An owned block of bytes of no fixed type: the array form of unique_ptr is the point here.
using Buffer = std::unique_ptr<std::byte[]>;  // NOLINT(modernize-avoid-c-arrays)

// A buffer of kBufferBytes from the calling thread's cache, or a new one. Throws
// std::bad_alloc when memory runs out.
Buffer takeBuffer();

// Back into the calling thread's cache, or freed when the cache is full; an empty pointer is
// ignored.
void giveBuffer(Buffer b) noexcept;

// A pipe for splice(2): both ends non-blocking. Only ever cached when empty.
class Pipe {
 public:
  // A new pipe, or one that is not ok() when the system gives none.
  static Pipe open();
  bool ok() const { return static_cast<bool>(r_); }
  int readEnd() const { return r_.get(); }
  int writeEnd() const { return w_.get(); }

 private:
  util::UniqueFd r_;
  util::UniqueFd w_;
};

// A pipe from the calling thread's cache, or a new one (see Pipe::open).
Pipe takePipe();

// Back into the calling thread's cache, or closed when the cache is full. Throws
// std::bad_alloc when memory runs out.
void givePipe(Pipe p);

// Gives the calling thread's idle buffers and splice pipes back to the system. Every thread
// also drops its cached pipes on its next transfer after any thread ran out of descriptors.
void releaseThreadCaches() noexcept;

}  // namespace kavrik::engine

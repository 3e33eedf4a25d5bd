// Transfer buffers of the event loops. A buffer is taken for one busy spell of a connection
// (a relay copying a chunk, a TLS stream gathering the records it sends) and given back at
// its end, so an idle connection holds none. Each thread keeps a few idle ones for its next
// spell; beyond that they go back to the system, so memory follows the transfers in flight.
#pragma once

#include <cstddef>
#include <memory>

namespace kavrik::engine {

// The size of every buffer: a relay chunk of 64 KiB, or four whole TLS records with their
// framing, gathered for one write.
inline constexpr size_t kBufferBytes = size_t{72} * 1024;

// An owned block of bytes of no fixed type: the array form of unique_ptr is the point here.
using Buffer = std::unique_ptr<std::byte[]>;  // NOLINT(modernize-avoid-c-arrays)

// A buffer of kBufferBytes from the calling thread's cache, or a new one. Throws
// std::bad_alloc when memory runs out.
Buffer takeBuffer();

// Back into the calling thread's cache, or freed when the cache is full; an empty pointer is
// ignored.
void giveBuffer(Buffer b) noexcept;

// Frees the calling thread's idle buffers.
void releaseBufferCache() noexcept;

}  // namespace kavrik::engine

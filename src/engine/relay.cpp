#include "engine/relay.h"

#include <fcntl.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <tuple>
#include <utility>
#include <vector>

namespace kavrik::engine {
namespace {

using Buffer = std::unique_ptr<std::byte[]>;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// How many idle buffers and pipes a thread keeps for the next busy connection; beyond that
// they go back to the system, so memory follows the number of transfers in flight. Pipes are
// kept fewer: each holds two descriptors of the process's budget.
constexpr size_t kBufferCacheDepth = 16;
constexpr size_t kPipeCacheDepth = 4;

// A pipe for splice(2): both ends non-blocking. Only ever cached when empty.
class Pipe {
 public:
  Pipe() = default;
  Pipe(Pipe&& o) noexcept : r_(std::exchange(o.r_, -1)), w_(std::exchange(o.w_, -1)) {}
  Pipe& operator=(Pipe&& o) noexcept {
    if (this != &o) {
      reset();
      r_ = std::exchange(o.r_, -1);
      w_ = std::exchange(o.w_, -1);
    }
    return *this;
  }
  ~Pipe() { reset(); }

  static Pipe open() {
    Pipe p;
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
      p.r_ = fds[0];
      p.w_ = fds[1];
    }
    return p;
  }
  bool ok() const { return r_ >= 0; }
  int readEnd() const { return r_; }
  int writeEnd() const { return w_; }

 private:
  void reset() {
    if (r_ >= 0) {
      ::close(r_);
    }
    if (w_ >= 0) {
      ::close(w_);
    }
    r_ = w_ = -1;
  }
  int r_ = -1;
  int w_ = -1;
};

// Per-thread caches. A relay runs on one thread, but a cached object may be returned on a
// different one than took it, which is harmless. After a thread's cache is destroyed,
// returned objects are simply freed.
template <class T>
class Cache {
 public:
  ~Cache() { gone_ = true; }
  static std::vector<T>* local() {
    thread_local Cache c;
    return gone_ ? nullptr : &c.items_;
  }

 private:
  std::vector<T> items_;
  static thread_local bool gone_;
};
template <class T>
thread_local bool Cache<T>::gone_ = false;

Buffer takeBuffer() {
  if (auto* c = Cache<Buffer>::local(); c != nullptr && !c->empty()) {
    Buffer b = std::move(c->back());
    c->pop_back();
    return b;
  }
  return std::make_unique_for_overwrite<std::byte[]>(kRelayChunk);
}

void giveBuffer(Buffer b) {
  if (auto* c = Cache<Buffer>::local(); c != nullptr && c->size() < kBufferCacheDepth) {
    c->push_back(std::move(b));
  }
}

Pipe takePipe() {
  if (auto* c = Cache<Pipe>::local(); c != nullptr && !c->empty()) {
    Pipe p = std::move(c->back());
    c->pop_back();
    return p;
  }
  return Pipe::open();
}

void givePipe(Pipe p) {
  if (auto* c = Cache<Pipe>::local(); c != nullptr && c->size() < kPipeCacheDepth) {
    c->push_back(std::move(p));
  }
}

std::error_code lastError() { return {errno, std::system_category()}; }

// One busy spell of a direction, entered when the source looked readable: read and write
// until the source runs dry. Returns would_block (wait for the source again), eof (clean end
// of stream) or a failure. The buffer is held only for this spell.
asio::awaitable<std::error_code> copySpell(Stream& from, Stream& to) {
  Buffer buf = takeBuffer();
  std::span<std::byte> space(buf.get(), kRelayChunk);
  for (;;) {
    ReadResult r = co_await from.readSome(space);
    if (r.ec) {
      if (r.ec == asio::error::would_block) {
        giveBuffer(std::move(buf));
      }
      co_return r.ec;
    }
    if (r.n == 0) {
      giveBuffer(std::move(buf));
      co_return asio::error::eof;
    }
    if (auto ec = co_await to.writeAll(space.first(r.n))) {
      co_return ec;
    }
    if (r.n < space.size()) {
      // Most likely drained; waiting costs less than a read that finds nothing.
      giveBuffer(std::move(buf));
      co_return asio::error::would_block;
    }
  }
}

// The same through a pipe with splice(2): the bytes never enter the process.
asio::awaitable<std::error_code> spliceSpell(Stream& from, Stream& to, Pipe pipe) {
  constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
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
    for (size_t left = static_cast<size_t>(n); left > 0;) {
      const int out = to.nativeHandle();
      if (out < 0) {
        co_return asio::error::bad_descriptor;
      }
      const ssize_t m = ::splice(pipe.readEnd(), nullptr, out, nullptr, left, kFlags);
      if (m > 0) {
        left -= static_cast<size_t>(m);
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
  }
}

// One direction: moves bytes from one stream to the other until the source ends, then passes
// the end of stream on; or, when anything fails, closes both connections. The loop lives in
// this one frame, so an idle direction costs one coroutine frame and one wait.
asio::awaitable<void> direction(Stream& from, Stream& to, Stream& client, Stream& backend,
                                bool splice) {
  std::error_code ec;
  try {
    for (;;) {
      // The wait is made here rather than in a coroutine of the stream's: one frame less
      // per idle direction.
      if (!from.readableNow()) {
        if (!from.socket().is_open()) {
          ec = asio::error::bad_descriptor;
          break;
        }
        std::tie(ec) = co_await from.socket().async_wait(asio::socket_base::wait_read, kAsTuple);
        if (ec) {
          break;
        }
      }
      Pipe pipe;
      if (splice) {
        pipe = takePipe();
      }
      // Without a pipe (descriptors exhausted) this spell copies instead.
      ec = pipe.ok() ? co_await spliceSpell(from, to, std::move(pipe))
                     : co_await copySpell(from, to);
      if (ec == asio::error::eof) {
        // Keep the opposite direction going: a client that shuts down its sending side
        // still wants the backend's whole reply.
        ec = co_await to.shutdownWrite();
        break;
      }
      if (ec != asio::error::would_block) {
        break;
      }
    }
  } catch (...) {
    ec = asio::error::no_memory;
  }
  if (ec) {
    // Closing both wakes the opposite direction, which then fails and ends too.
    backend.close();
    client.close();
  }
}

}  // namespace

asio::awaitable<void> pipeAndClose(std::unique_ptr<Stream> client, std::unique_ptr<Stream> backend,
                                   RelayOptions options) {
  const bool splice = options.splice && client->rawBytes() && backend->rawBytes();
  const auto ex = co_await asio::this_coro::executor;
  // The backend-to-client direction runs as a task of its own and this one carries the other;
  // the timer, never due, is cancelled as the sign that the task has ended. Lighter than a
  // parallel group, which counts for every idle connection. This frame outlives the task:
  // it does not finish before the task has.
  asio::steady_timer downDone(ex, asio::steady_timer::time_point::max());
  bool downEnded = false;
  asio::co_spawn(ex, direction(*backend, *client, *client, *backend, splice),
                 [&](const std::exception_ptr&) {
                   downEnded = true;
                   downDone.cancel();
                 });
  co_await direction(*client, *backend, *client, *backend, splice);
  if (!downEnded) {
    co_await downDone.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  backend->close();
  client->close();
}

}  // namespace kavrik::engine

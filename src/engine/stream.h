// The connection type the relay works on: a byte stream over one TCP or UNIX stream socket,
// owning that socket; plain here (PlainStream), TLS in engine/tls_stream.h.
//
// Every stream lives on the executor of its socket, and each relay runs all of its work on
// that one executor, so a stream is never touched from two threads at once. Inside a relay
// one read-side call (a wait for reading, readSome) and one write-side call (writeAll,
// shutdownWrite) may be suspended at the same time, one from each copy direction; never two
// reads or two writes. A TLS stream has to coordinate its handshake and its SSL_read /
// SSL_write calls between those two sides (a read may need to write during a handshake or
// a key update, and a write may need to read).
//
// A subclass for TLS is expected to:
//   - keep the socket non-blocking (the base sets it) and move the library's bytes through
//     nativeHandle() itself, mapping SSL_ERROR_WANT_READ / WANT_WRITE onto
//     co_await waitFor(wait_read / wait_write), in the read path and in the write path;
//   - override readableNow to return true while decrypted bytes are buffered or the
//     handshake has not run yet (the first readSome performs it);
//   - report a clean end of stream (close_notify, or a bare TCP close at a record boundary)
//     as readSome returning n == 0 without an error;
//   - send close_notify in shutdownWrite before shutting down the socket's sending side;
//   - leave rawBytes() false, so the relay never splices around the TLS layer;
//   - return true from readsEndAtRecords when readSome returns one record at a time.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "engine/sockets.h"

namespace kavrik::engine {

// What a TLS handshake settled, as the connection log and the PROXY header tell it. Empty
// texts where there is nothing to tell (no SNI, no ALPN, no client certificate).
// The reason of a connection whose client certificate the identity rules refused.
inline constexpr const char* kIdentityDenied = "denied:identity";

struct TlsDetails {
  std::string version;  // "TLSv1.3"
  std::string cipher;   // the library's name: "TLS_AES_128_GCM_SHA256"
  std::string sni;
  std::string alpn;
  std::string subject;            // the peer certificate's subject, RFC 2253
  std::string cn;                 // its common name
  std::string verified = "none";  // "ca", "pin" or "none": how that certificate passed
  std::string pin;                // SHA-256 of the pinned certificate that matched, hex
  bool certConn = false;          // a certificate was presented in this handshake
  bool certSess = false;          // the session carries one (now or from a resumed one)
};

// The outcome of one read: n bytes; a clean end of stream (n == 0, no error); nothing to
// read after all (asio::error::would_block: wait and try again); or a failure.
struct ReadResult {
  std::error_code ec;
  size_t n = 0;
};

class Stream {
 public:
  // Takes an open, connected socket and switches it to non-blocking mode.
  explicit Stream(StreamSocket socket);
  virtual ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // True when a read may make progress without a socket event: TLS with a handshake still
  // to run, decrypted bytes buffered, or a failure that readSome reports. Otherwise a reader
  // waits for the socket itself (waitFor), holding no buffer, so an idle connection costs
  // no relay memory.
  virtual bool readableNow() noexcept { return false; }

  // Runs the stream's opening exchange to its end, if it has one (a TLS handshake), and
  // returns its outcome; a plain stream has none. The engine calls it once, before
  // relaying; it must give up promptly when runWithin cancels it at its deadline.
  virtual asio::awaitable<std::error_code> handshake() { co_return std::error_code{}; }

  // After a handshake that succeeded: what it settled; nothing for a plain stream.
  virtual std::optional<TlsDetails> tlsDetails() const { return std::nullopt; }
  // After one that failed: the library's reason ("certificate verify failed"), or the
  // system's when the connection failed under it.
  virtual std::string handshakeFailure() const { return {}; }
  // The subject (RFC 2253) of the peer certificate the identity rules refused, or empty.
  virtual std::string refusedSubject() const { return {}; }

  // Reads up to buf.size() bytes; see ReadResult. May wait (TLS records split across
  // segments), but a plain stream never does. One at a time, on the stream's executor.
  virtual asio::awaitable<ReadResult> readSome(std::span<std::byte> buf) = 0;

  // Writes all of data before returning, waiting for the peer as long as it takes; data must
  // stay valid until then. A failure (reset, closed) leaves the rest unwritten.
  virtual asio::awaitable<std::error_code> writeAll(std::span<const std::byte> data) = 0;

  // Ends the sending side after everything written so far (TCP: a FIN; TLS: close_notify
  // first); reading goes on. Not called while a writeAll is suspended.
  virtual asio::awaitable<std::error_code> shutdownWrite() = 0;

  // The same when the connection closes next, reading over too: only what the stream says at
  // its end (TLS: close_notify) is sent, since the close itself ends the sending side after
  // everything written, as the socket's shutdown would, and no system call is spent on it.
  // By default, shutdownWrite.
  virtual asio::awaitable<std::error_code> shutdownBeforeClose() { return shutdownWrite(); }

  // Closes the connection at once; pending waits complete with operation_aborted. Safe to
  // call more than once.
  virtual void close() noexcept;

  // Closes it with a reset (a zero linger time) instead of a FIN, so that the peer cannot take
  // a connection the daemon cut for one that ended cleanly; bytes not yet sent are dropped,
  // and a TLS stream sends no close_notify. Safe to call more than once, and after close.
  void abort() noexcept;

  // True when the bytes on the descriptor are the stream's bytes, so the relay may move
  // them with splice(2) without passing through this object.
  virtual bool rawBytes() const noexcept { return false; }

  // True when a read ends at a record, however much more is waiting: then a read shorter
  // than the buffer does not mean the socket has run dry.
  virtual bool readsEndAtRecords() const noexcept { return false; }

  // For such a stream: true when its last read left nothing behind, neither in the stream
  // nor on the socket as far as its last receive could tell (that receive took less than it
  // asked for). Reading again at once would most likely find nothing.
  virtual bool ranDry() const noexcept { return false; }

  // Waits for the socket to become readable or writable.
  asio::awaitable<std::error_code> waitFor(asio::socket_base::wait_type what);

  StreamSocket& socket() noexcept { return socket_; }
  // The descriptor, or -1 once closed. Read it afresh before every system call: after a
  // close the number may already belong to another connection.
  int nativeHandle() noexcept { return socket_.is_open() ? socket_.native_handle() : -1; }
  asio::any_io_executor executor() { return socket_.get_executor(); }

 protected:
  // The socket's own end of sending (a FIN after everything written), and the check that it is
  // still open when the close that follows will end it: what shutdownWrite and
  // shutdownBeforeClose do after whatever the stream says at its end.
  std::error_code shutdownSocket() noexcept;
  std::error_code stillOpen() noexcept;

  StreamSocket socket_;
};

// Plain TCP: read and write straight on the descriptor.
class PlainStream : public Stream {
 public:
  using Stream::Stream;
  asio::awaitable<ReadResult> readSome(std::span<std::byte> buf) override;
  asio::awaitable<std::error_code> writeAll(std::span<const std::byte> data) override;
  asio::awaitable<std::error_code> shutdownWrite() override;
  asio::awaitable<std::error_code> shutdownBeforeClose() override;
  bool rawBytes() const noexcept override { return true; }
};

std::unique_ptr<Stream> makePlainStream(StreamSocket socket);

// TCP_NODELAY, and keep-alive probes after 15 s of silence, then every 15 s, so that a
// peer that vanished without a word is noticed and its relay ends.
std::error_code tuneSocket(TcpSocket& socket);
// The same on any TCP descriptor. On a listening socket they are set once for all the
// connections it accepts: Linux copies them from the listener to every accepted socket.
std::error_code tuneDescriptor(int fd);

}  // namespace kavrik::engine

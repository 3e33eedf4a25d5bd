// TLS over one TCP socket: OpenSSL runs on the descriptor, non-blocking, through a BIO of the
// stream's own. Every OpenSSL call of the stream (handshake, read, write, shutdown) goes
// through one funnel, perform(), which maps its outcome onto the socket: "want read" and
// "want write" become a wait on the socket through the stream's executor, in the read path and
// the write path alike.
//
// The BIO gathers what one call writes (the records of one write, a handshake flight) and the
// funnel sends it with one system call after the call, before the stream waits for anything;
// nothing written stays behind. The stream reads ahead: one receive takes what the socket
// has, a handshake flight or, once the handshake is over, up to about four records, and
// reads decrypt them from there. The gathering buffer is held only until it has been sent and the
// read-ahead buffer only while it holds bytes (OpenSSL releases it when empty), so an idle
// connection and a pending handshake hold neither.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <system_error>

#include "engine/buffers.h"
#include "engine/stream.h"
#include "pki/ossl.h"
#include "util/error.h"

namespace kavrik::engine {

// Error codes of the TLS layer; their texts are general, the stream's lastError() says more.
enum class TlsErrc {
  HandshakeFailed = 1,
  ProtocolError,
  Truncated,  // the connection ended in the middle of a record
};
const std::error_category& tlsCategory();
std::error_code make_error_code(TlsErrc e);

class TlsStream final : public Stream {
  struct Key {};  // keeps construction to create()

 public:
  // Attaches ssl, a fresh connection object of a server or a client context, to the socket.
  // Server streams run their handshake on the first read or write, client streams through
  // handshake(). Fails (closing the socket) only when OpenSSL cannot attach itself.
  static Result<std::unique_ptr<TlsStream>> create(StreamSocket socket, pki::SslPtr ssl);

  TlsStream(Key, StreamSocket socket, pki::SslPtr ssl);
  ~TlsStream() override;

  bool readableNow() noexcept override;
  asio::awaitable<ReadResult> readSome(std::span<std::byte> buf) override;
  asio::awaitable<std::error_code> writeAll(std::span<const std::byte> data) override;
  asio::awaitable<std::error_code> shutdownWrite() override;
  asio::awaitable<std::error_code> shutdownBeforeClose() override;
  void close() noexcept override;
  bool readsEndAtRecords() const noexcept override { return true; }
  bool ranDry() const noexcept override;

  // Runs the handshake to its end (or returns its earlier outcome).
  asio::awaitable<std::error_code> handshake() override;

  std::optional<TlsDetails> tlsDetails() const override;
  std::string handshakeFailure() const override { return failure_ ? failure_->reason : ""; }
  std::string refusedSubject() const override;

  // The text of the last failure: the verification failure or OpenSSL's error queue.
  const std::string& lastError() const;

 private:
  enum class State : uint8_t {
    Fresh,        // the first handshake(), read or write runs the handshake
    Handshaking,  // one direction runs it; the other waits on done_ for its outcome
    Open,         // application data flows both ways
    WriteShut,    // close_notify sent: writing is over, reading goes on
    Failed,       // a fatal error or close(): every call returns failed_
  };
  // The OpenSSL calls; each is made through perform() only.
  enum class Op : uint8_t { Handshake, Read, Write, Shutdown };
  // What one call leaves to do.
  enum class Want : uint8_t {
    Nothing,  // done; n bytes moved
    Input,    // call again once the socket is readable
    Output,   // call again once the socket is writable
    End,      // the peer ended cleanly: close_notify, or a bare close between two records
    Error,    // failed; failed_ and failure_ say why
  };
  struct Outcome {
    Want want = Want::Nothing;
    size_t n = 0;
  };

  // One OpenSSL call, with a clean error queue before it and the queue drained into
  // failure_ when it fails. On a retry the caller passes the very same data and size.
  Outcome perform(Op op, void* data, size_t size);
  // perform(), then what it wrote goes out before anything else happens: waiting for the
  // socket as long as it takes, except after a failure (a last alert goes out if it can).
  asio::awaitable<Outcome> performAndSend(Op op, void* data, size_t size);
  // perform() until it needs nothing more from the socket, waiting for the socket between
  // calls. With stopOnInput, a want of input is returned instead: nothing to read yet.
  asio::awaitable<Outcome> drive(Op op, void* data, size_t size, bool stopOnInput);
  // The first failure sticks; later ones leave failed_ and failure_ as they are.
  std::error_code fail(TlsErrc code, const std::string& fallback);
  std::error_code fail(std::error_code ec);

  // The BIO: the socket's bytes in, gathered bytes out.
  static BIO_METHOD* bioMethod();
  static int bioRead(BIO* bio, char* data, size_t size, size_t* got);
  static int bioWrite(BIO* bio, const char* data, size_t size, size_t* put);
  static long bioCtrl(BIO* bio, int cmd, long num, void* ptr);
  // Raw bytes read from the socket pass through here, to follow the record boundaries: an end
  // of stream inside a record is a truncation, not a clean close.
  void onRawRead(const unsigned char* data, size_t n);
  // Sends what is gathered without waiting: 0 when all of it is out (the buffer goes back),
  // EAGAIN when the socket takes no more for now, or the errno of a failure.
  int sendGathered() noexcept;
  // sendGathered() until all is out, waiting for the socket between tries.
  asio::awaitable<std::error_code> sendAll();
  // The handshake if it is still to run, then close_notify, once; reading goes on.
  asio::awaitable<std::error_code> sendCloseNotify();

  pki::SslPtr ssl_;
  State state_ = State::Fresh;
  // Written by OpenSSL and not sent yet: out_[outSent_, outLen_).
  Buffer out_;
  size_t outLen_ = 0;
  size_t outSent_ = 0;
  int ioError_ = 0;       // errno of the BIO's last failed system call, for perform()
  bool inEnded_ = false;  // the socket reported the end of the stream
  bool rawDry_ = false;   // the last receive took less than asked for, or would have blocked
  // The last read (or handshake) stopped for want of bytes from the socket: whatever is left
  // in OpenSSL's read buffer is an incomplete record, which only the socket can complete.
  bool starved_ = false;
  // Only while a direction waits for the other's handshake: cancelled when the handshake has
  // its outcome. An open connection holds none.
  std::unique_ptr<asio::steady_timer> done_;
  std::error_code failed_;
  // What the first failure said; a connection that never failed holds no texts.
  struct Failure {
    std::string lastError;
    std::string reason;  // short: the library's or the system's
  };
  std::unique_ptr<Failure> failure_;
  // Record framing of the bytes received so far.
  size_t headerHave_ = 0;
  std::array<unsigned char, 5> header_{};
  size_t bodyLeft_ = 0;
};

}  // namespace kavrik::engine

template <>
struct std::is_error_code_enum<kavrik::engine::TlsErrc> : std::true_type {};

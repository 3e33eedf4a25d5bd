// TLS over one TCP socket: OpenSSL runs directly on the descriptor, non-blocking, and every
// "want read" / "want write" becomes a wait on the socket through the stream's executor.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "engine/stream.h"
#include "pki/ossl.h"

namespace kavrik::engine {

// Error codes of the TLS layer; their texts are general, the stream's lastError() says more.
enum class TlsErrc {
  handshake_failed = 1,
  protocol_error,
  truncated,  // the connection ended in the middle of a record
};
const std::error_category& tlsCategory();
std::error_code make_error_code(TlsErrc e);

class TlsStream final : public Stream {
 public:
  // ssl is a fresh connection object of a server or a client context; server streams run
  // their handshake on the first read or write, client streams through handshake().
  TlsStream(asio::ip::tcp::socket socket, pki::SslPtr ssl);
  // A stream that could not be set up: every operation fails with error.
  TlsStream(asio::ip::tcp::socket socket, std::string error);
  ~TlsStream() override;

  bool readableNow() noexcept override;
  asio::awaitable<ReadResult> readSome(std::span<std::byte> buf) override;
  asio::awaitable<std::error_code> writeAll(std::span<const std::byte> data) override;
  asio::awaitable<std::error_code> shutdownWrite() override;
  void close() noexcept override;
  bool readsEndAtRecords() const noexcept override { return true; }

  // Runs the handshake to its end (or returns its earlier outcome).
  asio::awaitable<std::error_code> handshake();

  // The text of the last failure: the verification failure or OpenSSL's error queue.
  const std::string& lastError() const { return lastError_; }

  // Raw bytes read from the socket pass through here, to follow the record boundaries: an end
  // of stream inside a record is a truncation, not a clean close.
  void onRawRead(const unsigned char* data, size_t n);

 private:
  // One SSL call's outcome mapped onto the socket: wait and retry, or a final result.
  enum class Step { Retry, WouldBlock, Eof, Failed };
  // sysErr is errno right after the call.
  asio::awaitable<Step> settle(int ret, int sysErr, bool mayReturnWouldBlock);
  std::error_code fail(TlsErrc code, const std::string& fallback);

  pki::SslPtr ssl_;
  asio::steady_timer done_;  // cancelled when the handshake has its outcome
  bool handshaking_ = false;
  std::optional<std::error_code> handshakeResult_;
  std::error_code failed_;  // sticky after a fatal error
  std::string lastError_;
  bool shutdownSent_ = false;
  // Record framing of the bytes received so far.
  size_t headerHave_ = 0;
  std::array<unsigned char, 5> header_{};
  size_t bodyLeft_ = 0;
};

}  // namespace kavrik::engine

template <>
struct std::is_error_code_enum<kavrik::engine::TlsErrc> : std::true_type {};

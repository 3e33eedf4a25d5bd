#include "engine/tls_stream.h"

#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "tls/verify.h"

namespace kavrik::engine {

namespace {

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

class TlsCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tls"; }
  std::string message(int ev) const override {
    switch (static_cast<TlsErrc>(ev)) {
      case TlsErrc::handshake_failed:
        return "TLS handshake failed";
      case TlsErrc::protocol_error:
        return "TLS protocol error";
      case TlsErrc::truncated:
        return "TLS record truncated by the end of the connection";
    }
    return "TLS error";
  }
};

long onBioEvent(BIO* bio, int oper, const char* argp, size_t /*len*/, int /*argi*/, long /*argl*/,
                int ret, size_t* processed) {
  if (oper == (BIO_CB_READ | BIO_CB_RETURN) && ret > 0 && processed != nullptr && *processed > 0 &&
      argp != nullptr) {
    if (auto* self = reinterpret_cast<TlsStream*>(BIO_get_callback_arg(bio))) {
      self->onRawRead(reinterpret_cast<const unsigned char*>(argp), *processed);
    }
  }
  return ret;
}

}  // namespace

const std::error_category& tlsCategory() {
  static const TlsCategory category;
  return category;
}

std::error_code make_error_code(TlsErrc e) { return {static_cast<int>(e), tlsCategory()}; }

TlsStream::TlsStream(asio::ip::tcp::socket socket, pki::SslPtr ssl)
    : Stream(std::move(socket)), ssl_(std::move(ssl)), done_(socket_.get_executor()) {
  done_.expires_at(asio::steady_timer::time_point::max());
  const int fd = nativeHandle();
  ERR_clear_error();
  if (!ssl_ || fd < 0 || SSL_set_fd(ssl_.get(), fd) != 1) {
    fail(TlsErrc::handshake_failed, "cannot attach TLS to the connection");
    return;
  }
  // The socket BIO never closes the descriptor: the socket object owns it.
  BIO* rbio = SSL_get_rbio(ssl_.get());
  BIO_set_callback_arg(rbio, reinterpret_cast<char*>(this));
  BIO_set_callback_ex(rbio, onBioEvent);
  if (SSL_is_server(ssl_.get()) != 0) {
    SSL_set_accept_state(ssl_.get());
  } else {
    SSL_set_connect_state(ssl_.get());
  }
}

TlsStream::TlsStream(asio::ip::tcp::socket socket, std::string error)
    : Stream(std::move(socket)), done_(socket_.get_executor()) {
  done_.expires_at(asio::steady_timer::time_point::max());
  failed_ = make_error_code(TlsErrc::handshake_failed);
  handshakeResult_ = failed_;
  lastError_ = std::move(error);
}

TlsStream::~TlsStream() {
  if (ssl_) {
    if (BIO* rbio = SSL_get_rbio(ssl_.get())) {
      BIO_set_callback_ex(rbio, nullptr);
      BIO_set_callback_arg(rbio, nullptr);
    }
  }
}

void TlsStream::onRawRead(const unsigned char* data, size_t n) {
  while (n > 0) {
    if (bodyLeft_ > 0) {
      const size_t take = std::min(bodyLeft_, n);
      bodyLeft_ -= take;
      data += take;
      n -= take;
      continue;
    }
    const size_t take = std::min(header_.size() - headerHave_, n);
    std::memcpy(header_.data() + headerHave_, data, take);
    headerHave_ += take;
    data += take;
    n -= take;
    if (headerHave_ == header_.size()) {
      bodyLeft_ = (size_t{header_[3]} << 8) | header_[4];
      headerHave_ = 0;
    }
  }
}

std::error_code TlsStream::fail(TlsErrc code, const std::string& fallback) {
  if (!failed_) {
    failed_ = make_error_code(code);
    lastError_ = tls::SslErrorText(ssl_.get(), fallback);
  }
  ERR_clear_error();
  return failed_;
}

asio::awaitable<TlsStream::Step> TlsStream::settle(int ret, int sysErr, bool mayReturnWouldBlock) {
  const int e = SSL_get_error(ssl_.get(), ret);
  switch (e) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE: {
      ERR_clear_error();
      if (e == SSL_ERROR_WANT_READ && mayReturnWouldBlock) {
        co_return Step::WouldBlock;
      }
      auto ec = co_await waitFor(e == SSL_ERROR_WANT_READ ? asio::socket_base::wait_read
                                                          : asio::socket_base::wait_write);
      if (ec) {
        if (!failed_) {
          failed_ = ec;
          lastError_ = ec.message();
        }
        co_return Step::Failed;
      }
      co_return Step::Retry;
    }
    case SSL_ERROR_ZERO_RETURN:
      ERR_clear_error();
      co_return Step::Eof;
    case SSL_ERROR_SYSCALL:
      if (ERR_peek_error() == 0) {
        if (sysErr == 0) {
          co_return Step::Eof;  // the peer closed without a word
        }
        if (!failed_) {
          failed_ = std::error_code(sysErr, std::system_category());
          lastError_ = failed_.message();
        }
        co_return Step::Failed;
      }
      [[fallthrough]];
    default:
      fail(TlsErrc::protocol_error, "TLS protocol error");
      co_return Step::Failed;
  }
}

asio::awaitable<std::error_code> TlsStream::handshake() {
  if (handshakeResult_) {
    co_return *handshakeResult_;
  }
  if (handshaking_) {
    // The other direction drives the handshake; wait for its outcome rather than for the
    // socket, which may stay quiet long after the handshake is over.
    while (!handshakeResult_) {
      auto [ec] = co_await done_.async_wait(kAsTuple);
      (void)ec;
    }
    co_return *handshakeResult_;
  }
  handshaking_ = true;
  std::error_code result;
  for (;;) {
    if (failed_) {
      result = failed_;
      break;
    }
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_.get());
    if (r == 1) {
      break;
    }
    const Step step = co_await settle(r, errno, false);
    if (step == Step::Retry) {
      continue;
    }
    if (step == Step::Eof) {
      result = fail(TlsErrc::handshake_failed, "connection closed during the TLS handshake");
    } else {
      result = failed_ ? failed_ : fail(TlsErrc::handshake_failed, "TLS handshake failed");
    }
    break;
  }
  handshaking_ = false;
  if (!handshakeResult_) {
    handshakeResult_ = result;
  }
  done_.cancel();
  co_return *handshakeResult_;
}

bool TlsStream::readableNow() noexcept {
  // Before the handshake the first read runs it; buffered plaintext needs no socket event.
  // (Not SSL_has_pending: it also counts half a record, which only the socket can complete.)
  return failed_ || !handshakeResult_ || SSL_pending(ssl_.get()) > 0;
}

asio::awaitable<ReadResult> TlsStream::readSome(std::span<std::byte> buf) {
  if (auto ec = co_await handshake()) {
    co_return ReadResult{ec, 0};
  }
  for (;;) {
    if (failed_) {
      co_return ReadResult{failed_, 0};
    }
    ERR_clear_error();
    size_t got = 0;
    const int r = SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &got);
    if (r == 1) {
      co_return ReadResult{{}, got};
    }
    switch (co_await settle(r, errno, true)) {
      case Step::Retry:
        continue;
      case Step::WouldBlock:
        co_return ReadResult{asio::error::would_block, 0};
      case Step::Eof:
        // close_notify, or the end of the connection where a record ended: a clean end.
        // Anything else, such as half a record, means data was cut off.
        if (headerHave_ > 0 || bodyLeft_ > 0) {
          co_return ReadResult{
              fail(TlsErrc::truncated, "unexpected end of the connection inside a TLS record"), 0};
        }
        co_return ReadResult{{}, 0};
      case Step::Failed:
        co_return ReadResult{failed_, 0};
    }
  }
}

asio::awaitable<std::error_code> TlsStream::writeAll(std::span<const std::byte> data) {
  if (auto ec = co_await handshake()) {
    co_return ec;
  }
  if (shutdownSent_) {
    co_return asio::error::shut_down;
  }
  while (!data.empty()) {
    if (failed_) {
      co_return failed_;
    }
    ERR_clear_error();
    size_t written = 0;
    const int r = SSL_write_ex(ssl_.get(), data.data(), data.size(), &written);
    if (r == 1) {
      data = data.subspan(written);
      continue;
    }
    // After a want-write the library needs the very same bytes again, which they are.
    switch (co_await settle(r, errno, false)) {
      case Step::Retry:
        continue;
      case Step::Eof:
        co_return fail(TlsErrc::protocol_error, "the peer closed the connection");
      default:
        co_return failed_ ? failed_ : fail(TlsErrc::protocol_error, "TLS write failed");
    }
  }
  co_return std::error_code{};
}

asio::awaitable<std::error_code> TlsStream::shutdownWrite() {
  if (auto ec = co_await handshake()) {
    co_return ec;
  }
  if (!shutdownSent_) {
    for (;;) {
      if (failed_) {
        co_return failed_;
      }
      ERR_clear_error();
      const int r = SSL_shutdown(ssl_.get());
      if (r >= 0) {
        break;  // close_notify is on its way; reading goes on
      }
      const Step step = co_await settle(r, errno, false);
      if (step == Step::Retry) {
        continue;
      }
      if (step == Step::Eof) {
        break;
      }
      co_return failed_ ? failed_ : fail(TlsErrc::protocol_error, "TLS shutdown failed");
    }
    shutdownSent_ = true;
  }
  const int fd = nativeHandle();
  if (fd < 0) {
    co_return asio::error::bad_descriptor;
  }
  if (::shutdown(fd, SHUT_WR) != 0) {
    co_return std::error_code(errno, std::system_category());
  }
  co_return std::error_code{};
}

void TlsStream::close() noexcept {
  if (!failed_) {
    failed_ = asio::error::operation_aborted;
  }
  if (!handshakeResult_) {
    handshakeResult_ = failed_;
  }
  try {
    done_.cancel();  // wakes a direction that waits for the other's handshake
  } catch (...) {    // NOLINT(bugprone-empty-catch): a timer that cannot cancel has no waiter
  }
  Stream::close();
}

}  // namespace kavrik::engine

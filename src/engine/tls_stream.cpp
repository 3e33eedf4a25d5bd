#include "engine/tls_stream.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "pki/crl.h"
#include "tls/verify.h"

namespace kavrik::engine {

namespace {

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

class TlsCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tls"; }
  std::string message(int ev) const override {
    switch (static_cast<TlsErrc>(ev)) {
      case TlsErrc::HandshakeFailed:
        return "TLS handshake failed";
      case TlsErrc::ProtocolError:
        return "TLS protocol error";
      case TlsErrc::Truncated:
        return "TLS record truncated by the end of the connection";
    }
    return "TLS error";
  }
};

// After the handshake one receive takes up to this much: four whole records of 16 KiB with
// their framing, and some room.
constexpr size_t kReadAhead = size_t{68} * 1024;

}  // namespace

const std::error_category& tlsCategory() {
  static const TlsCategory category;
  return category;
}

std::error_code make_error_code(TlsErrc e) { return {static_cast<int>(e), tlsCategory()}; }

BIO_METHOD* TlsStream::bioMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kavrik stream");
    if (m != nullptr) {
      BIO_meth_set_read_ex(m, bioRead);
      BIO_meth_set_write_ex(m, bioWrite);
      BIO_meth_set_ctrl(m, bioCtrl);
    }
    return m;
  }();
  return method;
}

int TlsStream::bioRead(BIO* bio, char* data, size_t size, size_t* got) {
  BIO_clear_retry_flags(bio);
  auto* self = static_cast<TlsStream*>(BIO_get_data(bio));
  const int fd = self != nullptr ? self->nativeHandle() : -1;
  if (fd < 0) {
    if (self != nullptr) {
      self->ioError_ = EBADF;
    }
    return 0;
  }
  for (;;) {
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n > 0) {
      self->rawDry_ = static_cast<size_t>(n) < size;
      self->onRawRead(reinterpret_cast<const unsigned char*>(data), static_cast<size_t>(n));
      *got = static_cast<size_t>(n);
      return 1;
    }
    if (n == 0) {
      self->inEnded_ = true;
      return 0;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      self->rawDry_ = true;
      BIO_set_retry_read(bio);
    } else {
      self->ioError_ = errno;
    }
    return 0;
  }
}

// Appends to the gathering buffer; what does not fit waits until the socket has taken the
// buffer's bytes (a want of output), so the stream never holds more than one buffer.
int TlsStream::bioWrite(BIO* bio, const char* data, size_t size, size_t* put) {
  BIO_clear_retry_flags(bio);
  auto* self = static_cast<TlsStream*>(BIO_get_data(bio));
  if (self == nullptr) {
    return 0;
  }
  if (self->outLen_ + size > kBufferBytes) {
    const int e = self->sendGathered();
    if (e != 0 && e != EAGAIN) {
      self->ioError_ = e;
      return 0;
    }
  }
  if (self->outLen_ == 0 && size > kBufferBytes) {
    // Larger than any buffer (never a single record): straight to the socket.
    const int fd = self->nativeHandle();
    const ssize_t n = fd < 0 ? -1 : ::send(fd, data, size, MSG_NOSIGNAL);
    if (n > 0) {
      *put = static_cast<size_t>(n);
      return 1;
    }
    if (fd >= 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      BIO_set_retry_write(bio);
    } else {
      self->ioError_ = fd < 0 ? EBADF : errno;
    }
    return 0;
  }
  if (self->outLen_ + size > kBufferBytes) {
    BIO_set_retry_write(bio);
    return 0;
  }
  if (!self->out_) {
    try {
      self->out_ = takeBuffer();
    } catch (...) {
      self->ioError_ = ENOMEM;
      return 0;
    }
  }
  std::memcpy(self->out_.get() + self->outLen_, data, size);
  self->outLen_ += size;
  *put = size;
  return 1;
}

long TlsStream::bioCtrl(BIO* bio, int cmd, long /*num*/, void* /*ptr*/) {
  auto* self = static_cast<TlsStream*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;  // the funnel sends after every call
    case BIO_CTRL_EOF:
      return self != nullptr && self->inEnded_ ? 1 : 0;
    case BIO_CTRL_WPENDING:
      return self != nullptr ? static_cast<long>(self->outLen_ - self->outSent_) : 0;
    default:
      return 0;
  }
}

int TlsStream::sendGathered() noexcept {
  while (outSent_ < outLen_) {
    const int fd = nativeHandle();
    if (fd < 0) {
      return EBADF;
    }
    // MSG_NOSIGNAL: a vanished peer is an error for this relay, not a signal for the process.
    const ssize_t n = ::send(fd, out_.get() + outSent_, outLen_ - outSent_, MSG_NOSIGNAL);
    if (n >= 0) {
      outSent_ += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) {
      continue;
    }
    return errno == EWOULDBLOCK ? EAGAIN : errno;
  }
  outLen_ = 0;
  outSent_ = 0;
  giveBuffer(std::move(out_));
  return 0;
}

asio::awaitable<std::error_code> TlsStream::sendAll() {
  for (;;) {
    const int e = sendGathered();
    if (e == 0) {
      co_return std::error_code{};
    }
    if (e != EAGAIN) {
      co_return std::error_code(e, std::system_category());
    }
    if (auto ec = co_await waitFor(asio::socket_base::wait_write)) {
      co_return ec;
    }
  }
}

Result<std::unique_ptr<TlsStream>> TlsStream::create(StreamSocket socket, pki::SslPtr ssl) {
  auto stream = std::make_unique<TlsStream>(Key{}, std::move(socket), std::move(ssl));
  SSL* s = stream->ssl_.get();
  ERR_clear_error();
  BIO_METHOD* method = bioMethod();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (s == nullptr || bio == nullptr || stream->nativeHandle() < 0) {
    BIO_free(bio);
    return Error(tls::sslErrorText(s, "cannot attach TLS to the connection"));
  }
  BIO_set_data(bio, stream.get());
  BIO_set_init(bio, 1);
  SSL_set_bio(s, bio, bio);  // the connection owns the BIO from here on
  // A bare close then reads as the end of the stream; whether it came between two records
  // (a clean end) or inside one (a truncation) is for onRawRead's framing to tell.
  SSL_set_options(s, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Each receive takes what the socket has, not one record header or body at a time; until
  // the handshake is over the buffer stays at the library's default, one record's size.
  SSL_set_read_ahead(s, 1);
  if (SSL_is_server(s) != 0) {
    SSL_set_accept_state(s);
  } else {
    SSL_set_connect_state(s);
  }
  return stream;
}

TlsStream::TlsStream(Key /*key*/, StreamSocket socket, pki::SslPtr ssl)
    : Stream(std::move(socket)), ssl_(std::move(ssl)) {}

TlsStream::~TlsStream() {
  // The connection may outlive nothing here, but its BIO must not point at a gone stream.
  if (BIO* bio = ssl_ ? SSL_get_rbio(ssl_.get()) : nullptr) {
    BIO_set_data(bio, nullptr);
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
  if (state_ != State::Failed) {
    state_ = State::Failed;
    failed_ = make_error_code(code);
    const unsigned long first = ERR_peek_error();
    const char* reason = first != 0 ? ERR_reason_error_string(first) : nullptr;
    // A certificate the identity rules refused is a denial, not a failed handshake.
    const bool denied = tls::identityRefused(ssl_.get()) != nullptr;
    failure_ = std::make_unique<Failure>(
        Failure{tls::sslErrorText(ssl_.get(), fallback),
                denied ? kIdentityDenied : (reason != nullptr ? reason : fallback)});
  }
  ERR_clear_error();
  return failed_;
}

std::error_code TlsStream::fail(std::error_code ec) {
  if (state_ != State::Failed) {
    state_ = State::Failed;
    failed_ = ec;
    std::string text = ec.message();
    failure_ = std::make_unique<Failure>(Failure{text, text});
  }
  return failed_;
}

TlsStream::Outcome TlsStream::perform(Op op, void* data, size_t size) {
  SSL* s = ssl_.get();
  ERR_clear_error();
  ioError_ = 0;
  int ret = 0;
  size_t n = 0;
  bool done = false;
  switch (op) {
    case Op::Handshake:
      ret = SSL_do_handshake(s);
      done = ret == 1;
      break;
    case Op::Read:
      ret = SSL_read_ex(s, data, size, &n);
      done = ret == 1;
      break;
    case Op::Write:
      ret = SSL_write_ex(s, data, size, &n);
      done = ret == 1;
      break;
    case Op::Shutdown:
      ret = SSL_shutdown(s);  // 0: close_notify is on its way, the peer's still to come
      done = ret >= 0;
      break;
  }
  const int sysErr = ioError_;
  if (op == Op::Read || op == Op::Handshake) {
    starved_ = !done && SSL_get_error(s, ret) == SSL_ERROR_WANT_READ;
  }
  if (done) {
    return {Want::Nothing, n};
  }
  bool ended = false;
  switch (SSL_get_error(s, ret)) {
    case SSL_ERROR_WANT_READ:
      ERR_clear_error();
      return {Want::Input};
    case SSL_ERROR_WANT_WRITE:
      ERR_clear_error();
      return {Want::Output};
    case SSL_ERROR_ZERO_RETURN:
      ERR_clear_error();
      ended = true;
      break;
    case SSL_ERROR_SYSCALL:
      if (ERR_peek_error() == 0) {
        if (sysErr != 0) {
          fail(std::error_code(sysErr, std::system_category()));
          return {Want::Error};
        }
        ended = true;  // the peer closed without a word
        break;
      }
      [[fallthrough]];
    default:
      fail(TlsErrc::ProtocolError, "TLS protocol error");
      return {Want::Error};
  }
  // close_notify, or the end of the connection where a record ended, is a clean end; half a
  // record means data was cut off.
  if (ended && op == Op::Read && (headerHave_ > 0 || bodyLeft_ > 0)) {
    fail(TlsErrc::Truncated, "unexpected end of the connection inside a TLS record");
    return {Want::Error};
  }
  return {Want::End};
}

asio::awaitable<TlsStream::Outcome> TlsStream::performAndSend(Op op, void* data, size_t size) {
  const Outcome o = perform(op, data, size);
  if (outLen_ == 0) {
    co_return o;
  }
  if (o.want == Want::Error) {
    (void)sendGathered();
    co_return o;
  }
  if (auto ec = co_await sendAll()) {
    fail(ec);
    co_return Outcome{Want::Error};
  }
  co_return o;
}

asio::awaitable<TlsStream::Outcome> TlsStream::drive(Op op, void* data, size_t size,
                                                     bool stopOnInput) {
  for (;;) {
    if (state_ == State::Failed) {
      co_return Outcome{Want::Error};
    }
    const Outcome o = co_await performAndSend(op, data, size);
    if (o.want != Want::Input && o.want != Want::Output) {
      co_return o;
    }
    if (o.want == Want::Input && stopOnInput) {
      co_return o;
    }
    const auto ec = co_await waitFor(o.want == Want::Input ? asio::socket_base::wait_read
                                                           : asio::socket_base::wait_write);
    if (ec) {
      fail(ec);
      co_return Outcome{Want::Error};
    }
  }
}

namespace {

std::string commonName(const X509_NAME* name) {
  const int at = name != nullptr ? X509_NAME_get_index_by_NID(name, NID_commonName, -1) : -1;
  if (at < 0) {
    return "";
  }
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
  if (n < 0) {
    ERR_clear_error();
    return "";
  }
  std::string out(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

}  // namespace

const std::string& TlsStream::lastError() const {
  static const std::string none;
  return failure_ ? failure_->lastError : none;
}

std::string TlsStream::refusedSubject() const {
  X509* refused = tls::identityRefused(ssl_.get());
  return refused != nullptr ? pki::nameText(X509_get_subject_name(refused)) : std::string();
}

std::optional<TlsDetails> TlsStream::tlsDetails() const {
  if (state_ != State::Open && state_ != State::WriteShut) {
    return std::nullopt;
  }
  const SSL* s = ssl_.get();
  TlsDetails d;
  d.version = SSL_get_version(s);
  if (const SSL_CIPHER* c = SSL_get_current_cipher(s)) {
    d.cipher = SSL_CIPHER_get_name(c);
  }
  if (const char* sni = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name)) {
    d.sni = sni;
  }
  const unsigned char* alpn = nullptr;
  unsigned int alpnLen = 0;
  SSL_get0_alpn_selected(s, &alpn, &alpnLen);
  if (alpn != nullptr) {
    d.alpn.assign(reinterpret_cast<const char*>(alpn), alpnLen);
  }
  if (X509* peer = SSL_get0_peer_certificate(s)) {
    d.subject = pki::nameText(X509_get_subject_name(peer));
    d.cn = commonName(X509_get_subject_name(peer));
    d.certSess = true;
    d.certConn = SSL_session_reused(s) == 0;
  }
  // A resumed session skips the check, so it tells nothing: "none".
  const tls::PeerCheck check = tls::peerCheckOf(s);
  if (d.certConn && check.how == tls::PeerCheck::How::Pin) {
    d.verified = "pin";
    d.pin = check.pin;
  } else if (d.certConn && check.how == tls::PeerCheck::How::Ca) {
    d.verified = "ca";
  }
  return d;
}

asio::awaitable<std::error_code> TlsStream::handshake() {
  if (state_ == State::Fresh) {
    state_ = State::Handshaking;
    const Outcome o = co_await drive(Op::Handshake, nullptr, 0, false);
    if (o.want == Want::End) {
      fail(TlsErrc::HandshakeFailed, "connection closed during the TLS handshake");
    } else if (state_ == State::Handshaking) {
      state_ = State::Open;
      // From now on one receive takes several records. Not before: a peer that sends half a
      // handshake and stalls holds only a buffer of one record's size.
      SSL_set_default_read_buffer_len(ssl_.get(), kReadAhead);
    }
    if (done_) {
      done_->cancel();
    }
  }
  // The other direction runs the handshake; wait for its outcome rather than for the
  // socket, which may stay quiet long after the handshake is over.
  while (state_ == State::Handshaking) {
    if (!done_) {
      done_ = std::make_unique<asio::steady_timer>(socket_.get_executor(),
                                                   asio::steady_timer::time_point::max());
    }
    auto [ec] = co_await done_->async_wait(kAsTuple);
    (void)ec;
  }
  // The outcome is in: the timer goes (a wait of its still pending ends as cancelled and
  // finds the outcome too).
  done_.reset();
  co_return state_ == State::Failed ? failed_ : std::error_code{};
}

bool TlsStream::readableNow() noexcept {
  // Before the handshake the first read runs it; buffered plaintext, or records read ahead
  // and not decrypted yet, need no socket event: the socket has already delivered them and
  // would not report them again. Half a record left after a read that wanted more does need
  // the socket.
  SSL* s = ssl_.get();
  return (state_ != State::Open && state_ != State::WriteShut) || SSL_pending(s) > 0 ||
         (!starved_ && SSL_has_pending(s) == 1);
}

bool TlsStream::ranDry() const noexcept { return rawDry_ && SSL_has_pending(ssl_.get()) == 0; }

asio::awaitable<ReadResult> TlsStream::readSome(std::span<std::byte> buf) {
  if (auto ec = co_await handshake()) {
    co_return ReadResult{ec, 0};
  }
  const Outcome o = co_await drive(Op::Read, buf.data(), buf.size(), true);
  switch (o.want) {
    case Want::Nothing:
      co_return ReadResult{{}, o.n};
    case Want::Input:
      co_return ReadResult{asio::error::would_block, 0};
    case Want::End:
      co_return ReadResult{{}, 0};
    default:
      co_return ReadResult{failed_, 0};
  }
}

asio::awaitable<std::error_code> TlsStream::writeAll(std::span<const std::byte> data) {
  if (auto ec = co_await handshake()) {
    co_return ec;
  }
  if (state_ == State::WriteShut) {
    co_return asio::error::shut_down;
  }
  while (!data.empty()) {
    // Until it is done, every call offers the very same bytes: the library wants them again
    // after a want of input or output.
    const Outcome o =
        co_await drive(Op::Write, const_cast<std::byte*>(data.data()), data.size(), false);
    if (o.want == Want::End) {
      co_return fail(TlsErrc::ProtocolError, "the peer closed the connection");
    }
    if (o.want != Want::Nothing) {
      co_return failed_;
    }
    data = data.subspan(o.n);
  }
  co_return std::error_code{};
}

asio::awaitable<std::error_code> TlsStream::shutdownWrite() {
  if (auto ec = co_await sendCloseNotify()) {
    co_return ec;
  }
  co_return shutdownSocket();
}

asio::awaitable<std::error_code> TlsStream::shutdownBeforeClose() {
  if (auto ec = co_await sendCloseNotify()) {
    co_return ec;
  }
  co_return stillOpen();
}

asio::awaitable<std::error_code> TlsStream::sendCloseNotify() {
  if (auto ec = co_await handshake()) {
    co_return ec;
  }
  if (state_ != State::WriteShut) {
    // Once close_notify is on its way (or the peer has already gone), reading goes on.
    const Outcome o = co_await drive(Op::Shutdown, nullptr, 0, false);
    if (o.want == Want::Error) {
      co_return failed_;
    }
    state_ = State::WriteShut;
  }
  co_return std::error_code{};
}

void TlsStream::close() noexcept {
  // No text: a close is the caller's own doing.
  if (state_ != State::Failed) {
    state_ = State::Failed;
    failed_ = asio::error::operation_aborted;
  }
  try {
    if (done_) {
      done_->cancel();  // wakes a direction that waits for the other's handshake
    }
  } catch (...) {  // NOLINT(bugprone-empty-catch): a timer that cannot cancel has no waiter
  }
  outLen_ = 0;
  outSent_ = 0;
  giveBuffer(std::move(out_));
  Stream::close();
}

}  // namespace kavrik::engine

// TlsStream over a socketpair: the stream on real non-blocking descriptors, against an
// OpenSSL peer in this process whose bytes the test moves by hand, so it can hold them back,
// drop raw bytes or cut a record short.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cerrno>
#include <csignal>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/tls_stream.h"
#include "tls_fixture.h"
#include "util/unique_fd.h"

// g++ 12 misreads the sized operator delete of Asio's coroutine frames as a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace kavrik::engine {
namespace {

using tls::testing::pki;

// TLS 1.3 only, and nothing of the program's own context set-up: the stream has to bring
// what it relies on itself.
pki::SslCtxPtr makeContext(bool server) {
  pki::SslCtxPtr ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  if (server) {
    SSL_CTX_use_certificate(ctx.get(), pki().server.get());
    SSL_CTX_use_PrivateKey(ctx.get(), pki().leafKey);
    SSL_CTX_add1_chain_cert(ctx.get(), pki().inter.get());
  }
  return ctx;
}

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) {
    c = static_cast<char>(gen());
  }
  return s;
}

// The test's end: an OpenSSL connection over memory BIOs. pump() moves its bytes between
// the BIOs and its descriptor, as far as the descriptor takes them.
class Peer {
 public:
  Peer(SSL_CTX* ctx, bool server, util::UniqueFd fd) : ssl_(SSL_new(ctx)), fd_(std::move(fd)) {
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(in, -1);    // empty means "wait for more", not an end
    SSL_set_bio(ssl_.get(), in, out);  // the connection owns both from here
    SSL_set_msg_callback(ssl_.get(), onMessage);
    SSL_set_msg_callback_arg(ssl_.get(), this);
    if (server) {
      SSL_set_accept_state(ssl_.get());
    } else {
      SSL_set_connect_state(ssl_.get());
    }
  }

  // Takes in what the descriptor has, lets the connection act on it, and sends what the
  // connection has to say. True when anything moved.
  bool pump() {
    bool moved = false;
    std::array<char, 16384> buf;
    while (fd_ && !holdInput_) {
      const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
      if (n <= 0) {
        break;
      }
      moved = true;
      const size_t skip = std::min(skip_, static_cast<size_t>(n));
      skip_ -= skip;
      BIO_write(SSL_get_rbio(ssl_.get()), buf.data() + skip, static_cast<int>(n - skip));
    }
    if (!handshakeDone_) {
      handshakeDone_ = SSL_do_handshake(ssl_.get()) == 1;
      moved = moved || handshakeDone_;
    }
    for (size_t got = 0;
         handshakeDone_ && SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &got) == 1;) {
      received_.append(buf.data(), got);
      moved = true;
    }
    ERR_clear_error();
    for (int n;
         (n = BIO_read(SSL_get_wbio(ssl_.get()), buf.data(), static_cast<int>(buf.size()))) > 0;) {
      outbox_.append(buf.data(), static_cast<size_t>(n));
    }
    while (fd_ && sendLimit_ > 0 && !outbox_.empty()) {
      const ssize_t n =
          ::send(fd_.get(), outbox_.data(), std::min(outbox_.size(), sendLimit_), MSG_NOSIGNAL);
      if (n <= 0) {
        break;
      }
      outbox_.erase(0, static_cast<size_t>(n));
      sendLimit_ -= static_cast<size_t>(n);
      moved = true;
    }
    return moved;
  }

  bool handshakeDone() const { return handshakeDone_; }
  int keyUpdatesReceived() const { return keyUpdates_; }
  const std::string& received() const { return received_; }
  void write(const std::string& data) {
    ASSERT_EQ(SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size())),
              static_cast<int>(data.size()));
  }
  void keyUpdate(int type) {
    ASSERT_EQ(SSL_key_update(ssl_.get(), type), 1);
    ASSERT_EQ(SSL_do_handshake(ssl_.get()), 1);  // writes the KeyUpdate message
  }
  void closeNotify() { ASSERT_GE(SSL_shutdown(ssl_.get()), 0); }
  // Sends only the next n bytes of what is still to go out.
  void sendOnly(size_t n) { sendLimit_ = n; }
  // While held, nothing is read from the descriptor.
  void holdInput(bool hold) { holdInput_ = hold; }
  // The next n bytes from the descriptor are not TLS: they are dropped.
  void skipRaw(size_t n) { skip_ = n; }
  void closeSocket() { fd_.reset(); }

 private:
  static void onMessage(int written, int /*version*/, int type, const void* buf, size_t len,
                        SSL* /*ssl*/, void* arg) {
    if (written == 0 && type == SSL3_RT_HANDSHAKE && len > 0 &&
        *static_cast<const unsigned char*>(buf) == SSL3_MT_KEY_UPDATE) {
      ++static_cast<Peer*>(arg)->keyUpdates_;
    }
  }

  pki::SslPtr ssl_;
  util::UniqueFd fd_;
  std::string outbox_;
  std::string received_;
  size_t sendLimit_ = SIZE_MAX;
  size_t skip_ = 0;
  bool holdInput_ = false;
  bool handshakeDone_ = false;
  int keyUpdates_ = 0;
};

// Runs a stream operation on the test's io_context; its outcome appears once it has one.
template <class T>
std::shared_ptr<std::optional<T>> start(asio::io_context& ctx, asio::awaitable<T> op) {
  auto out = std::make_shared<std::optional<T>>();
  asio::co_spawn(ctx, std::move(op), [out](const std::exception_ptr& e, T v) {
    if (!e) {
      *out = std::move(v);
    }
  });
  return out;
}

// Reads as the relay does: on would_block wait for the socket, until the end or a failure.
asio::awaitable<std::error_code> readToEnd(TlsStream& stream, std::string& got) {
  std::vector<std::byte> buf(size_t{64} * 1024);
  for (;;) {
    const ReadResult r = co_await stream.readSome(buf);
    if (r.ec == asio::error::would_block) {
      if (auto ec = co_await stream.waitFor(asio::socket_base::wait_read)) {
        co_return ec;
      }
      continue;
    }
    if (r.ec || r.n == 0) {
      co_return r.ec;
    }
    got.append(reinterpret_cast<const char*>(buf.data()), r.n);
  }
}

asio::awaitable<std::error_code> writeText(TlsStream& stream, std::string data) {
  co_return co_await stream.writeAll(std::as_bytes(std::span(data)));
}

class TlsStreamTest : public ::testing::Test {
 protected:
  // OpenSSL writes to the socket with write(2): a peer gone must not end the test run.
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }

  // The stream takes one end of a socketpair; the peer, of the other role, the other end.
  void connect(bool streamIsServer) {
    std::array<int, 2> fds{};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds.data()), 0);
    TcpSocket socket(ctx);
    socket.assign(asio::ip::tcp::v4(), fds[0]);
    streamCtx = makeContext(streamIsServer);
    peerCtx = makeContext(!streamIsServer);
    auto made = TlsStream::create(std::move(socket), pki::SslPtr(SSL_new(streamCtx.get())));
    ASSERT_TRUE(made) << made.error().text;
    stream = std::move(*made);
    peer.emplace(peerCtx.get(), !streamIsServer, util::UniqueFd(fds[1]));
  }

  // Steps both ends until neither moves any more. Everything runs on this thread and a
  // socketpair delivers at once, so a round in which nothing moves means nothing will;
  // false when the stream spins instead.
  bool settle() {
    for (int round = 0; round < 100000; ++round) {
      bool moved = poll();
      moved = peer->pump() || moved;
      moved = poll() || moved;
      if (!moved) {
        return true;
      }
    }
    return false;
  }

  // The context stops whenever it runs out of work, which is often here.
  bool poll() {
    ctx.restart();
    return ctx.poll() > 0;
  }

  void handshake(bool streamIsServer) {
    connect(streamIsServer);
    auto done = start(ctx, stream->handshake());
    ASSERT_TRUE(settle());
    ASSERT_TRUE(done->has_value());
    ASSERT_FALSE(**done) << stream->lastError();
    ASSERT_TRUE(peer->handshakeDone());
  }

  // Reads into got while the stream has something ready, calling afterEach after every read;
  // stops at the first read that would wait.
  template <class Fn>
  void readWhileReady(Fn afterEach) {
    std::vector<std::byte> buf(64 * 1024);
    for (;;) {
      auto r = start(ctx, stream->readSome(buf));
      poll();
      ASSERT_TRUE(r->has_value());
      if ((*r)->ec == asio::error::would_block) {
        return;
      }
      ASSERT_FALSE((*r)->ec) << stream->lastError();
      ASSERT_GT((*r)->n, 0u);
      got.append(reinterpret_cast<const char*>(buf.data()), (*r)->n);
      afterEach();
    }
  }

  // Closes the stream and lets every pending operation see it, for the next case.
  void reset() {
    if (stream) {
      stream->close();
    }
    ctx.run();
    ctx.restart();
    got.clear();
  }
  void TearDown() override { reset(); }

  asio::io_context ctx{1};
  pki::SslCtxPtr streamCtx;
  pki::SslCtxPtr peerCtx;
  std::unique_ptr<TlsStream> stream;
  std::optional<Peer> peer;
  std::string got;  // what readToEnd has read
};

// A TLS 1.3 KeyUpdate between two records of application data: the read goes on under the
// peer's new keys. When the peer asks for an update in return, the stream's next write
// carries it, and when the socket cannot take it yet, that write waits and goes on.
TEST_F(TlsStreamTest, KeyUpdateInTheMiddleOfARead) {
  struct Case {
    const char* name;
    int type;
    bool sendSideFull;
  };
  for (const Case& c : {Case{"peer updates its keys", SSL_KEY_UPDATE_NOT_REQUESTED, false},
                        Case{"peer asks for ours too", SSL_KEY_UPDATE_REQUESTED, false},
                        Case{"asks while our side is full", SSL_KEY_UPDATE_REQUESTED, true}}) {
    SCOPED_TRACE(c.name);
    reset();
    handshake(false);
    if (c.sendSideFull) {
      // Raw bytes the peer drops unread, up to the point where the socket takes no more.
      const std::string junk(4096, 'j');
      size_t queued = 0;
      for (ssize_t n; (n = ::send(stream->nativeHandle(), junk.data(), junk.size(), 0)) > 0;) {
        queued += static_cast<size_t>(n);
      }
      ASSERT_EQ(errno, EAGAIN);
      peer->holdInput(true);
      peer->skipRaw(queued);
    }
    peer->write("first ");
    peer->keyUpdate(c.type);
    peer->write("second");
    auto read = start(ctx, readToEnd(*stream, got));
    ASSERT_TRUE(settle()) << "the read spins";
    EXPECT_EQ(got, "first second");
    EXPECT_FALSE(read->has_value());

    auto reply = start(ctx, writeText(*stream, "reply"));
    ASSERT_TRUE(settle()) << "the write spins";
    EXPECT_EQ(reply->has_value(), !c.sendSideFull);
    peer->holdInput(false);
    ASSERT_TRUE(settle());
    ASSERT_TRUE(reply->has_value());
    EXPECT_FALSE(**reply) << stream->lastError();
    EXPECT_EQ(peer->received(), "reply");
    if (c.type == SSL_KEY_UPDATE_REQUESTED) {
      EXPECT_EQ(peer->keyUpdatesReceived(), 1);
    }

    peer->closeNotify();
    ASSERT_TRUE(settle());
    ASSERT_TRUE(read->has_value());
    EXPECT_FALSE(**read) << stream->lastError();
  }
}

// A server stream runs its handshake in whichever direction comes first. When that is a
// write, the write waits to read the client's messages; when the read already runs it, the
// write waits for its outcome, not for the socket, which stays quiet once the handshake is
// over.
TEST_F(TlsStreamTest, WriteThatWantsARead) {
  for (bool readFirst : {false, true}) {
    SCOPED_TRACE(readFirst ? "the read runs the handshake" : "the write runs the handshake");
    reset();
    connect(true);
    std::shared_ptr<std::optional<std::error_code>> read;
    if (readFirst) {
      read = start(ctx, readToEnd(*stream, got));
      poll();
    }
    auto write = start(ctx, writeText(*stream, "hello"));
    poll();
    EXPECT_FALSE(write->has_value());  // the client has said nothing yet

    ASSERT_TRUE(settle());
    ASSERT_TRUE(peer->handshakeDone());
    ASSERT_TRUE(write->has_value());
    EXPECT_FALSE(**write) << stream->lastError();
    EXPECT_EQ(peer->received(), "hello");
    if (read) {
      EXPECT_FALSE(read->has_value());
    }
  }
}

// A direction that waits for the other's handshake learns how it ended when it fails too:
// the peer going away in the middle of it, or the stream closed under both.
TEST_F(TlsStreamTest, HandshakeFailureReachesTheWaitingDirection) {
  for (bool peerLeaves : {true, false}) {
    SCOPED_TRACE(peerLeaves ? "the peer goes away" : "the stream is closed");
    reset();
    connect(true);
    auto read = start(ctx, readToEnd(*stream, got));
    poll();
    auto write = start(ctx, writeText(*stream, "hello"));
    poll();
    ASSERT_FALSE(write->has_value());
    if (peerLeaves) {
      peer->closeSocket();
    } else {
      stream->close();
    }
    ASSERT_TRUE(settle());
    ASSERT_TRUE(read->has_value());
    ASSERT_TRUE(write->has_value()) << "the waiting write was never woken";
    EXPECT_TRUE(**read);
    EXPECT_EQ(**write, **read);
    if (peerLeaves) {
      EXPECT_EQ(**write, TlsErrc::HandshakeFailed);
      EXPECT_FALSE(stream->handshakeFailure().empty());
      EXPECT_FALSE(stream->lastError().empty());
    }
  }
}

// A write the socket cannot take at once goes on where it stopped once the peer reads: the
// bytes arrive whole and in order.
TEST_F(TlsStreamTest, WriteGoesOnWhenTheSocketTakesMore) {
  handshake(false);
  const std::string data = randomBytes(4 << 20, 7);
  peer->holdInput(true);
  auto write = start(ctx, writeText(*stream, data));
  ASSERT_TRUE(settle());
  EXPECT_FALSE(write->has_value());

  peer->holdInput(false);
  ASSERT_TRUE(settle());
  ASSERT_TRUE(write->has_value());
  EXPECT_FALSE(**write) << stream->lastError();
  EXPECT_TRUE(peer->received() == data) << peer->received().size() << " of " << data.size();
}

// close_notify, and a bare close between two records, end the stream cleanly; a close that
// cuts a record short is an error, whichever part of the record it cuts.
TEST_F(TlsStreamTest, CloseNotifyAgainstACutRecord) {
  constexpr size_t kWhole = SIZE_MAX;
  struct Case {
    const char* name;
    bool closeNotify;
    size_t tailBytes;  // of the last record, before the socket closes
    bool truncated;
  };
  for (const Case& c : {Case{"close_notify", true, kWhole, false},
                        Case{"bare close after a record", false, kWhole, false},
                        Case{"close inside a record header", false, 3, true},
                        Case{"close inside a record body", false, 7, true}}) {
    SCOPED_TRACE(c.name);
    reset();
    handshake(false);
    auto read = start(ctx, readToEnd(*stream, got));
    peer->write("hello");
    ASSERT_TRUE(settle());
    EXPECT_EQ(got, "hello");

    if (c.closeNotify) {
      peer->closeNotify();  // the socket stays open: close_notify is the end by itself
    } else {
      peer->write("tail");
      peer->sendOnly(c.tailBytes);
      ASSERT_TRUE(settle());
      peer->closeSocket();
    }
    ASSERT_TRUE(settle());
    ASSERT_TRUE(read->has_value());
    if (c.truncated) {
      EXPECT_EQ(**read, TlsErrc::Truncated);
      EXPECT_EQ(got, "hello");
    } else {
      EXPECT_FALSE(**read) << stream->lastError();
      EXPECT_EQ(got, c.closeNotify ? "hello" : "hellotail");
    }
  }
}

// Records the stream has already taken from the socket (it may read ahead) are reported
// readable: otherwise a relay would wait on a socket that has nothing more to say, and the
// records would wait for ever. Half a record is not: only the socket can complete it, and a
// relay that took it for readable would spin.
TEST_F(TlsStreamTest, RecordsTakenFromTheSocketAreReadable) {
  handshake(false);
  const auto socketReadable = [&] {
    pollfd pfd{stream->nativeHandle(), POLLIN, 0};
    return ::poll(&pfd, 1, 0) == 1;
  };
  for (const char* text : {"one ", "two ", "three ", "four"}) {
    peer->write(text);
  }
  peer->pump();
  readWhileReady([&] {
    if (got.size() < 18) {
      EXPECT_TRUE(stream->readableNow() || socketReadable()) << "after " << got;
    }
  });
  EXPECT_EQ(got, "one two three four");
  std::vector<std::byte> buf(64 * 1024);

  peer->write("five");
  peer->sendOnly(7);  // the header and two bytes of the body
  peer->pump();
  auto r = start(ctx, stream->readSome(buf));
  poll();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->ec, asio::error::would_block);
  EXPECT_FALSE(stream->readableNow());
  EXPECT_FALSE(socketReadable());
}

// The relay stops gathering a TLS source when the stream says its last read ran dry, without
// one more receive: that must never be said while a record waits, in OpenSSL or on the
// socket, and it should be said once a burst that one receive took whole has been read.
TEST_F(TlsStreamTest, ARunDryReadLeavesNothingBehind) {
  handshake(false);
  const auto socketReadable = [&] {
    pollfd pfd{stream->nativeHandle(), POLLIN, 0};
    return ::poll(&pfd, 1, 0) == 1;
  };
  std::string sent;
  struct Burst {
    std::vector<size_t> records;
    bool oneReceive;  // small enough for the read-ahead buffer
  };
  const std::vector<Burst> bursts = {{{5, 17, 300}, true},
                                     {{16384, 16384, 16384, 16384, 16384, 9000}, false},
                                     {{1}, true},
                                     {{70000, 3}, false}};
  unsigned seed = 1;
  for (const auto& burst : bursts) {
    for (size_t size : burst.records) {
      const std::string part = randomBytes(size, seed++);
      peer->write(part);
      sent += part;
    }
    peer->pump();
    bool dry = false;
    readWhileReady([&] {
      dry = stream->ranDry();
      if (dry) {
        EXPECT_FALSE(stream->readableNow()) << "after " << got.size() << " bytes";
        EXPECT_FALSE(socketReadable()) << "after " << got.size() << " bytes";
      }
    });
    EXPECT_EQ(got, sent);
    if (burst.oneReceive) {
      EXPECT_TRUE(dry) << "a burst of " << burst.records.size()
                       << " records read whole, and the stream did not know";
    }
  }
}

}  // namespace
}  // namespace kavrik::engine

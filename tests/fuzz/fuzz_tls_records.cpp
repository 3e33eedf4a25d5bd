// A TLS server stream on a real non-blocking socket, fed by a client in this process whose
// records the input chooses (their number and sizes), delivered in pieces of a size the input
// chooses, then ended in one of three ways: right after the last record, inside the last
// record, or after raw bytes of the input. A whole number of records then the end of the
// connection reads as a clean end with every byte; a record cut by the end is always a
// truncation; raw bytes are never taken for a clean end. What was read is always a prefix of
// what was sent.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/tls_stream.h"
#include "pki/ossl.h"
#include "util/unique_fd.h"

namespace {

using kavrik::engine::ReadResult;
using kavrik::engine::TlsErrc;
using kavrik::engine::TlsStream;
namespace pki = kavrik::pki;

void require(bool ok) {
  if (!ok) {
    std::abort();
  }
}

struct Contexts {
  pki::SslCtxPtr server;
  pki::SslCtxPtr client;
};

// TLS 1.3 without tickets, so that nothing but the input's records follows the handshake.
const Contexts& contexts() {
  static const Contexts c = [] {
    std::signal(SIGPIPE, SIG_IGN);
    pki::EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    pki::X509Ptr cert(X509_new());
    X509_set_version(cert.get(), 2);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400L);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 365);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("s"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    require(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0);
    Contexts out{pki::SslCtxPtr(SSL_CTX_new(TLS_server_method())),
                 pki::SslCtxPtr(SSL_CTX_new(TLS_client_method()))};
    for (SSL_CTX* ctx : {out.server.get(), out.client.get()}) {
      SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
      SSL_CTX_set1_groups_list(ctx, "P-256");
    }
    SSL_CTX_set_num_tickets(out.server.get(), 0);
    require(SSL_CTX_use_certificate(out.server.get(), cert.get()) == 1);
    require(SSL_CTX_use_PrivateKey(out.server.get(), key.get()) == 1);
    return out;
  }();
  return c;
}

// The client: OpenSSL over memory BIOs, its bytes moved to and from the descriptor by hand.
struct Client {
  pki::SslPtr ssl;
  kavrik::util::UniqueFd fd;

  // Moves what each side has for the other; true when anything moved.
  bool pump() {
    bool moved = false;
    std::array<char, 4096> buf{};
    for (ssize_t n; (n = ::recv(fd.get(), buf.data(), buf.size(), MSG_DONTWAIT)) > 0;) {
      BIO_write(SSL_get_rbio(ssl.get()), buf.data(), static_cast<int>(n));
      moved = true;
    }
    if (SSL_is_init_finished(ssl.get()) == 0) {
      SSL_do_handshake(ssl.get());
      ERR_clear_error();
    }
    for (int n; (n = BIO_read(SSL_get_wbio(ssl.get()), buf.data(), buf.size())) > 0;) {
      require(::send(fd.get(), buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL) == n);
      moved = true;
    }
    return moved;
  }

  // The bytes of one record holding data.
  std::string record(const std::string& data) {
    require(SSL_write(ssl.get(), data.data(), static_cast<int>(data.size())) ==
            static_cast<int>(data.size()));
    std::string out(static_cast<size_t>(BIO_pending(SSL_get_wbio(ssl.get()))), '\0');
    require(BIO_read(SSL_get_wbio(ssl.get()), out.data(), static_cast<int>(out.size())) ==
            static_cast<int>(out.size()));
    return out;
  }
};

struct Outcome {
  bool done = false;
  std::error_code ec;
};

asio::awaitable<void> readToEnd(TlsStream& stream, std::string& got, Outcome& outcome) {
  std::vector<std::byte> buf(size_t{16} * 1024);
  for (;;) {
    const ReadResult r = co_await stream.readSome(buf);
    if (r.ec == asio::error::would_block) {
      if (auto ec = co_await stream.waitFor(asio::socket_base::wait_read)) {
        outcome = {true, ec};
        co_return;
      }
      continue;
    }
    if (r.ec || r.n == 0) {
      outcome = {true, r.ec};
      co_return;
    }
    got.append(reinterpret_cast<const char*>(buf.data()), r.n);
  }
}

bool poll(asio::io_context& io) {
  io.restart();
  return io.poll() > 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) {
    return 0;
  }
  const Contexts& c = contexts();
  const unsigned ending = data[0] % 3;           // 0: clean, 1: cut record, 2: raw tail
  const size_t piece = 1 + size_t{data[1]} * 7;  // delivery piece, 1 to 1786 bytes
  std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);

  std::array<int, 2> fds{};
  require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds.data()) == 0);
  asio::io_context io(1);
  kavrik::engine::TcpSocket socket(io);
  socket.assign(asio::ip::tcp::v4(), fds[0]);
  auto made = TlsStream::create(std::move(socket), pki::SslPtr(SSL_new(c.server.get())));
  require(made.ok());
  std::unique_ptr<TlsStream> stream = std::move(*made);
  Client client{pki::SslPtr(SSL_new(c.client.get())), kavrik::util::UniqueFd(fds[1])};
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(rbio, -1);
  SSL_set_bio(client.ssl.get(), rbio, wbio);  // the connection owns both from here
  SSL_set_connect_state(client.ssl.get());

  std::optional<std::error_code> shaken;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { shaken = co_await stream->handshake(); },
      asio::detached);
  for (int round = 0; round < 1000 && !shaken; ++round) {
    const bool moved = poll(io);
    if (!client.pump() && !moved && !shaken) {
      break;
    }
  }
  require(shaken && !*shaken && SSL_is_init_finished(client.ssl.get()) == 1);

  // Records: each a length byte and that many bytes of the input (up to what there is).
  std::string sent;
  std::string wire;
  size_t lastRecord = 0;
  const size_t records = ending == 2 ? in.size() % 4 : in.size();
  for (size_t i = 0; i < records && !in.empty(); ++i) {
    const size_t len = std::min<size_t>(1 + static_cast<unsigned char>(in[0]), in.size() - 1);
    in.remove_prefix(1);
    if (len == 0) {
      break;
    }
    const std::string chunk(in.substr(0, len));
    in.remove_prefix(len);
    const std::string rec = client.record(chunk);
    wire += rec;
    lastRecord = rec.size();
    sent += chunk;
  }
  bool cut = false;
  if (ending == 1 && lastRecord > 0) {
    // Leaves 1 to lastRecord - 1 bytes of it.
    wire.resize(wire.size() - 1 - size_t{data[1]} % (lastRecord - 1));
    cut = true;
  }
  const bool rawTail = ending == 2 && !in.empty();
  if (rawTail) {
    wire += in;
  }

  std::string got;
  Outcome outcome;
  asio::co_spawn(io, readToEnd(*stream, got, outcome), asio::detached);
  // A stream that has failed reads no more, and tiny pieces would then fill the socket.
  for (size_t off = 0; off < wire.size() && !outcome.done; off += piece) {
    const size_t n = std::min(piece, wire.size() - off);
    require(::send(client.fd.get(), wire.data() + off, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n));
    while (poll(io)) {
    }
  }
  ::shutdown(client.fd.get(), SHUT_WR);
  for (int round = 0; round < 100000 && !outcome.done; ++round) {
    poll(io);
  }
  require(outcome.done);
  require(sent.compare(0, got.size(), got) == 0);
  if (cut) {
    require(outcome.ec == TlsErrc::Truncated);
  } else if (rawTail) {
    require(static_cast<bool>(outcome.ec));
  } else {
    require(!outcome.ec && got == sent);
  }
  stream->close();
  io.restart();
  io.run();
  return 0;
}

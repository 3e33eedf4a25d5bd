/*
 * Accepts connections, reads one request head from each, writes one answer and closes. A scrape's
 * state lives in a shared object held by its pending handlers; when the last of them lets go, its
 * destructor reports back to the server, which lowers the active count and resumes accepting if it
 * had stopped at the limit. One timer per scrape bounds first the read, then the write. Parsing
 * and formatting are plain functions without I/O. The server's counters have no lock, so all
 * handlers must run on the acceptor's executor, one at a time.
 */
#include "ops/metrics_http.h"

#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <utility>

namespace kavrik::ops {

namespace {

const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

// One scrape: its socket, its buffer and its deadline live as long as the handlers need them.
struct Scrape : std::enable_shared_from_this<Scrape> {
  Scrape(asio::ip::tcp::socket s, size_t cap)
      : socket(std::move(s)), buf(cap), timer(socket.get_executor()) {}
  asio::ip::tcp::socket socket;
  asio::streambuf buf;
  asio::steady_timer timer;
  std::string response;
  std::function<void()> done;

  void arm(std::chrono::milliseconds d) {
    // Setting a new expiry cancels an earlier wait, whose handler then gets an error and does
    // nothing. The handler holds the scrape, so a timer left running would keep the socket open
    // until it expires.
    timer.expires_after(d);
    timer.async_wait([self = shared_from_this()](std::error_code ec) {
      if (!ec) {
        std::error_code ignored;
        self->socket.close(ignored);  // the pending read or write ends with an error
      }
    });
  }
  // Runs after the last handler has gone, however the scrape ended, so each one is released
  // exactly once.
  ~Scrape() {
    if (done) {
      done();
    }
  }
};

}  // namespace

HttpAnswer answerMetricsRequest(std::string_view head, const std::function<std::string()>& render,
                                const std::function<bool()>& ready) {
  const size_t eol = head.find("\r\n");
  const std::string_view line = head.substr(0, eol);
  const size_t sp1 = line.find(' ');
  // For "GET /metrics?x=1 HTTP/1.1" the spaces are at 3 and 16, which leaves the target
  // "/metrics?x=1", cut to "/metrics" below. A missing first space carries npos over into sp2, so
  // one test covers both.
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.substr(sp2 + 1).substr(0, 5) != "HTTP/") {
    return {400, "bad request\n"};
  }
  const std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  target = target.substr(0, target.find('?'));
  // Without a ready function the path falls through to the 404 below.
  if (target == "/ready" && ready) {
    HttpAnswer a;
    a.allow = "GET, HEAD";
    a.exposition = false;
    if (method != "GET" && method != "HEAD") {
      a.status = 405;
      a.body = "only GET or HEAD\n";
      return a;
    }
    a.head = method == "HEAD";
    const bool yes = ready();
    a.status = yes ? 200 : 503;
    a.body = yes ? "ready\n" : "not ready\n";
    return a;
  }
  if (target != "/metrics") {
    return {404, "not found\n"};
  }
  if (method != "GET") {
    return {405, "only GET\n"};
  }
  return {200, render()};
}

std::string formatHttpResponse(const HttpAnswer& a) {
  std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + reasonPhrase(a.status) + "\r\n";
  out += a.status == 200 && a.exposition
             ? "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
             : "Content-Type: text/plain; charset=utf-8\r\n";
  if (a.status == 405) {
    out += std::string("Allow: ") + a.allow + "\r\n";
  }
  // The length is that of the body even when HEAD leaves the body out.
  out += "Content-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n";
  if (!a.head) {
    out += a.body;
  }
  return out;
}

bool isLoopback(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
  }
  return a.is_loopback();
}

MetricsServer::MetricsServer(asio::ip::tcp::acceptor acceptor, Render render,
                             MetricsHttpOptions opts)
    : acceptor_(std::move(acceptor)),
      render_(std::move(render)),
      opts_(std::move(opts)),
      pause_(acceptor_.get_executor()) {}

void MetricsServer::start() { acceptNext(); }

void MetricsServer::close() {
  std::error_code ignored;
  acceptor_.close(ignored);
  // Ends a back-off wait at once; otherwise its handler would hold the server until the pause was
  // over.
  pause_.cancel();
}

void MetricsServer::acceptNext() {
  if (!acceptor_.is_open()) {
    return;
  }
  // No accept is pending while waiting_ is set; released() must start the next one, or the server
  // would stay silent.
  if (active_ >= opts_.maxScrapes) {
    waiting_ = true;
    return;
  }
  acceptor_.async_accept(
      [self = shared_from_this()](std::error_code ec, asio::ip::tcp::socket socket) {
        // The open check catches an accept that had already succeeded when close() ran; its socket
        // is dropped.
        if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) {
          return;
        }
        if (ec) {
          // Trying again at once would spin while the condition lasts (descriptors exhausted
          // with a scrape waiting in the backlog, say).
          self->pause_.expires_at(self->backoff_.failed().until);
          self->pause_.async_wait([self](std::error_code waited) {
            if (!waited) {
              self->acceptNext();
            }
          });
          return;
        }
        self->backoff_.accepted();
        self->serve(std::move(socket));
        // Comes after serve, which has already counted the new scrape, so the limit is checked
        // against the right number.
        self->acceptNext();
      });
}

void MetricsServer::released() {
  --active_;
  if (waiting_) {
    waiting_ = false;
    acceptNext();
  }
}

void MetricsServer::serve(asio::ip::tcp::socket socket) {
  ++active_;
  auto s = std::make_shared<Scrape>(std::move(socket), opts_.maxRequest);
  s->done = [self = shared_from_this()] { self->released(); };
  s->arm(opts_.deadline);
  asio::async_read_until(
      s->socket, s->buf, "\r\n\r\n",
      [this, s, self = shared_from_this()](std::error_code ec, size_t n) {
        HttpAnswer answer;
        // Reported when the buffer has reached maxRequest bytes without the blank line that ends
        // the head.
        if (ec == asio::error::not_found) {
          answer = {431, "request too large\n"};
        } else if (ec) {
          // Lets the timer's handler drop its hold now, and with it the scrape and its slot.
          s->timer.cancel();
          return;  // closed by the peer or by the deadline
        } else {
          const auto data = s->buf.data();
          // Takes the n bytes up to and including the blank line; the buffer may hold more, which
          // is ignored.
          const std::string head(asio::buffers_begin(data),
                                 asio::buffers_begin(data) + static_cast<std::ptrdiff_t>(n));
          answer = answerMetricsRequest(head, render_, opts_.ready);
        }
        // Kept in the scrape because asio::buffer only refers to the text, which must outlive the
        // asynchronous write.
        s->response = formatHttpResponse(answer);
        s->timer.cancel();
        s->arm(opts_.answerDeadline);
        asio::async_write(s->socket, asio::buffer(s->response), [s](std::error_code, size_t) {
          std::error_code ignored;
          s->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
          s->timer.cancel();
        });
      });
}

}  // namespace kavrik::ops

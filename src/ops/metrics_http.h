// The metrics endpoint: plain HTTP/1.1 that serves GET /metrics, and GET or HEAD /ready for
// load balancers' health checks, on an event loop shared with the relays. Small requests, a read
// deadline and few scrapes at once keep a misbehaving scraper from costing more than a few idle
// sockets, and a failing accept pauses as a tunnel's does.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/backoff.h"

namespace kavrik::ops {

struct MetricsHttpOptions {
  size_t maxRequest = 8192;                        // request line and headers
  std::chrono::milliseconds deadline{2000};        // to read the request head
  std::chrono::milliseconds answerDeadline{5000};  // to write the answer
  // At the limit, new ones wait in the backlog: enough that a few clients trickling their
  // request heads cannot hold every scrape off for longer than the head's deadline.
  size_t maxScrapes = 64;
  std::function<bool()> ready;  // what /ready answers; unset: no /ready
};

// The status line and body for one request head; split out so every answer can be tested.
struct HttpAnswer {
  int status = 200;
  std::string body;
  bool head = false;          // the answer to HEAD: the body's length, not the body
  const char* allow = "GET";  // the methods a 405 names
  bool exposition = true;     // a 200 carries the metrics' text format
};
// /ready answers 200 while ready() is true and 503 otherwise, to GET and HEAD.
HttpAnswer answerMetricsRequest(std::string_view head, const std::function<std::string()>& render,
                                const std::function<bool()>& ready = {});

// The whole response for an answer, Content-Length set and the connection closed after it.
std::string formatHttpResponse(const HttpAnswer& a);

class MetricsServer : public std::enable_shared_from_this<MetricsServer> {
 public:
  using Render = std::function<std::string()>;

  // acceptor is already listening; the server runs on its executor.
  MetricsServer(asio::ip::tcp::acceptor acceptor, Render render, MetricsHttpOptions opts = {});
  // Begins accepting. The server must be held by a shared_ptr (its handlers keep it alive),
  // and start and close run on the acceptor's executor, as the handlers do: nothing is locked.
  void start();
  // Closes the listening socket; scrapes under way finish.
  void close();
  // Where start and close run.
  asio::any_io_executor executor() { return acceptor_.get_executor(); }

 private:
  void acceptNext();
  void serve(asio::ip::tcp::socket socket);
  void released();

  asio::ip::tcp::acceptor acceptor_;
  Render render_;
  MetricsHttpOptions opts_;
  asio::steady_timer pause_;  // after a failed accept
  util::AcceptBackoff backoff_;
  size_t active_ = 0;
  bool waiting_ = false;  // at the limit: the next accept waits for a scrape to end
};

// True for 127.0.0.0/8, ::1 and IPv4-mapped loopback.
bool isLoopback(const asio::ip::address& a);

}  // namespace kavrik::ops

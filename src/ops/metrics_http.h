// The metrics endpoint: plain HTTP/1.1 that serves GET /metrics and nothing else, on an event
// loop shared with the relays. Small requests, a read deadline and few scrapes at once keep a
// misbehaving scraper from costing more than a few idle sockets.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kavrik::ops {

struct MetricsHttpOptions {
  size_t maxRequest = 8192;                  // request line and headers
  std::chrono::milliseconds deadline{5000};  // to read the request, and again to answer
  size_t maxScrapes = 4;                     // at the limit, new ones wait in the backlog
};

// The status line and body for one request head; split out so every answer can be tested.
struct HttpAnswer {
  int status = 200;
  std::string body;
};
HttpAnswer answerMetricsRequest(std::string_view head, const std::function<std::string()>& render);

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
  size_t active_ = 0;
  bool waiting_ = false;  // at the limit: the next accept waits for a scrape to end
};

// True for 127.0.0.0/8, ::1 and IPv4-mapped loopback.
bool isLoopback(const asio::ip::address& a);

}  // namespace kavrik::ops

// The socket types of the engine, bound to the executor of the event loop they live on.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/basic_stream_socket.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <stdexcept>

namespace kavrik::engine {

// The executor of an event loop. Sockets carry it rather than the polymorphic any_io_executor:
// a socket is then 48 bytes smaller, and so is every operation waiting on one, which keeps a
// copy of its socket's executor; an idle relay holds two sockets and two waits per connection.
using LoopExecutor = asio::io_context::executor_type;

// The loop executor ex stands for; every coroutine of the engine runs on one. Throws
// std::invalid_argument for another kind of executor.
inline LoopExecutor loopExecutor(const asio::any_io_executor& ex) {
  if (const auto* loop = ex.target<LoopExecutor>()) {
    return *loop;
  }
  throw std::invalid_argument("not an event loop's executor");
}

// A connected stream socket of either family: a TCP or UNIX socket moves into one as it is.
using StreamSocket = asio::basic_stream_socket<asio::generic::stream_protocol, LoopExecutor>;
using TcpSocket = asio::basic_stream_socket<asio::ip::tcp, LoopExecutor>;
using LocalSocket = asio::basic_stream_socket<asio::local::stream_protocol, LoopExecutor>;

}  // namespace kavrik::engine

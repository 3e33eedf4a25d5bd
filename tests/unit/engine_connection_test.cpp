// A connection's end is accounted for whatever fails on its path: the active count comes back to
// zero and the connection limit's place is given back, through the real accept loop, dial and
// relay of a running tunnel.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "config/records.h"
#include "console/status.h"
#include "engine/connection.h"
#include "engine/daemon.h"
#include "engine/tunnel.h"
#include "peer_process.h"
#include "scratch_dir.h"
#include "util/unique_fd.h"

namespace kavrik::engine {
namespace {

using namespace std::chrono_literals;
using testing::FailAt;

// A plain echo backend on 127.0.0.1, each connection on a thread of its own, for the life of
// the process.
int startEchoBackend() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return -1;
  }
  std::thread([fd] {
    for (int c; (c = ::accept(fd, nullptr, nullptr)) >= 0;) {
      std::thread([c] {
        std::string buf(4096, '\0');
        for (ssize_t n; (n = ::read(c, buf.data(), buf.size())) > 0;) {
          if (::write(c, buf.data(), static_cast<size_t>(n)) != n) {
            break;
          }
        }
        ::close(c);
      }).detach();
    }
  }).detach();
  return ntohs(a.sin_port);
}

// Sends "ping" through the tunnel, ends its sending side and returns all that comes back ("" when
// the tunnel drops the connection or nothing comes within 20 s).
std::string exchange(int port) {
  util::UniqueFd fd = kavrik::testing::connectWhenListening(port);
  if (!fd) {
    return "<no listener>";
  }
  const timeval wait{20, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  if (::send(fd.get(), "ping", 4, MSG_NOSIGNAL) != 4) {
    return "";
  }
  ::shutdown(fd.get(), SHUT_WR);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0;) {
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

uint64_t endedFor(Engine& engine, ops::EndReason why) {
  uint64_t n = 0;
  for (const ops::TunnelShard& s : engine.metrics().at(0)->shards()) {
    n += s.ended[static_cast<size_t>(why)].value();
  }
  return n;
}

bool waitForNoActive(Engine& engine) {
  for (int i = 0; i < 2000 && engine.activeConnections() != 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  return engine.activeConnections() == 0;
}

// Runs in a process of its own, since a running engine's loops never stop: ends it with 0 when
// every step held, 1 (and what went wrong on standard error) otherwise.
[[noreturn]] void failAtEveryStep() {
  std::string failures;
  const int backend = startEchoBackend();
  const int port = kavrik::testing::freePort();
  config::Tunnel t;
  t.Listen.Addr = "127.0.0.1";
  t.Listen.Port = port;
  t.Listen.MaxConnections = 1;  // a place that is lost blocks every later connection
  t.Connect.Addr = "127.0.0.1";
  t.Connect.Port = backend;
  t.Connect.Timeout = 5;
  console::Reporter out(console::Colour::Off);
  Engine engine(Options{}, out, 2);
  engine.metrics().add(0, t.Name(), engine.loops().size());
  engine.activeTunnels().store(1);
  engine.expectStarts(1);
  engine.loops().start();
  asio::co_spawn(engine.loops().next(), initTunnel(engine, t, 0), asio::detached);

  struct Step {
    FailAt at;
    const char* name;
    const char* echoed;  // what the client gets back
  };
  const Step steps[] = {
      {FailAt::Accepted, "accepted", ""},
      {FailAt::Handshake, "handshake", ""},
      {FailAt::Dial, "dial", ""},
      {FailAt::Relay, "relay", ""},
      {FailAt::RelayEnd, "relay end", "ping"},
  };
  uint64_t errors = 0;
  for (const Step& step : steps) {
    testing::failConnectionsAt(step.at);
    if (const std::string got = exchange(port); got != step.echoed) {
      failures += std::string(step.name) + ": the client got \"" + got + "\"\n";
    }
    if (!waitForNoActive(engine)) {
      failures += std::string(step.name) + ": the connection stays active\n";
    }
    if (endedFor(engine, ops::EndReason::Error) != ++errors) {
      failures += std::string(step.name) + ": not counted as ended by an error\n";
    }
    testing::failConnectionsAt(FailAt::Nothing);
    // With a limit of one, this is served only when the failed connection gave its place back.
    if (const std::string got = exchange(port); got != "ping") {
      failures += std::string(step.name) + ": the next connection got \"" + got + "\"\n";
    }
    if (!waitForNoActive(engine)) {
      failures += std::string(step.name) + ": the next connection stays active\n";
    }
    if (!failures.empty()) {
      break;  // later steps would only wait out the same fault
    }
  }
  if (endedFor(engine, ops::EndReason::BackendEof) + endedFor(engine, ops::EndReason::ClientEof) !=
      std::size(steps)) {
    failures += "the connections that went through are not counted as ended by an end of stream\n";
  }
  std::fputs(failures.c_str(), stderr);
  std::fflush(stderr);
  ::_exit(failures.empty() ? 0 : 1);
}

TEST(ConnectionDeathTest, AFailureAtEveryStepGivesTheCountAndThePlaceBack) {
  EXPECT_EXIT(failAtEveryStep(), ::testing::ExitedWithCode(0), "^$");
}

// A stop with no connection running has no line to write to the connection log: it asks no
// event loop for one, so nothing holds it up, not even loops that do not run.
TEST(LogLive, AStopWithNoConnectionRunningAsksNoLoop) {
  kavrik::testing::ScratchDir dir;
  console::Reporter out(console::Colour::Off);
  Engine engine(Options{}, out, 2);
  engine.metrics().add(0, "<t>", engine.loops().size());
  ASSERT_FALSE(engine.log().open(dir.at("connections.log")));
  logLive(engine, "stop", 0ms);
  for (size_t i = 0; i < engine.loops().size(); ++i) {
    EXPECT_EQ(engine.loops().at(i).poll(), 0u) << "loop " << i << " was asked for its lines";
  }
}

}  // namespace
}  // namespace kavrik::engine

// Load tool for the relay benchmark.
//   load port                              a free loopback port (bound, read back, closed)
//   load sink                              accepts on 127.0.0.1, port picked by the system;
//                                          prints the port; reads each connection to its
//                                          end, then closes it
//   load send PORT STREAMS MIB             STREAMS parallel connections each send MIB MiB,
//                                          shut down their sending side and wait for the
//                                          sink's close; prints MiB/s over all streams
//   load wait PORT                         waits until a listener accepts on PORT
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

int listenAny(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa = loopback(0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(fd, 1024) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void sink() {
  int port = 0;
  int lfd = listenAny(&port);
  std::printf("%d\n", port);
  std::fflush(stdout);
  for (;;) {
    int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) {
      continue;
    }
    std::thread([fd] {
      std::vector<char> buf(1 << 20);
      while (::read(fd, buf.data(), buf.size()) > 0) {
      }
      ::close(fd);
    }).detach();
  }
}

int send(int port, int streams, long mib) {
  const size_t total = static_cast<size_t>(mib) << 20;
  std::vector<char> block(1 << 20);
  for (size_t i = 0; i < block.size(); ++i) {
    block[i] = static_cast<char>(i * 131 + 7);
  }
  std::atomic<bool> failed{false};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int s = 0; s < streams; ++s) {
    threads.emplace_back([&] {
      int fd = dial(port);
      if (fd < 0) {
        failed = true;
        return;
      }
      size_t left = total;
      while (left > 0) {
        ssize_t n = ::write(fd, block.data(), std::min(left, block.size()));
        if (n <= 0) {
          failed = true;
          break;
        }
        left -= static_cast<size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
      char c;
      while (::read(fd, &c, 1) > 0) {
      }
      ::close(fd);
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed) {
    std::fprintf(stderr, "a stream failed\n");
    return 1;
  }
  std::printf("%.0f\n", static_cast<double>(mib) * streams / secs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "port") {
    int port = 0;
    ::close(listenAny(&port));
    std::printf("%d\n", port);
    return 0;
  }
  if (cmd == "sink") {
    sink();
  }
  if (cmd == "send" && argc == 5) {
    return send(std::atoi(argv[2]), std::atoi(argv[3]), std::atol(argv[4]));
  }
  if (cmd == "wait" && argc == 3) {
    for (int i = 0; i < 2000; ++i) {
      int fd = dial(std::atoi(argv[2]));
      if (fd >= 0) {
        ::close(fd);
        return 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 1;
  }
  std::fprintf(stderr, "usage: load port | sink | send PORT STREAMS MIB | wait PORT\n");
  return 2;
}

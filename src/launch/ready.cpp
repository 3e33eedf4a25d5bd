#include "launch/ready.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kavrik::launch {
namespace {

constexpr char kHandoverGone = 'D';
constexpr char kStarted = 'S';
constexpr char kAborted = 'A';

// A descriptor number in decimal, nothing else.
int parseFd(const char* text) {
  // At most nine digits, so the number cannot overflow an int: the largest is 999999999.
  if (text == nullptr || *text == '\0' || std::strlen(text) > 9) {
    return -1;
  }
  int fd = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') {
      return -1;
    }
    fd = fd * 10 + (*p - '0');
  }
  return fd;
}

}  // namespace

ReadyReport::~ReadyReport() {
  const int fd = fd_.exchange(-1);
  if (fd >= 0) {
    ::close(fd);
  }
}

ReadyReport ReadyReport::take() {
  // Parsed before unsetenv, because getenv points into the environment. A number below 3 is
  // refused, so the standard streams are not taken for the channel.
  const int fd = parseFd(std::getenv(kReadyFdVar));
  ::unsetenv(kReadyFdVar);
  if (fd < kReadyFd) {
    return {};
  }
  // Checked before anything else is opened, so the number cannot yet name a file of ours.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    return {};
  }
  return ReadyReport(fd);
}

void ReadyReport::handoverGone() { send(kHandoverGone, 0, false); }
void ReadyReport::started() { send(kStarted, 0, true); }
void ReadyReport::aborted(int code) { send(kAborted, code, true); }

void ReadyReport::send(char tag, int value, bool final) {
  // A final record takes the descriptor out of fd_ with one exchange, so of two threads that both
  // report an end only one gets it; the other sees -1 and writes nothing.
  const int fd = final ? fd_.exchange(-1) : fd_.load();
  if (fd < 0) {
    return;
  }
  const std::array<char, 2> record{tag, static_cast<char>(static_cast<unsigned char>(value))};
  // A launcher that is gone makes this fail with EPIPE, which nobody needs to hear about.
  while (::write(fd, record.data(), record.size()) < 0 && errno == EINTR) {
  }
  if (final) {
    ::close(fd);
  }
}

bool releasePipedOutput(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
    return false;
  }
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) {
    return false;
  }
  // One step, so that a write at the same moment goes whole to either.
  const bool replaced = ::dup2(null, fd) == fd;
  ::close(null);
  return replaced;
}

void ReadyReader::feed(std::string_view bytes) {
  partial_.append(bytes);
  size_t at = 0;
  // An odd byte waits in partial_ for the next call: 'D' 0 'S' sets handoverGone and keeps 'S',
  // and a following 0 completes Started. Bytes after a final record are not interpreted.
  for (; !done_ && partial_.size() - at >= 2; at += 2) {
    const char tag = partial_[at];
    const int value = static_cast<unsigned char>(partial_[at + 1]);
    if (tag == kHandoverGone && value == 0) {
      outcome_.handoverGone = true;
    } else if (tag == kStarted && value == 0) {
      outcome_.kind = ReadyOutcome::Kind::Started;
      done_ = true;
    } else if (tag == kAborted) {
      outcome_.kind = ReadyOutcome::Kind::Aborted;
      outcome_.code = value;
      done_ = true;
    } else {
      done_ = true;  // not a record this program writes: a failed start
    }
  }
  partial_.erase(0, at);
}

ReadyOutcome awaitReady(int fd, std::chrono::milliseconds bound) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + bound;
  ReadyReader reader;
  std::array<char, 64> buf{};
  while (!reader.done()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      ReadyOutcome out = reader.outcome();
      out.kind = ReadyOutcome::Kind::TimedOut;
      return out;
    }
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno != EINTR) {
      break;
    }
    if (n <= 0) {
      continue;
    }
    const ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    if (got <= 0) {
      break;  // the end of the pipe: the relaunched process is gone
    }
    reader.feed(std::string_view(buf.data(), static_cast<size_t>(got)));
  }
  return reader.outcome();
}

std::vector<std::string> readyEnvironment(char* const* env) {
  const std::string prefix = std::string(kReadyFdVar) + "=";
  std::vector<std::string> out;
  for (char* const* e = env; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) {
      out.emplace_back(*e);
    }
  }
  out.push_back(prefix + std::to_string(kReadyFd));
  return out;
}

}  // namespace kavrik::launch

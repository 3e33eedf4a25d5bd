#include "config/password.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>

#include "console/status.h"
#include "util/fork_exec.h"
#include "util/unicode.h"

namespace kavrik::config {
namespace {

constexpr size_t kReadChunk = 4096;
// Far longer than any pass phrase; stops an endless input without line feeds (the zero
// device as standard input) from filling memory.
constexpr size_t kMaxLine = size_t{64} * 1024;
// What is skipped of an over-long line before the input is taken for one that never ends;
// reading then stops for good.
constexpr size_t kMaxSkip = size_t{16} * 1024 * 1024;
constexpr const char* kTooLong = "read /dev/stdin: line too long";
constexpr const char* kStty = "/bin/stty";

Error startError(int err) { return sysError("fork/exec", kStty, err); }

// Runs "/bin/stty <arg>" with the standard descriptors (the terminal's descriptor as its
// input) and an empty environment, and waits for it. Only a failure to start it or to wait
// for it is an error; what the command itself makes of the terminal is its own business.
Status runStty(int in, const char* arg) {
  const std::array<const char*, 3> argv = {"stty", arg, nullptr};
  const std::array<const char*, 1> envp = {nullptr};
  const util::Started child =
      util::forkExec(kStty, const_cast<char* const*>(argv.data()),
                     const_cast<char* const*>(envp.data()), [in]() noexcept {
                       if (in != STDIN_FILENO) {
                         ::dup2(in, STDIN_FILENO);
                       }
                       return 0;
                     });
  if (child.failure) {
    // A report cut short still means the command ran; it has been waited for.
    if (child.failure->stage == util::StartFailure::Stage::Lost) {
      return std::nullopt;
    }
    return startError(child.failure->err);
  }
  int status = 0;
  pid_t w = 0;
  do {
    w = ::waitpid(child.pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  if (w < 0) {
    return sysError("wait", kStty, errno);
  }
  return std::nullopt;
}

void ensureBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) {
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
}

// A stop signal while echo is off would leave the terminal without echo for the shell that
// follows. These handlers switch echo on, put the earlier disposition back and raise the
// signal again, so it takes its usual effect. A signal that was ignored stays ignored.
constexpr std::array<int, 3> kStopSignals = {SIGINT, SIGTERM, SIGQUIT};
volatile sig_atomic_t gEchoFd = -1;
std::array<struct sigaction, kStopSignals.size()> gPrevious{};
std::array<bool, kStopSignals.size()> gInstalled{};

extern "C" void echoOnAndRaise(int sig) {
  const int savedErrno = errno;
  const int fd = gEchoFd;
  struct termios t {};
  if (fd >= 0 && ::tcgetattr(fd, &t) == 0) {
    t.c_lflag |= ECHO;
    ::tcsetattr(fd, TCSANOW, &t);
  }
  for (size_t i = 0; i < kStopSignals.size(); ++i) {
    if (kStopSignals[i] == sig && gInstalled[i]) {
      ::sigaction(sig, &gPrevious[i], nullptr);
    }
  }
  ::raise(sig);  // blocked until this handler returns
  errno = savedErrno;
}

class EchoRestorer {
 public:
  explicit EchoRestorer(int fd) {
    gEchoFd = fd;
    for (size_t i = 0; i < kStopSignals.size(); ++i) {
      struct sigaction prev {};
      gInstalled[i] = false;
      if (::sigaction(kStopSignals[i], nullptr, &prev) != 0 || prev.sa_handler == SIG_IGN) {
        continue;
      }
      gPrevious[i] = prev;
      struct sigaction act {};
      act.sa_handler = echoOnAndRaise;
      sigemptyset(&act.sa_mask);
      for (int s : kStopSignals) {
        sigaddset(&act.sa_mask, s);
      }
      gInstalled[i] = ::sigaction(kStopSignals[i], &act, nullptr) == 0;
    }
  }
  ~EchoRestorer() {
    for (size_t i = 0; i < kStopSignals.size(); ++i) {
      if (gInstalled[i]) {
        ::sigaction(kStopSignals[i], &gPrevious[i], nullptr);
        gInstalled[i] = false;
      }
    }
    gEchoFd = -1;
  }
  EchoRestorer(const EchoRestorer&) = delete;
  EchoRestorer& operator=(const EchoRestorer&) = delete;
};

PasswordResult trimmed(const util::Secret& line, Status err) {
  return PasswordResult{util::Secret(util::trimUnicodeSpace(line.view())), std::move(err)};
}

}  // namespace

ssize_t InputBuffer::fill(int& err) {
  for (;;) {
    const size_t old = pending_.size();
    pending_.resize(old + kReadChunk);
    const ssize_t n = ::read(fd_, pending_.data() + old, kReadChunk);
    err = errno;
    pending_.resize(old + static_cast<size_t>(n > 0 ? n : 0));
    if (n >= 0) {
      return n;
    }
    if (err == EINTR) {
      continue;
    }
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // A descriptor left in non-blocking mode by someone else: wait for input as a
      // blocking read would.
      struct pollfd pfd = {fd_, POLLIN, 0};
      ::poll(&pfd, 1, -1);
      continue;
    }
    return n;
  }
}

void InputBuffer::skipRestOfLine() {
  size_t skipped = 0;
  for (;;) {
    const size_t nl = pending_.view().find('\n');
    if (nl != std::string_view::npos) {
      pending_.erasePrefix(nl + 1);
      return;
    }
    skipped += pending_.size();
    pending_.clear();
    if (skipped >= kMaxSkip) {
      endless_ = true;
      return;
    }
    int err = 0;
    if (fill(err) <= 0) {
      return;  // the next read meets the end or the error again
    }
  }
}

Status InputBuffer::readLine(util::Secret& line) {
  ended_ = false;
  if (endless_) {
    return Error(kTooLong);
  }
  for (;;) {
    const size_t nl = pending_.view().find('\n');
    if (nl != std::string_view::npos) {
      line.append(pending_.view().substr(0, nl + 1));
      pending_.erasePrefix(nl + 1);
      return std::nullopt;
    }
    if (pending_.size() >= kMaxLine) {
      line.append(pending_.view().substr(0, kMaxLine));
      pending_.erasePrefix(kMaxLine);
      // The whole line is the one failed answer: what is left of it must not answer the
      // next prompt.
      skipRestOfLine();
      return Error(kTooLong);
    }
    int err = 0;
    const ssize_t n = fill(err);
    if (n > 0) {
      continue;
    }
    line.append(pending_.view());
    pending_.clear();
    if (n == 0) {
      ended_ = true;
      return Error("EOF");
    }
    return sysError("read", "/dev/stdin", err);
  }
}

PasswordResult getPasswordFrom(std::string_view prompt, int out, InputBuffer& buffer) {
  const auto writePrompt = [&] {
    if (!prompt.empty()) {
      console::writeAll(out, prompt);
    }
  };
  const int in = buffer.fd();
  struct stat st {};
  // Without a status, the plain read is the one that cannot leave the terminal changed.
  const bool terminal = ::fstat(in, &st) == 0 && S_ISCHR(st.st_mode);
  // On a real terminal echo goes off before the prompt shows: whatever is typed or pasted
  // the moment it appears must not be echoed. Other input sees the prompt first, so that the
  // terminal commands' complaints about it (the null device) come after it.
  const bool echoFirst = terminal && ::isatty(in) == 1;
  if (!echoFirst) {
    writePrompt();
  }
  util::Secret line;
  if (!terminal) {
    Status err = buffer.readLine(line);
    console::writeAll(out, "\n");
    PasswordResult got = trimmed(line, std::move(err));
    got.noAnswerPossible = buffer.ended();
    return got;
  }

  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, in}) {
    ensureBlocking(fd);
  }
  EchoRestorer restorer(in);
  Status echoOffErr = runStty(in, "-echo");
  if (echoFirst) {
    writePrompt();  // also when the command could not be started
  }
  // Every way out from here ends the prompt's line, after everything else.
  struct LineFeed {
    int fd;
    ~LineFeed() { console::writeAll(fd, "\n"); }
  } lineFeed{out};
  if (echoOffErr) {
    return PasswordResult{util::Secret(), std::move(echoOffErr)};
  }
  Status readErr = buffer.readLine(line);
  Status restoreErr = runStty(in, "echo");
  PasswordResult got = trimmed(line, readErr ? std::move(readErr) : std::move(restoreErr));
  // A device that is no terminal (the null device of a service manager) has nobody behind it.
  got.noAnswerPossible = buffer.ended() && !echoFirst;
  return got;
}

PasswordResult GetPassword(std::string_view prompt, int out) {
  static InputBuffer stdinBuffer(STDIN_FILENO);
  return getPasswordFrom(prompt, out, stdinBuffer);
}

}  // namespace kavrik::config

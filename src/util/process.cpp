#include "util/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "util/paths.h"

extern char** environ;

namespace kavrik::util {
namespace {

constexpr std::string_view kNotFound = "executable file not found in $PATH";

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }

  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_ = -1;
};

// The name in double quotes, as the lookup errors show it.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      std::array<char, 8> buf{};
      std::snprintf(buf.data(), buf.size(), "\\x%02x", static_cast<unsigned char>(c));
      out += buf.data();
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

Error lookError(std::string_view name, const std::string& why) {
  return Error("exec: " + quoted(name) + ": " + why);
}

// Why path cannot be run, or none when it can.
Status checkExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return SysError("stat", path, errno);
  }
  if (S_ISDIR(st.st_mode)) {
    return Error(std::strerror(EISDIR));
  }
  if (::eaccess(path.c_str(), X_OK) == 0) {
    return std::nullopt;
  }
  const int e = errno;
  // Where the check itself is unavailable, the mode bits have the last word.
  if ((e == ENOSYS || e == EPERM) && (st.st_mode & 0111) != 0) {
    return std::nullopt;
  }
  return Error(std::strerror(e == ENOSYS ? EACCES : e));
}

bool readAll(int fd, std::string& out, int* err) {
  std::array<char, 65536> buf{};
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      out.append(buf.data(), static_cast<size_t>(n));
    } else if (n == 0) {
      return true;
    } else if (errno != EINTR) {
      *err = errno;
      return false;
    }
  }
}

// In the child between fork and exec only async-signal-safe calls are allowed.
void moveFd(int from, int to) {
  if (from == to) {
    const int flags = ::fcntl(from, F_GETFD);
    ::fcntl(from, F_SETFD, flags & ~FD_CLOEXEC);
  } else {
    ::dup2(from, to);
  }
}

}  // namespace

Result<std::string> LookPath(std::string_view name) {
  const std::string file(name);
  if (file.find('/') != std::string::npos) {
    if (Status bad = checkExecutable(file)) {
      Error e = lookError(name, bad->text);
      e.notExist = bad->notExist;
      return e;
    }
    return file;
  }
  const char* env = std::getenv("PATH");
  const std::string_view list = env != nullptr ? env : "";
  size_t i = 0;
  while (!list.empty() && i <= list.size()) {
    size_t j = list.find(':', i);
    if (j == std::string_view::npos) {
      j = list.size();
    }
    std::string_view dir = list.substr(i, j - i);
    i = j + 1;
    if (dir.empty()) {
      dir = ".";
    }
    const std::string path = JoinPath(dir, file);
    if (checkExecutable(path)) {
      continue;
    }
    if (!IsAbs(path)) {
      // Running whatever lies in the current directory under a common name is how a
      // planted file gets executed; such hits are refused outright.
      return lookError(name, "cannot run executable found relative to current directory");
    }
    return path;
  }
  return lookError(name, std::string(kNotFound));
}

bool IsNotFound(const Error& err) {
  const std::string_view t = err.text;
  return t.rfind("exec: \"", 0) == 0 && t.size() >= kNotFound.size() &&
         t.substr(t.size() - kNotFound.size()) == kNotFound;
}

Result<std::string> RunCommand(const std::string& name, const std::vector<std::string>& args) {
  Result<std::string> found = LookPath(name);
  if (!found) {
    return found.error();
  }
  const std::string& path = *found;
  const auto startError = [&](int e) {
    return Error("fork/exec " + path + ": " + std::strerror(e));
  };

  Fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devnull.get() < 0) {
    return startError(errno);
  }
  std::array<int, 2> p{};
  if (::pipe2(p.data(), O_CLOEXEC) != 0) {
    return startError(errno);
  }
  Fd outR(p[0]);
  Fd outW(p[1]);
  // The child reports a failed exec through this pipe; a successful exec closes it empty.
  if (::pipe2(p.data(), O_CLOEXEC) != 0) {
    return startError(errno);
  }
  Fd errR(p[0]);
  Fd errW(p[1]);

  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.push_back(name);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& w : words) {
    argv.push_back(w.data());
  }
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) {
    return startError(errno);
  }
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    moveFd(devnull.get(), 0);
    moveFd(outW.get(), 1);
    moveFd(devnull.get(), 2);
    ::execve(path.c_str(), argv.data(), environ);
    const int e = errno;
    ssize_t ignored = ::write(errW.get(), &e, sizeof e);
    (void)ignored;
    ::_exit(127);
  }
  outW.reset();
  errW.reset();

  int execErr = 0;
  ssize_t n = 0;
  do {
    n = ::read(errR.get(), &execErr, sizeof execErr);
  } while (n < 0 && errno == EINTR);

  std::string output;
  int readErr = 0;
  const bool readOk = n == 0 ? readAll(outR.get(), output, &readErr) : true;
  outR.reset();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return Error(std::string("wait: ") + std::strerror(errno));
    }
  }
  if (n > 0) {
    return startError(execErr);
  }
  if (!readOk) {
    return Error(std::string("read: ") + std::strerror(readErr));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return Error("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    return Error(std::string("signal: ") + ::strsignal(WTERMSIG(status)));
  }
  return output;
}

}  // namespace kavrik::util

/*
 * Runs a program and collects its standard output. lookPath settles which file to run, forkExec
 * returns once the child has reached that program or failed to, and the parent then reads the pipe
 * to its end before it waits for the child. Errors travel as text throughout, and isNotFound
 * recognises one of them by its wording, so that wording must stay in step with lookError and
 * kNotFound. A separate function restricts access to the memory of the calling process.
 */
#include "util/process.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/fork_exec.h"
#include "util/paths.h"
#include "util/strings.h"
#include "util/unique_fd.h"

extern char** environ;

namespace kavrik::util {
namespace {

constexpr std::string_view kNotFound = "executable file not found in $PATH";

Error lookError(std::string_view name, const std::string& why) {
  return Error("exec: " + quoteBytes(name) + ": " + why);
}

// Why path cannot be run, or none when it can.
Status checkExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return sysError("stat", path, errno);
  }
  if (S_ISDIR(st.st_mode)) {
    return Error(std::strerror(EISDIR));
  }
  // eaccess judges by the effective user and group, the ones execve goes by, where access would
  // use the real ones.
  if (::eaccess(path.c_str(), X_OK) == 0) {
    return std::nullopt;
  }
  const int e = errno;
  // Where the check itself is unavailable, the mode bits have the last word.
  if ((e == ENOSYS || e == EPERM) && (st.st_mode & 0111) != 0) {
    return std::nullopt;
  }
  // With ENOSYS the mode bits have just been found to grant nobody execution, so the reason given
  // is a refused permission, not the unavailable call.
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
  // dup2 onto the same descriptor does nothing and would leave close-on-exec set, so the program
  // would start without that stream; the flag is cleared by hand. A real dup2 copy never carries
  // the flag.
  if (from == to) {
    const int flags = ::fcntl(from, F_GETFD);
    ::fcntl(from, F_SETFD, flags & ~FD_CLOEXEC);
  } else {
    ::dup2(from, to);
  }
}

}  // namespace

Result<std::string> lookPath(std::string_view name) {
  const std::string file(name);
  if (file.find('/') != std::string::npos) {
    if (Status bad = checkExecutable(file)) {
      Error e = lookError(name, bad->text);
      // lookError builds a fresh Error from text alone, so the mark for a missing file has to be
      // carried over.
      e.notExist = bad->notExist;
      return e;
    }
    return file;
  }
  const char* env = std::getenv("PATH");
  const std::string_view list = env != nullptr ? env : "";
  size_t i = 0;
  // The <= lets a trailing colon count as one last empty entry: for "/bin:" the second round
  // starts at 5, the list's size, and yields ".". An unset or empty PATH searches nothing.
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
    const std::string path = joinPath(dir, file);
    // A Status that holds a value is a failure, so an entry without a usable file is passed over
    // and its reason dropped.
    if (checkExecutable(path)) {
      continue;
    }
    if (!isAbs(path)) {
      // Running whatever lies in the current directory under a common name is how a
      // planted file gets executed; such hits are refused outright.
      return lookError(name, "cannot run executable found relative to current directory");
    }
    return path;
  }
  return lookError(name, std::string(kNotFound));
}

bool isNotFound(const Error& err) {
  const std::string_view t = err.text;
  return t.rfind("exec: \"", 0) == 0 && t.size() >= kNotFound.size() &&
         t.substr(t.size() - kNotFound.size()) == kNotFound;
}

Result<std::string> runCommand(const std::string& name, const std::vector<std::string>& args) {
  Result<std::string> found = lookPath(name);
  if (!found) {
    return found.error();
  }
  const std::string& path = *found;
  const auto startError = [&](int e) {
    return Error("fork/exec " + path + ": " + std::strerror(e));
  };

  // Opened for both reading and writing, because this one descriptor becomes the child's standard
  // input and its standard error.
  UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devnull) {
    return startError(errno);
  }
  std::array<int, 2> p{};
  if (::pipe2(p.data(), O_CLOEXEC) != 0) {
    return startError(errno);
  }
  UniqueFd outR(p[0]);
  UniqueFd outW(p[1]);

  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.push_back(name);
  words.insert(words.end(), args.begin(), args.end());
  // These pointers refer to the strings in words, which must stay alive and unchanged until
  // forkExec returns.
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& w : words) {
    argv.push_back(w.data());
  }
  argv.push_back(nullptr);

  const int in = devnull.get();
  const int out = outW.get();
  const Started child = forkExec(path.c_str(), argv.data(), environ, [in, out]() noexcept {
    // A blocked-signal mask survives both fork and exec, so it is emptied here; otherwise the
    // program would start with the calling thread's signals blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    moveFd(in, 0);
    moveFd(out, 1);
    moveFd(in, 2);
    return 0;
  });
  if (child.failure) {
    // Lost comes without an errno, so it gets a text of its own.
    return child.failure->stage == StartFailure::Stage::Lost
               ? Error("fork/exec " + path + ": lost the start status of the new process")
               : startError(child.failure->err);
  }
  // The parent's copy of the write end must go before reading, or the pipe would never report its
  // end and readAll would wait forever.
  outW.reset();

  std::string output;
  int readErr = 0;
  const bool readOk = readAll(outR.get(), output, &readErr);
  // Closed before the wait: if reading failed early, a child still writing gets a broken pipe
  // instead of blocking on a full one while the parent waits for it.
  outR.reset();

  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return Error(std::string("wait: ") + std::strerror(errno));
    }
  }
  // A read error is reported only after the child has been waited for, so no zombie is left, and
  // it takes precedence over the exit status. Output collected before a failure is dropped.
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

void keepMemoryPrivate() {
  (void)::prctl(PR_SET_DUMPABLE, 0L, 0L, 0L, 0L);
  // Both the soft and the hard limit are 0, so an unprivileged process cannot raise it again, and
  // programs started from here inherit it.
  const rlimit none{0, 0};
  // prlimit64 rather than setrlimit: the call a filter of the daemon's unit names.
  (void)::syscall(SYS_prlimit64, 0, RLIMIT_CORE, &none, nullptr);
}

}  // namespace kavrik::util

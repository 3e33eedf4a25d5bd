#include "util/fork_exec.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "util/unique_fd.h"

namespace kavrik::util::detail {
namespace {

constexpr int kFirstFreeFd = 10;

// What a child that did not reach its program writes to the status pipe; step 0 is exec.
struct ChildReport {
  int step;
  int err;
};

[[noreturn]] void reportAndExit(int fd, int step) {
  const ChildReport r{step, errno};
  ssize_t n = 0;
  do {
    n = ::write(fd, &r, sizeof r);
  } while (n < 0 && errno == EINTR);
  ::_exit(127);
}

Started failed(StartFailure::Stage stage, int step, int err) {
  return Started{-1, StartFailure{stage, step, err}};
}

}  // namespace

Started forkExec(const char* path, char* const* argv, char* const* envp, ChildSetupFn run,
                 const void* setup) {
  std::array<int, 2> p{};
  if (::pipe2(p.data(), O_CLOEXEC) != 0) {
    return failed(StartFailure::Stage::Pipe, 0, errno);
  }
  UniqueFd readEnd(p[0]);
  UniqueFd writeEnd(p[1]);
  // A setup lays out the low descriptors of the child (its standard streams and a few more
  // with dup2); the status pipe keeps out of their way.
  if (writeEnd.get() < kFirstFreeFd) {
    const int moved = ::fcntl(writeEnd.get(), F_DUPFD_CLOEXEC, kFirstFreeFd);
    if (moved < 0) {
      return failed(StartFailure::Stage::Pipe, 0, errno);
    }
    writeEnd.reset(moved);
  }

  const pid_t pid = ::fork();
  if (pid < 0) {
    return failed(StartFailure::Stage::Fork, 0, errno);
  }
  if (pid == 0) {
    const int step = run(setup);
    if (step == 0) {
      ::execve(path, argv, envp);
    }
    reportAndExit(writeEnd.get(), step);
  }
  writeEnd.reset();

  // A successful exec closes the pipe without a word; otherwise it carries the report.
  ChildReport r{};
  const size_t got = util::readUpTo(readEnd.get(), &r, sizeof r);
  if (got == 0) {
    return Started{pid, std::nullopt};
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (got < sizeof r) {
    return failed(StartFailure::Stage::Lost, 0, 0);
  }
  return r.step == 0 ? failed(StartFailure::Stage::Exec, 0, r.err)
                     : failed(StartFailure::Stage::Setup, r.step, r.err);
}

}  // namespace kavrik::util::detail

namespace kavrik::util {

size_t readUpTo(int fd, void* data, size_t size) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, static_cast<char*>(data) + got, size - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    got += static_cast<size_t>(n);
  }
  return got;
}

}  // namespace kavrik::util

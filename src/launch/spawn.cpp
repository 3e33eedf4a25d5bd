#include "launch/spawn.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "launch/unique_fd.h"

extern char** environ;

namespace kavrik::launch {
namespace {

// The step of the child that failed, sent back through the status pipe with its errno.
enum class Step : int { Fds, Groups, Gid, KeepCaps, Uid, Capset, AmbientClear, Ambient, Exec };

struct ChildFailure {
  Step step;
  int err;
};

const char* stepName(Step s) {
  switch (s) {
    case Step::Fds:
      return "close descriptors";
    case Step::Groups:
      return "setgroups";
    case Step::Gid:
      return "setgid";
    case Step::KeepCaps:
      return "prctl(PR_SET_KEEPCAPS)";
    case Step::Uid:
      return "setuid";
    case Step::Capset:
      return "capset";
    case Step::AmbientClear:
      return "prctl(PR_CAP_AMBIENT_CLEAR_ALL)";
    case Step::Ambient:
      return "prctl(PR_CAP_AMBIENT_RAISE)";
    case Step::Exec:
      break;
  }
  return "";
}

constexpr uint32_t kBindServiceBit = 1u << CAP_NET_BIND_SERVICE;

// Only async-signal-safe calls from here on: the child of fork must not allocate or lock.
[[noreturn]] void failChild(int statusFd, Step step) {
  const ChildFailure f{step, errno};
  ssize_t n;
  do {
    n = ::write(statusFd, &f, sizeof f);
  } while (n < 0 && errno == EINTR);
  ::_exit(127);
}

// Marks every descriptor above 2 close-on-exec, so the program gets 0, 1 and 2 only.
bool closeOnExecAbove2(int maxFd) {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
    return true;
  }
  for (int fd = 3; fd < maxFd; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
      return false;
    }
  }
  return true;
}

[[noreturn]] void runChild(int statusFd, int maxFd, const char* program, char* const* argv,
                           const Identity& id, const gid_t* groups, size_t ngroups) {
  if (!closeOnExecAbove2(maxFd)) {
    failChild(statusFd, Step::Fds);
  }
  if (id.groups && ::setgroups(ngroups, groups) != 0) {
    failChild(statusFd, Step::Groups);
  }
  if (::setgid(id.gid) != 0) {
    failChild(statusFd, Step::Gid);
  }
  if (id.dropCaps && id.bindService && ::prctl(PR_SET_KEEPCAPS, 1L, 0L, 0L, 0L) != 0) {
    failChild(statusFd, Step::KeepCaps);
  }
  if (::setuid(id.uid) != 0) {
    failChild(statusFd, Step::Uid);
  }
  // The user change alone is not enough: inheritable and ambient capabilities of the launcher
  // survive exec, and under SECBIT_NO_SETUID_FIXUP so does everything else.
  if (id.dropCaps) {
    const uint32_t keep = id.bindService ? kBindServiceBit : 0;
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
    data[0].effective = keep;
    data[0].permitted = keep;
    data[0].inheritable = keep;
    if (::syscall(SYS_capset, &hdr, data.data()) != 0) {
      failChild(statusFd, Step::Capset);
    }
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0L, 0L, 0L) != 0) {
      failChild(statusFd, Step::AmbientClear);
    }
    if (id.bindService && ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE,
                                  static_cast<unsigned long>(CAP_NET_BIND_SERVICE), 0L, 0L) != 0) {
      failChild(statusFd, Step::Ambient);
    }
  }
  ::execve(program, argv, environ);
  failChild(statusFd, Step::Exec);
}

}  // namespace

bool HasBindServiceCap() {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
  if (::syscall(SYS_capget, &hdr, data.data()) != 0) {
    return false;
  }
  return (data[0].permitted & kBindServiceBit) != 0;
}

Result<pid_t> StartProcess(const std::string& program, const std::vector<std::string>& argv,
                           const Identity& id) {
  // Everything the child needs is laid out before fork.
  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) {
    cargv.push_back(const_cast<char*>(a.c_str()));
  }
  cargv.push_back(nullptr);
  const std::vector<gid_t> groups = id.groups.value_or(std::vector<gid_t>{});
  long maxFd = ::sysconf(_SC_OPEN_MAX);
  if (maxFd < 0 || maxFd > 65536) {
    maxFd = 65536;
  }

  std::array<int, 2> p{};
  if (::pipe2(p.data(), O_CLOEXEC) != 0) {
    return SysError("pipe", "", errno);
  }
  UniqueFd readEnd(p[0]);
  UniqueFd writeEnd(p[1]);

  const pid_t pid = ::fork();
  if (pid < 0) {
    return SysError("fork/exec", program, errno);
  }
  if (pid == 0) {
    runChild(writeEnd.get(), static_cast<int>(maxFd), program.c_str(), cargv.data(), id,
             groups.data(), groups.size());
  }
  writeEnd.reset();

  // The pipe closes without a word when exec succeeds; otherwise it carries the failure.
  ChildFailure f{};
  size_t got = 0;
  while (got < sizeof f) {
    const ssize_t n = ::read(readEnd.get(), reinterpret_cast<char*>(&f) + got, sizeof f - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    got += static_cast<size_t>(n);
  }
  if (got == 0) {
    return pid;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (got < sizeof f) {
    return Error("fork/exec " + program + ": lost the start status of the new process");
  }
  std::string text = "fork/exec " + program + ": ";
  if (f.step != Step::Exec) {
    text += stepName(f.step);
    text += ": ";
  }
  text += std::strerror(f.err);
  return Error(text);
}

}  // namespace kavrik::launch

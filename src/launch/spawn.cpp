#include "launch/spawn.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "util/fork_exec.h"

namespace kavrik::launch {
namespace {

// The step of the child that failed, sent back through the status pipe with its errno.
enum class Step : int {
  Ready,
  Fds,
  Groups,
  Gid,
  KeepCaps,
  Uid,
  Capset,
  AmbientClear,
  Ambient,
  Fd3
};

const char* stepName(Step s) {
  switch (s) {
    case Step::Ready:
      break;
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
    case Step::Fd3:
      return "dup2";
  }
  return "";
}

constexpr uint32_t kBindServiceBit = 1u << CAP_NET_BIND_SERVICE;

// Marks every descriptor from first on close-on-exec.
bool closeOnExecFrom(int first, int maxFd) {
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
    return true;
  }
  for (int fd = first; fd < maxFd; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
      return false;
    }
  }
  return true;
}

// Everything the new process does before its program runs. Only async-signal-safe calls: the
// child of fork must not allocate or lock.
Step prepareChild(int maxFd, const Identity& id, const gid_t* groups, size_t ngroups, int fd3) {
  // A child of fork never leads a process group, so this cannot fail; were it to fail all
  // the same (EPERM), the process would merely stay in the launcher's session.
  (void)::setsid();
  if (fd3 >= 0) {
    // dup2 onto itself would leave the close-on-exec flag in place.
    if (fd3 == 3 ? ::fcntl(3, F_SETFD, 0) != 0 : ::dup2(fd3, 3) != 3) {
      return Step::Fd3;
    }
  }
  if (!closeOnExecFrom(fd3 >= 0 ? 4 : 3, maxFd)) {
    return Step::Fds;
  }
  if (id.groups && ::setgroups(ngroups, groups) != 0) {
    return Step::Groups;
  }
  if (::setgid(id.gid) != 0) {
    return Step::Gid;
  }
  if (id.dropCaps && id.bindService && ::prctl(PR_SET_KEEPCAPS, 1L, 0L, 0L, 0L) != 0) {
    return Step::KeepCaps;
  }
  if (::setuid(id.uid) != 0) {
    return Step::Uid;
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
      return Step::Capset;
    }
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0L, 0L, 0L) != 0) {
      return Step::AmbientClear;
    }
    if (id.bindService && ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE,
                                  static_cast<unsigned long>(CAP_NET_BIND_SERVICE), 0L, 0L) != 0) {
      return Step::Ambient;
    }
  }
  return Step::Ready;
}

}  // namespace

bool hasBindServiceCap() {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
  if (::syscall(SYS_capget, &hdr, data.data()) != 0) {
    return false;
  }
  return (data[0].permitted & kBindServiceBit) != 0;
}

Result<pid_t> startProcess(const std::string& program, const std::vector<std::string>& argv,
                           const Identity& id, const ChildSetup& setup) {
  // Everything the child needs is laid out before fork.
  const auto pointers = [](const std::vector<std::string>& texts) {
    std::vector<char*> p;
    p.reserve(texts.size() + 1);
    for (const auto& t : texts) {
      p.push_back(const_cast<char*>(t.c_str()));
    }
    p.push_back(nullptr);
    return p;
  };
  std::vector<char*> cargv = pointers(argv);
  std::vector<char*> cenv = pointers(setup.env);
  const std::vector<gid_t> groups = id.groups.value_or(std::vector<gid_t>{});
  const long openMax = ::sysconf(_SC_OPEN_MAX);
  const int maxFd = openMax < 0 || openMax > 65536 ? 65536 : static_cast<int>(openMax);
  const int fd3 = setup.fd3;

  const util::Started child =
      util::forkExec(program.c_str(), cargv.data(), cenv.data(), [&]() noexcept {
        return static_cast<int>(prepareChild(maxFd, id, groups.data(), groups.size(), fd3));
      });
  if (!child.failure) {
    return child.pid;
  }
  using Stage = util::StartFailure::Stage;
  const util::StartFailure& f = *child.failure;
  switch (f.stage) {
    case Stage::Pipe:
      return sysError("pipe", "", f.err);
    case Stage::Fork:
      return sysError("fork/exec", program, f.err);
    case Stage::Lost:
      return Error("fork/exec " + program + ": lost the start status of the new process");
    case Stage::Setup:
      return Error("fork/exec " + program + ": " + stepName(static_cast<Step>(f.step)) + ": " +
                   std::strerror(f.err));
    case Stage::Exec:
      break;
  }
  return Error("fork/exec " + program + ": " + std::strerror(f.err));
}

}  // namespace kavrik::launch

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

#include "util/fork_exec.h"
#include "util/paths.h"
#include "util/unique_fd.h"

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
  Fd3,
  Bounding,
  NoNewPrivs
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
    case Step::Bounding:
      return "prctl(PR_CAPBSET_DROP)";
    case Step::NoNewPrivs:
      return "prctl(PR_SET_NO_NEW_PRIVS)";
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

// The identity of the relaunched process, taken in the child of fork. Only async-signal-safe
// calls: the child of fork must not allocate or lock.
Step takeIdentity(const Identity& id, const gid_t* groups, size_t ngroups) {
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

// Narrows what the relaunched process and anything it would ever start could gain: once it runs
// as its own user it lacks the right to do so itself. A supervisor that has narrowed the
// bounding set already may have taken that right (EPERM), which leaves its set in place.
Step narrowPrivileges(const Identity& id) {
  if (id.dropCaps) {
    for (int cap = 0;; ++cap) {
      const int held = ::prctl(PR_CAPBSET_READ, static_cast<unsigned long>(cap), 0L, 0L, 0L);
      if (held < 0) {
        break;  // past the last capability this kernel knows
      }
      if (held == 0 || (id.bindService && cap == CAP_NET_BIND_SERVICE)) {
        continue;
      }
      if (::prctl(PR_CAPBSET_DROP, static_cast<unsigned long>(cap), 0L, 0L, 0L) != 0 &&
          errno != EPERM) {
        return Step::Bounding;
      }
    }
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1L, 0L, 0L, 0L) != 0 && errno != EPERM) {
    return Step::NoNewPrivs;
  }
  return Step::Ready;
}

// Everything the new process does before its program runs, with the same care.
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
  // Before the user change, which takes CAP_SETPCAP away.
  if (const Step narrowed = narrowPrivileges(id); narrowed != Step::Ready) {
    return narrowed;
  }
  return takeIdentity(id, groups, ngroups);
}

// What the child of tryFilesAs sends for each file: its place in the list and the errno of
// the call that failed (0 when none did); for a failure to take the identity, the index -1
// with the step.
struct TryReport {
  int32_t index;
  int32_t step;
  int32_t err;
};

void sendReport(int fd, const TryReport& r) {
  ssize_t n = 0;
  do {
    n = ::write(fd, &r, sizeof r);
  } while (n < 0 && errno == EINTR);
}

// Whether the daemon's identity could use one file as use says; 0 or the errno. dir: the
// file's directory, where the daemon would make the file. Async-signal-safe.
int tryFile(const char* path, const char* dir, FileUse use) {
  int fd = -1;
  switch (use) {
    case FileUse::Read:
      fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      break;
    case FileUse::Append:
      fd = ::open(path, O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT) {
        return ::access(dir, W_OK | X_OK) == 0 ? 0 : errno;  // made there when missing
      }
      break;
    case FileUse::Create:
      return ::access(dir, W_OK | X_OK) == 0 ? 0 : errno;
  }
  if (fd < 0) {
    return errno;
  }
  ::close(fd);
  return 0;
}

}  // namespace

void shedInheritableCaps() {
  // The ambient set goes first: the kernel clears it when the inheritable set shrinks anyway,
  // but a refusal of the capset below must not leave it.
  (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0L, 0L, 0L);
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
  if (::syscall(SYS_capget, &hdr, data.data()) != 0) {
    return;
  }
  bool any = false;
  for (auto& d : data) {
    any = any || d.inheritable != 0;
    d.inheritable = 0;
  }
  if (any) {
    (void)::syscall(SYS_capset, &hdr, data.data());  // EPERM under a filter: kept as it is
  }
}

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

Result<std::vector<Status>> tryFilesAs(const Identity& id, const std::vector<NamedFile>& files) {
  // Everything the child needs is laid out before fork.
  std::vector<std::string> dirs;
  dirs.reserve(files.size());
  for (const NamedFile& f : files) {
    dirs.push_back(util::dirName(f.path));
  }
  const std::vector<gid_t> groups = id.groups.value_or(std::vector<gid_t>{});
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
    return sysError("pipe", "", errno);
  }
  util::UniqueFd readEnd(ends[0]);
  util::UniqueFd writeEnd(ends[1]);
  const pid_t pid = ::fork();
  if (pid < 0) {
    return sysError("fork", "", errno);
  }
  if (pid == 0) {
    const Step step = takeIdentity(id, groups.data(), groups.size());
    if (step != Step::Ready) {
      sendReport(writeEnd.get(), TryReport{-1, static_cast<int32_t>(step), errno});
      ::_exit(1);
    }
    for (size_t i = 0; i < files.size(); ++i) {
      const int err = tryFile(files[i].path.c_str(), dirs[i].c_str(), files[i].use);
      sendReport(writeEnd.get(), TryReport{static_cast<int32_t>(i), 0, err});
    }
    ::_exit(0);
  }
  writeEnd.reset();

  std::vector<Status> results(files.size());
  size_t reported = 0;
  Status failure;
  for (;;) {
    TryReport r{};
    if (util::readUpTo(readEnd.get(), &r, sizeof r) < sizeof r) {
      break;
    }
    if (r.index < 0) {
      failure =
          Error(std::string(stepName(static_cast<Step>(r.step))) + ": " + std::strerror(r.err));
      continue;
    }
    const auto i = static_cast<size_t>(r.index);
    if (i < files.size() && r.err != 0) {
      results[i] = sysError("open", files[i].path, r.err);
    }
    ++reported;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (failure) {
    return *failure;
  }
  if (reported != files.size()) {
    return Error("the child trying the files as user " + std::to_string(id.uid) +
                 " ended before it reported on every file");
  }
  return results;
}

}  // namespace kavrik::launch

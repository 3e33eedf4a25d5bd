/*
 * Claims a PID file for one process and removes it again only while it is still that process's
 * file. Creation is exclusive; an existing file is replaced if it is empty or names a process that
 * no longer runs, and is otherwise an error. The device, inode and number noted at creation are
 * what removal checks later. An empty path_ marks an object that owns no file.
 */
#include "ops/pid_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <utility>

#include "util/strings.h"
#include "util/unique_fd.h"

namespace kavrik::ops {

namespace {

// The process number in an existing PID file; 0 for an empty file (a run that ended while
// writing it), -1 for a text that is not a number.
Result<pid_t> readPid(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging if the path is a FIFO, which the check below then
  // refuses; O_NOFOLLOW makes a symbolic link fail.
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    return sysError("open", path, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Error("pid file " + path + " is not a regular file");
  }
  std::array<char, 32> buf{};
  const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
  if (n < 0) {
    return sysError("read", path, errno);
  }
  const std::string_view text = util::trim(std::string_view(buf.data(), static_cast<size_t>(n)));
  if (text.empty()) {
    return pid_t{0};
  }
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // The whole trimmed text must be one positive number: "123 x" stops before the end and gives -1.
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) {
    return pid_t{-1};
  }
  return pid;
}

bool alive(pid_t pid, pid_t self) {
  if (pid == self) {
    return false;  // left by an earlier run that had our number
  }
  // Signal 0 only tests whether the process exists; EPERM means that it does but belongs to
  // someone else.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

PidFile::PidFile(PidFile&& o) noexcept
    : path_(std::exchange(o.path_, {})), dev_(o.dev_), ino_(o.ino_), pid_(o.pid_) {}

PidFile& PidFile::operator=(PidFile&& o) noexcept {
  if (this != &o) {
    // Removes the file this object owns before its path is overwritten. The path taken from o is
    // left empty, so o can no longer remove the file.
    remove();
    path_ = std::exchange(o.path_, {});
    dev_ = o.dev_;
    ino_ = o.ino_;
    pid_ = o.pid_;
  }
  return *this;
}

Result<PidFile> PidFile::create(const std::string& path, pid_t pid) {
  for (int attempt = 0;; ++attempt) {
    util::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) {
      const int err = errno;
      // Only the first attempt may find an old file and clear it. If another process creates one
      // in between, the second attempt fails with EEXIST.
      if (err != EEXIST || attempt > 0) {
        return sysError("open", path, err);
      }
      auto old = readPid(path);
      if (!old) {
        return old.error();
      }
      if (*old < 0) {
        return Error("pid file " + path + " holds no process number");
      }
      if (*old > 0 && alive(*old, pid)) {
        return Error("pid file " + path + ": process " + std::to_string(*old) +
                     " is still running");
      }
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return sysError("remove", path, errno);
      }
      continue;  // a second exclusive create: whoever comes first wins
    }
    ::fchmod(fd.get(), 0644);  // whatever the umask
    const std::string text = std::to_string(pid) + "\n";
    struct stat st {};
    if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::fstat(fd.get(), &st) != 0) {
      // Saved first, as unlink may change errno.
      const int err = errno;
      ::unlink(path.c_str());
      return sysError("write", path, err);
    }
    PidFile f;
    f.path_ = path;
    f.dev_ = st.st_dev;
    f.ino_ = st.st_ino;
    f.pid_ = pid;
    return f;
  }
}

namespace {

// Whether the file holds exactly what was written; no allocation, as it runs at exit.
bool holdsPid(const char* path, pid_t pid) noexcept {
  std::array<char, 32> want{};
  const int len = std::snprintf(want.data(), want.size(), "%d\n", static_cast<int>(pid));
  util::UniqueFd fd(::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  std::array<char, 32> got{};
  const ssize_t n = fd ? ::read(fd.get(), got.data(), got.size()) : -1;
  // The lengths are compared first, so a longer text that merely begins with the number does not
  // match.
  return n == len && std::memcmp(got.data(), want.data(), static_cast<size_t>(len)) == 0;
}

}  // namespace

void PidFile::remove() noexcept {
  if (path_.empty()) {
    return;
  }
  struct stat st {};
  // Inode numbers are reused, so a matching device and inode alone could be a newer file; the
  // contents are compared as well.
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_ &&
      S_ISREG(st.st_mode) && holdsPid(path_.c_str(), pid_)) {
    ::unlink(path_.c_str());
  }
  // Makes a second call do nothing.
  path_.clear();
}

}  // namespace kavrik::ops

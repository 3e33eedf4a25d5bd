#include "util/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/unique_fd.h"

namespace kavrik::util {
namespace {

constexpr size_t kReadStep = size_t{64} << 10;

Error notAFile(const std::string& path) { return Error(path + " isn't a file"); }

// Why path could not be opened, told as the lookup that precedes reading would tell it.
Error openError(const std::string& path, FileRule rule, int openErr) {
  if (rule == FileRule::NotDirectory) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      return sysError("stat", path, errno);
    }
    if (S_ISDIR(st.st_mode)) {
      return notAFile(path);
    }
  }
  return sysError("open", path, openErr);
}

Status checkType(const std::string& path, FileRule rule, mode_t mode) {
  if (S_ISDIR(mode)) {
    return rule == FileRule::RegularOnly ? sysError("read", path, EISDIR) : notAFile(path);
  }
  if (rule == FileRule::RegularOnly && !S_ISREG(mode)) {
    return Error("read " + path + ": not a regular file");
  }
  return std::nullopt;
}

// Makes fd read as a blocking open would have: a FIFO's blocking open waits for a writer, so
// it is opened again that way; any other descriptor only loses O_NONBLOCK.
Status makeBlocking(const std::string& path, mode_t mode, UniqueFd& fd) {
  if (S_ISFIFO(mode)) {
    fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    return fd ? std::nullopt : Status(sysError("open", path, errno));
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) {
    ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> readWholeFile(const std::string& path, FileRule rule, size_t cap) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    return openError(path, rule, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return sysError("stat", path, errno);
  }
  if (Status bad = checkType(path, rule, st.st_mode)) {
    return *bad;
  }
  const Error tooLarge("read " + path + ": file too large");
  const bool regular = S_ISREG(st.st_mode);
  if (regular && static_cast<unsigned long long>(st.st_size) > cap) {
    return tooLarge;
  }
  if (!regular) {
    if (Status err = makeBlocking(path, st.st_mode, fd)) {
      return *err;
    }
  }

  // One byte more than the cap is room enough to tell a file at the cap from one beyond it.
  std::string text;
  text.resize(regular ? static_cast<size_t>(st.st_size) + 1 : std::min(kReadStep, cap + 1));
  size_t got = 0;
  for (;;) {
    if (got == text.size()) {
      if (got > cap) {
        return tooLarge;  // a file that grew while it was read, or a stream without end
      }
      text.resize(std::min(std::max(text.size() * 2, text.size() + kReadStep), cap + 1));
    }
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return sysError("read", path, errno);
    }
    if (n == 0) {
      break;
    }
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  return text;
}

}  // namespace kavrik::util

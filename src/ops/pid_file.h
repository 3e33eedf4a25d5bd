// The PID file of the process that runs the tunnels: made exclusively, never through a
// symbolic link, replacing only a file whose process is gone; removed at exit if still ours.
#pragma once

#include <sys/types.h>

#include <string>

#include "util/error.h"

namespace kavrik::ops {

class PidFile {
 public:
  PidFile() = default;
  PidFile(PidFile&& o) noexcept;
  PidFile& operator=(PidFile&& o) noexcept;
  PidFile(const PidFile&) = delete;
  PidFile& operator=(const PidFile&) = delete;
  ~PidFile() { remove(); }

  // Writes pid and a line feed to path (0644). A file already there is replaced only when it
  // is empty or names a process that is gone (or pid itself, left by an earlier run);
  // otherwise, or for a link or anything but a regular file, the error says why.
  static Result<PidFile> create(const std::string& path, pid_t pid);

  // Removes the file if it is still the one written, holding our number (another process may
  // have replaced it, and a new file can get the old one's inode).
  void remove() noexcept;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  pid_t pid_ = 0;
};

}  // namespace kavrik::ops

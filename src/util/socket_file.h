// The file of a UNIX listen socket this process bound, and the one place that removes it: only
// while the path still holds that very socket (device and inode checked right before the
// unlink), so a file someone else put there since (a restarted peer's socket, a regular file)
// is never touched.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>

namespace kavrik::util {

class SocketFile {
 public:
  // The socket just bound at path, identified by its device and inode.
  SocketFile(std::string path, dev_t dev, ino_t ino)
      : path_(std::move(path)), dev_(dev), ino_(ino) {}
  SocketFile(const SocketFile&) = delete;
  SocketFile& operator=(const SocketFile&) = delete;
  ~SocketFile() { remove(); }

  // Unlinks the path if it still is this socket; the first call only, from any thread. True
  // when it unlinked.
  bool remove() noexcept;

  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  const dev_t dev_;
  const ino_t ino_;
  std::atomic<bool> done_{false};
};

}  // namespace kavrik::util

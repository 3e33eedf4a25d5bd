/*
 * Claims the single attempt through an atomic flag before any check, so a failed lstat or unlink
 * is not retried.
 */
#include "util/socket_file.h"

#include <sys/stat.h>
#include <unistd.h>

namespace kavrik::util {

bool SocketFile::remove() noexcept {
  if (done_.exchange(true)) {
    return false;
  }
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_dev != dev_ ||
      st.st_ino != ino_) {
    return false;
  }
  return ::unlink(path_.c_str()) == 0;
}

}  // namespace kavrik::util

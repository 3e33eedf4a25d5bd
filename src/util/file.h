// Reading a whole file into memory, with a cap and a rule for the kinds of file accepted.
#pragma once

#include <cstddef>
#include <string>

#include "util/error.h"

namespace kavrik::util {

enum class FileRule {
  // Only a regular file; anything else is "read PATH: not a regular file" (a directory
  // "read PATH: Is a directory").
  RegularOnly,
  // Anything but a directory ("PATH isn't a file"), so that a pipe named as /dev/stdin is
  // read to its end. A path that cannot be opened is reported by the step that fails first:
  // "stat PATH: ..." when it cannot be looked up, "open PATH: ..." when it cannot be read.
  NotDirectory,
};

// The whole content of the file at path; more than cap bytes is "read PATH: file too large".
// The type is checked on the descriptor opened without blocking: a FIFO without a writer or a
// device that never ends is refused before anything waits on it, wherever the rule refuses it.
Result<std::string> readWholeFile(const std::string& path, FileRule rule, size_t cap);

}  // namespace kavrik::util

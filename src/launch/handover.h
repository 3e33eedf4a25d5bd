// The handover file: a private temporary file in the temporary directory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace kavrik::launch {

// $TMPDIR when set and not empty, else "/tmp".
std::string TempDir();

struct TempFile {
  std::string path;  // empty when no file was created
  Status err;
};

// Creates a new file in the temporary directory named prefix and a random decimal number,
// writes data into it and gives it mode, uid and gid. Once the file exists its path comes
// back even with an error, so that the caller can delete it.
TempFile CreateTempByData(std::string_view data, mode_t mode, uint32_t uid, uint32_t gid,
                          const std::string& prefix);

}  // namespace kavrik::launch

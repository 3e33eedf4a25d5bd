// The handover file: a private temporary file in the temporary directory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/unique_fd.h"

namespace kavrik::launch {

// $TMPDIR when set and not empty, else "/tmp".
std::string tempDir();

struct TempFile {
  std::string path;  // empty when no file was created
  Status err;
  // Open on the file from its creation on: it keeps the file's identity (device and inode)
  // from passing to another file while the launcher may still remove the path.
  util::UniqueFd held;
};

// Creates a new file in the temporary directory named prefix and a random decimal number,
// writes data into it and gives it mode, uid and gid. Once the file exists its path comes
// back even with an error, so that the caller can delete it; without an error held is open
// on it.
TempFile CreateTempByData(std::string_view data, mode_t mode, uint32_t uid, uint32_t gid,
                          const std::string& prefix);

// Removes path only while it still names the file held is open on; a path that is gone
// already is no failure.
Status removeHeldFile(const std::string& path, int held);

// The handover file's top-level field that names the configuration file the launcher read
// (absolute), which the daemon reads again on SIGHUP. Only --daemon reads it; in any other
// file it is an unknown key like any other.
inline constexpr const char* kConfigPathKey = "config-path";

// json, the handover file's text (an object), with the field naming path added first.
std::string withConfigPath(std::string_view json, const std::string& path);

// The field of the handover file at file; empty when it is missing, not a string or not an
// absolute path, or the file does not read as JSON.
std::string handoverConfigPath(const std::string& file);

}  // namespace kavrik::launch

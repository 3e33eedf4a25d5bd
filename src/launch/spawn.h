// Starting the relaunched process under its own identity.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace kavrik::launch {

struct Identity {
  uint32_t uid = 0;
  uint32_t gid = 0;
  // Supplementary groups to set; none leaves the launcher's list as it is.
  std::optional<std::vector<gid_t>> groups;
  // Leave no capability to the new process: none in any set, ambient and inheritable included,
  // whatever the launcher held or its secure bits would let survive the user change.
  bool dropCaps = false;
  // With dropCaps: keep CAP_NET_BIND_SERVICE, and only it, as an ambient capability.
  bool bindService = false;
};

// What the new process gets besides its identity.
struct ChildSetup {
  // Its environment, one "NAME=value" text each.
  std::vector<std::string> env;
  // A descriptor of this process that the new one gets as descriptor 3; -1 for none.
  int fd3 = -1;
};

// Starts program with argv under id in a session of its own, so that the hang-up of the
// launcher's terminal does not reach it: descriptors 0, 1 and 2 (and 3 when setup says so),
// the working directory inherited. A failure in the new process before its program runs
// comes back as the error. The child is not waited for.
Result<pid_t> startProcess(const std::string& program, const std::vector<std::string>& argv,
                           const Identity& id, const ChildSetup& setup);

// Whether this process holds CAP_NET_BIND_SERVICE in its permitted set.
bool hasBindServiceCap();

}  // namespace kavrik::launch

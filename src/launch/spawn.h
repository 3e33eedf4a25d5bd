// Starting the relaunched process under its own identity, and trying under that identity the
// files the daemon opens.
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
  // With dropCaps: keep CAP_NET_BIND_SERVICE, and only it, as an ambient capability (the new
  // process sheds that set once it runs: shedInheritableCaps). The bounding set keeps that one
  // capability too, and the new process and what it starts can gain no privilege by exec.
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

// Clears this process's ambient and inheritable capability sets, keeping its effective and
// permitted ones (a reload binds new low ports with CAP_NET_BIND_SERVICE), so that nothing it
// could start inherits a capability. A refusal (a supervisor's system-call filter) leaves them.
void shedInheritableCaps();

// Whether this process holds CAP_NET_BIND_SERVICE in its permitted set.
bool hasBindServiceCap();

// How the daemon uses a file that the configuration names.
enum class FileUse {
  Read,    // read: certificate, key and CA files, at the start and at every reload
  Append,  // opened for appending, made when missing: the connection log
  Create,  // made anew in its directory, replacing one left there: the PID file
};

struct NamedFile {
  std::string path;
  FileUse use;
};

// Tries each file as its use says, in a child process that has taken id the way startProcess
// gives it to the relaunched process, and changes nothing: a file is opened without being
// read or written, and where the daemon would make one, its directory is checked for the
// right to do so. One result per file: none, or the error worded as the daemon's own failing
// call would word it ("open PATH: Permission denied"). A child that could not take id, or
// that ended before it reported on every file, is the error.
Result<std::vector<Status>> tryFilesAs(const Identity& id, const std::vector<NamedFile>& files);

}  // namespace kavrik::launch

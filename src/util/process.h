// Finding programs along PATH and running them with their output captured; keeping this
// process's memory to itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace kavrik::util {

// Finds a program. A name containing "/" is checked as it stands and returned unchanged; a
// bare name is searched for in the directories of PATH (an empty entry is the current
// directory), and a hit reached through a relative entry is refused. A file qualifies when it
// exists, is not a directory and is executable.
Result<std::string> lookPath(std::string_view name);

// Whether err is lookPath's "executable file not found in $PATH" for a bare name.
bool isNotFound(const Error& err);

// Runs the program found by lookPath(name) with args (no shell), standard input from
// /dev/null, standard error discarded, and returns what it wrote on standard output. A
// program that cannot be found gives lookPath's error; a non-zero exit gives "exit status N",
// a death by a signal "signal: NAME".
Result<std::string> runCommand(const std::string& name, const std::vector<std::string>& args);

// Makes this process non-dumpable (no other process of its user may read its memory through
// /proc or ptrace; its /proc entries become root's) and sets its core size limit to 0, so that
// the pass phrases and keys it holds leave it in no way. execve resets the first, so each
// program sets it itself. A limit the system refuses to set (a supervisor's system-call filter)
// is left to the supervisor.
void keepMemoryPrivate();

}  // namespace kavrik::util

// Starting a program in a child process, with a status pipe that tells a start that failed
// from a program that runs.
#pragma once

#include <sys/types.h>

#include <optional>

namespace kavrik::util {

// Why a child did not reach its program.
struct StartFailure {
  enum class Stage { Pipe, Fork, Setup, Exec, Lost };
  Stage stage = Stage::Lost;
  int step = 0;  // with Setup: the number the setup returned
  int err = 0;   // the errno of the call that failed; none with Lost (a report cut short)
};

// The child's process id once its program runs; otherwise the failure, the child (if one was
// made) already waited for.
struct Started {
  pid_t pid = -1;
  std::optional<StartFailure> failure;
};

namespace detail {
using ChildSetupFn = int (*)(const void* setup) noexcept;
Started forkExec(const char* path, char* const* argv, char* const* envp, ChildSetupFn run,
                 const void* setup);
}  // namespace detail

// Forks, runs setup in the child and executes path with argv and envp there. setup runs
// between fork and exec, so it makes only async-signal-safe calls and never allocates; it
// returns 0 when the child is ready, or a non-zero step number with errno telling why not.
// Descriptors below 10 are the setup's to lay out: the status pipe lies above them.
template <class Setup>
Started forkExec(const char* path, char* const* argv, char* const* envp, const Setup& setup) {
  return detail::forkExec(
      path, argv, envp,
      [](const void* s) noexcept -> int { return (*static_cast<const Setup*>(s))(); }, &setup);
}

// Reads up to size bytes from fd into data, across short reads and interruptions, until there
// are size of them, the end of file or an error; returns how many came. For the fixed-size
// reports a child writes on a pipe.
size_t readUpTo(int fd, void* data, size_t size);

}  // namespace kavrik::util

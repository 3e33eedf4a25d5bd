// The ready channel: how the relaunched process tells the launcher how its start went.
//
// The launcher passes the write end of a pipe as descriptor 3 and names it in KAVRIK_READY_FD.
// The relaunched process writes records of two bytes, a tag and a value, each with one write
// (so each arrives whole):
//   'D' 0     the handover file has been read and deleted;
//   'S' 0     the start is over: every tunnel has tried its listener and one listens, or
//             there is none;
//   'A' code  the start ended in an abort with that exit code.
// 'S' and 'A' are final. Anything else, or the end of the pipe before a final record, is a
// start that failed without saying why.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace kavrik::launch {

inline constexpr const char* kReadyFdVar = "KAVRIK_READY_FD";
inline constexpr int kReadyFd = 3;

// The relaunched process's end. Safe from any thread; only the first final record is sent.
class ReadyReport {
 public:
  ReadyReport() = default;
  ~ReadyReport();
  ReadyReport(ReadyReport&& o) noexcept : fd_(o.fd_.exchange(-1)) {}
  ReadyReport(const ReadyReport&) = delete;
  ReadyReport& operator=(const ReadyReport&) = delete;

  // Takes KAVRIK_READY_FD out of the environment, whatever it holds, and returns the channel
  // it names: a pipe open at that descriptor (3 or above), made close-on-exec. Anything else
  // gives a channel that reports nothing, like a missing variable.
  static ReadyReport take();

  bool open() const { return fd_.load() >= 0; }

  void handoverGone();
  void started();
  void aborted(int code);

 private:
  explicit ReadyReport(int fd) : fd_(fd) {}
  void send(char tag, int value, bool final);

  std::atomic<int> fd_{-1};
};

// For the relaunched process as it reports a start that serves: a standard output (fd)
// that is a pipe or a socket is replaced with /dev/null, so that a caller that reads it to its
// end (a command substitution, a configuration manager's exec) is not held until the daemon
// stops. A terminal, a file or a device stays, and so does a pipe when /dev/null cannot be
// opened. True when it was replaced.
bool releasePipedOutput(int fd = STDOUT_FILENO);

// What the launcher learnt.
struct ReadyOutcome {
  enum class Kind { Started, Aborted, Ended, TimedOut };
  Kind kind = Kind::Ended;
  int code = 0;               // with Aborted: the relaunched process's exit code
  bool handoverGone = false;  // the 'D' record came
};

// Reads records as they come; done once a final record or a malformed one has come.
class ReadyReader {
 public:
  void feed(std::string_view bytes);
  bool done() const { return done_; }
  // The outcome so far; Ended until a final record came.
  const ReadyOutcome& outcome() const { return outcome_; }

 private:
  ReadyOutcome outcome_;
  std::string partial_;
  bool done_ = false;
};

// Reads the launcher's end until a final record, the end of the pipe or the bound.
ReadyOutcome awaitReady(int fd, std::chrono::milliseconds bound);

// The environment for the relaunched process: env without any KAVRIK_READY_FD entry, then
// KAVRIK_READY_FD=3.
std::vector<std::string> readyEnvironment(char* const* env);

}  // namespace kavrik::launch

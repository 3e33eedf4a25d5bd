// The pass-phrase prompt: one line from standard input, not echoed when that is a terminal.
#pragma once

#include <unistd.h>

#include <string_view>

#include "util/error.h"
#include "util/secret.h"

namespace kavrik::config {

// Bytes read from a descriptor and not yet handed out as a line. Kept across prompts, so
// that lines sent ahead (several pass phrases piped in at once) each reach their prompt.
class InputBuffer {
 public:
  explicit InputBuffer(int fd) : fd_(fd) {}

  // Appends to line everything up to and including the next line feed. At the end of the
  // input or on a read error, line receives the bytes read so far and the error is returned.
  // A line longer than 64 KiB gives its first 64 KiB and an error, and the rest of it, up to
  // and including its line feed, is dropped; when no line feed comes within 16 MiB the input
  // is taken for endless and every later call fails at once.
  Status readLine(util::Secret& line);

  int fd() const { return fd_; }
  // Whether the last readLine stopped at the end of the input.
  bool ended() const { return ended_; }

 private:
  // Reads once more into pending_: the count read, 0 at the end of input, or -1 with err set.
  ssize_t fill(int& err);
  void skipRestOfLine();

  int fd_;
  util::Secret pending_;
  bool endless_ = false;
  bool ended_ = false;
};

struct PasswordResult {
  util::Secret text;  // the line without white space at either end
  Status err;         // the first failure; end of input is one. Text may come with an error.
  // The input is not a terminal and the read met its end: nobody can answer this prompt.
  bool noAnswerPossible = false;
};

// Writes prompt to the descriptor out, reads one line from standard input and writes a line
// feed to out. On a character device echo is off while the line is typed: "/bin/stty -echo"
// before the read and "/bin/stty echo" after it, run with an empty environment. On a
// terminal echo goes off before the prompt is written, on other devices after it. SIGINT, SIGTERM
// and SIGQUIT arriving meanwhile switch echo on again before they take effect.
PasswordResult GetPassword(std::string_view prompt, int out = STDERR_FILENO);

// The same, reading from buffer and switching echo of its descriptor, which the commands get
// as their standard input. GetPassword uses descriptor 0 and one buffer for the process.
PasswordResult getPasswordFrom(std::string_view prompt, int out, InputBuffer& buffer);

}  // namespace kavrik::config

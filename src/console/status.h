// Status lines (SUCCESS, WARNING, ABORTED) as values, the sinks they are written to, and the
// process's exits.
//
// Every module below cli/ and the engine's top gets a Sink and writes its warnings through it
// as they happen, so standard error shows them in the order they arose. A failure that ends
// the run is returned instead (Fatal, or a Result with a StatusLine); the top prints it with
// Reporter::end. Only the top ends the process, through Reporter::end or exitProcess.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/format.h"
#include "util/error.h"

namespace kavrik::console {

// Whether output is coloured; fixed once at start-up (off with --mono).
enum class Colour { On, Off };

enum class Kind { Success, Warning, Abort };

// One status line, not yet printed: the message with its values and the error whose text
// goes on a second line.
struct StatusLine {
  bool abort = false;
  int code = -1;  // 0 a success; the exit status of an abort; -1 a warning
  std::string format;
  std::vector<Arg> args;
  Status cause;

  static StatusLine warning(std::string_view format, Args args = {}, Status cause = std::nullopt);
  static StatusLine fatal(int code, std::string_view format, Args args = {},
                          Status cause = std::nullopt);

  // Code 0 is a success whatever abort says; otherwise abort decides.
  Kind kind() const;

  // What is printed: the line, the cause's second line when there is one, the last line feed.
  std::string text(Colour colour) const;
};

// Where status lines go as they happen.
class Sink {
 public:
  virtual ~Sink() = default;
  // Takes each line as it arises, on the reporting thread; an abort line may end the process.
  virtual void report(const StatusLine& line) = 0;

  void warn(std::string_view format, Args args = {}, Status cause = std::nullopt) {
    report(StatusLine::warning(format, args, std::move(cause)));
  }
};

// Writes each line whole, with one write, to standard error; safe from any thread.
//
// At first each line is written by the thread that reports it. Once writeInBackground is
// called, lines go to a thread of their own that writes them in the order they came, so that
// a reader of standard error that stops reading holds up that thread and nothing else.
class Reporter final : public Sink {
 public:
  // What may wait for the writer before further lines are dropped.
  static constexpr size_t kBacklogBytes = size_t{64} * 1024;

  explicit Reporter(Colour colour, int fd = STDERR_FILENO);
  ~Reporter() override;
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  Colour colour() const { return colour_; }

  // An abort line ends the process, as end does.
  void report(const StatusLine& line) override;

  // How long an end waits for a background writer that standard error holds up.
  static constexpr std::chrono::milliseconds kEndBound{1000};

  // Prints line, writes a line feed to standard output and ends the process with its code.
  // With a background writer the lines reported before it are written first, for at most
  // kEndBound; past that the process ends without them and without line.
  [[noreturn]] void end(const StatusLine& line);

  // Hands every later line to a writer thread. Lines that would take the backlog beyond
  // backlog bytes are dropped and counted; the count follows as a warning of its own once the
  // writer catches up. Called before other threads report; a second call does nothing.
  void writeInBackground(size_t backlog = kBacklogBytes);

  // Runs fn once every line reported before has been written: on the writer thread, or at
  // once without one.
  void after(std::function<void()> fn);

  // Waits until every line reported before has been written, for at most bound; whether it
  // got there. With nothing waiting for the writer it returns at once.
  bool flush(std::chrono::milliseconds bound);

  // Runs hook once with the exit code of the line that ends the process (end, or an abort
  // reported), just before the process ends: once that line is written, or kEndBound is over.
  void onEnd(std::function<void(int)> hook) { onEnd_ = std::move(hook); }

  // Keeps end from writing its line feed to standard output, so that a command whose standard
  // output has nothing else to say (kavrik-check) leaves it empty.
  void endWithoutLineFeed() { lineFeed_ = false; }

 private:
  struct Writer;

  Colour colour_;
  int fd_;
  bool lineFeed_ = true;
  std::function<void(int)> onEnd_;
  std::unique_ptr<Writer> writer_;
};

// Keeps the lines it is given, to be written later (again and again) or inspected. Not locked:
// one thread reports at a time.
class Recorder final : public Sink {
 public:
  void report(const StatusLine& line) override { lines_.push_back(line); }

  void replay(Sink& to) const {
    for (const StatusLine& line : lines_) {
      to.report(line);
    }
  }
  const std::vector<StatusLine>& lines() const { return lines_; }
  std::string text(Colour colour = Colour::Off) const;

 private:
  std::vector<StatusLine> lines_;
};

// What a step that may end the run comes to: nothing, or the line to end it with.
using Fatal = std::optional<StatusLine>;

// Prints one status line; with abort set, then ends the process with code.
void OutputError(Reporter& out, bool abort, int code, std::string_view format, Args args = {});

// Returns false and prints nothing when err is none; otherwise prints the message with the
// error's text appended on a second line, and returns true (unless it ended the process).
bool CheckError(Reporter& out, const Status& err, bool abort, int code, std::string_view format,
                Args args = {});

// Writes all of text to a descriptor with as few writes as it takes. A descriptor that would
// block is waited for; on an error (EIO from a terminal gone, EPIPE from a reader gone) the
// rest is dropped.
void writeAll(int fd, std::string_view text);
inline void writeStdout(std::string_view text) { writeAll(1, text); }

// Writes a line feed to standard output and ends the process at once with code. Sanitizer
// builds check for leaks first.
[[noreturn]] void exitProcess(int code);
// The same without the line feed.
[[noreturn]] void exitQuietly(int code);

}  // namespace kavrik::console

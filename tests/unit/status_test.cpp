#include "console/status.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kavrik::console {
namespace {

// Fills in StatusLine directly instead of using fatal() or warning(), so that a test can pair any
// code with any abort flag.
std::string line(int code, bool abort, bool mono, std::string_view f, std::vector<Arg> args,
                 const Status& err = std::nullopt) {
  return StatusLine{abort, code, std::string(f), std::move(args), err}.text(mono ? Colour::Off
                                                                                 : Colour::On);
}

TEST(StatusLine, MonoKinds) {
  // Code 0 makes the line a success even though abort is set.
  EXPECT_EQ(line(0, true, true, "Start successfully.", {}), "SUCCESS: Start successfully.\n");
  EXPECT_EQ(line(4, true, true, "x %s", {"y"}), "ABORTED: x y\n");
  EXPECT_EQ(line(-1, false, true, "x %d", {3}), "WARNING: x 3\n");
  // The error takes a second line, indented by nine spaces to match the width of "WARNING: ", and
  // gains a closing full stop. Its own "%d %s" is printed as it stands.
  EXPECT_EQ(line(-1, false, true, "Failed %s.", {"a"}, Error("bad %d %s")),
            "WARNING: Failed a.\n         Error: bad %d %s.\n");
}

TEST(StatusLine, ColourPlaceholdersAndSuffix) {
  // Each value is coloured by its type (32 for the string, 36 for the number, 2 for the bool), and
  // the message colour 208 is set again after it.
  EXPECT_EQ(line(-1, false, false, "T %s, %d, %v.", {"a", 7, true}),
            "\x1b[38;5;166;1mWARNING: \x1b[0;38;5;208mT \x1b[38;5;32ma\x1b[38;5;208m, "
            "\x1b[38;5;36m7\x1b[38;5;208m, \x1b[38;5;2mtrue\x1b[38;5;208m.\x1b[0m\n");
  // The argument "50%s" is inserted once and not scanned again for placeholders.
  EXPECT_EQ(line(2, true, false, "Bad %s.", {"50%s"}, Error("e %s")),
            "\x1b[38;5;124;1mABORTED: \x1b[0;38;5;9mBad \x1b[38;5;32m50%s\x1b[38;5;9m."
            "\x1b[0m\n         \x1b[38;5;1;1mError: \x1b[0m\x1b[38;5;196me %s\x1b[38;5;196m."
            "\x1b[0m\n");
  EXPECT_EQ(line(0, false, false, "ok", {}), "\x1b[38;5;22;1mSUCCESS: \x1b[0;38;5;28mok\x1b[0m\n");
}

TEST(StatusLine, KindFromCodeAndAbort) {
  EXPECT_EQ(StatusLine::fatal(0, "x").kind(), Kind::Success);
  EXPECT_EQ(StatusLine::fatal(3, "x").kind(), Kind::Abort);
  EXPECT_EQ(StatusLine::warning("x").kind(), Kind::Warning);
  EXPECT_EQ(StatusLine::warning("x").code, -1);
}

// The reporter writes each line whole to its descriptor, in the order given; a recorder
// keeps them for a later replay, in the same order.
TEST(Reporter, WritesWarningsAndReplaysRecordedOnes) {
  std::array<int, 2> fds{};
  ASSERT_EQ(::pipe(fds.data()), 0);
  Reporter out(Colour::Off, fds[1]);
  Recorder kept;
  kept.warn("first %s", {"a"});
  kept.warn("second", {}, Error("why"));
  // Reported after the two recorded warnings, yet expected first, because those reach the pipe
  // only on replay.
  out.warn("now");
  kept.replay(out);
  ::close(fds[1]);
  std::string got;
  std::array<char, 256> buf{};
  // The loop ends because the write end is already closed; with it open, read would block once the
  // pipe was empty.
  for (ssize_t n; (n = ::read(fds[0], buf.data(), buf.size())) > 0;) {
    got.append(buf.data(), static_cast<size_t>(n));
  }
  ::close(fds[0]);
  const std::string recorded = "WARNING: first a\nWARNING: second\n         Error: why.\n";
  EXPECT_EQ(got, "WARNING: now\n" + recorded);
  // Replaying does not use up the recorder: its text is still complete afterwards.
  EXPECT_EQ(kept.text(), recorded);
}

TEST(CheckError, NoneIsSilent) {
  Reporter out(Colour::Off);
  EXPECT_FALSE(CheckError(out, std::nullopt, true, 3, "never printed"));
}

TEST(ReporterDeathTest, AbortLineEndsTheProcessWithItsCode) {
  EXPECT_EXIT(Reporter(Colour::Off).end(StatusLine::fatal(3, "Bad %s.", {"x"})),
              ::testing::ExitedWithCode(3), "^ABORTED: Bad x.\n$");
  // report() also ends the process when the line has abort set, here with code 0 and a success
  // line.
  EXPECT_EXIT(Reporter(Colour::Off).report(StatusLine::fatal(0, "Done.")),
              ::testing::ExitedWithCode(0), "^SUCCESS: Done.\n$");
}

// Everything written to a pipe until its write ends are closed, read on a thread of its own.
class PipeReader {
 public:
  explicit PipeReader(int pipeSize = 0) {
    EXPECT_EQ(::pipe(fds_.data()), 0);
    // Zero keeps the system's default capacity. Otherwise the size is a request, which the kernel
    // may round up.
    if (pipeSize > 0) {
      ::fcntl(fds_[1], F_SETPIPE_SZ, pipeSize);
    }
  }
  // The join returns only at end of file, so once reading has started, finish() must have closed
  // the write end before this runs. Destroying a joinable std::thread would terminate the process.
  ~PipeReader() {
    if (thread_.joinable()) {
      thread_.join();
    }
    ::close(fds_[0]);
  }
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  int writeEnd() const { return fds_[1]; }
  void startReading() {
    // The thread fills got_ without a lock; finish() reads it only after the join.
    thread_ = std::thread([this] {
      std::array<char, 4096> buf{};
      for (ssize_t n; (n = ::read(fds_[0], buf.data(), buf.size())) > 0;) {
        got_.append(buf.data(), static_cast<size_t>(n));
      }
    });
  }
  // Closes the write end and returns all that came.
  std::string finish() {
    ::close(fds_[1]);
    // If nobody read so far, the data is still held in the pipe and can be drained after the
    // close.
    if (!thread_.joinable()) {
      startReading();
    }
    thread_.join();
    return got_;
  }

 private:
  std::array<int, 2> fds_{};
  std::thread thread_;
  std::string got_;
};

// With a writer thread, lines keep the order they were reported in, and what waits for them
// runs after those reported before it.
TEST(Reporter, BackgroundWriterKeepsTheOrder) {
  PipeReader pipe;
  {
    Reporter out(Colour::Off, pipe.writeEnd());
    out.writeInBackground();
    out.warn("one");
    out.warn("two %d", {2}, Error("why"));
    const int fd = pipe.writeEnd();
    out.after([fd] { writeAll(fd, "after two\n"); });
    out.report(StatusLine{false, 0, "three", {}, std::nullopt});
    EXPECT_TRUE(out.flush(std::chrono::seconds(20)));
    out.warn("four");
  }
  EXPECT_EQ(pipe.finish(),
            "WARNING: one\nWARNING: two 2\n         Error: why.\nafter two\nSUCCESS: three\n"
            "WARNING: four\n");
}

// A stop waits for the lines still queued, and for nothing when there are none: with nothing
// waiting for the writer, flush is done at once, given no time at all, without a round trip
// through the writer's thread.
TEST(Reporter, FlushWaitsOnlyForWhatIsQueued) {
  using namespace std::chrono_literals;
  PipeReader pipe(4096);
  {
    Reporter out(Colour::Off, pipe.writeEnd());
    out.writeInBackground();
    EXPECT_TRUE(out.flush(0ms)) << "nothing reported yet";
    out.warn("one");
    pipe.startReading();
    EXPECT_TRUE(out.flush(20s));
    EXPECT_TRUE(out.flush(0ms)) << "everything written";
  }
  EXPECT_EQ(pipe.finish(), "WARNING: one\n");

  // A reader that does not read holds a line up: that one is waited for, and given no time
  // the wait fails.
  PipeReader stalled(4096);
  {
    Reporter out(Colour::Off, stalled.writeEnd());
    out.writeInBackground();
    for (int i = 0; i < 8; ++i) {
      out.warn("%s", {std::string(1000, 'x')});
    }
    EXPECT_FALSE(out.flush(0ms));
    stalled.startReading();
    EXPECT_TRUE(out.flush(20s));
    EXPECT_TRUE(out.flush(0ms));
  }
  EXPECT_EQ(stalled.finish().size(), 8u * (9 + 1000 + 1));
}

// A reader that does not read holds up the writer only: the reporting thread goes on, and
// the lines beyond the backlog are counted instead of written.
TEST(Reporter, LinesBeyondTheBacklogAreDroppedAndCounted) {
  PipeReader pipe(4096);
  constexpr int kLines = 2000;
  {
    Reporter out(Colour::Off, pipe.writeEnd());
    out.writeInBackground(1024);
    // Each line has at least 63 bytes, so 2000 of them exceed 126,000 bytes, far more than the
    // small pipe takes while nobody reads.
    for (int i = 0; i < kLines; ++i) {
      out.warn("line %d of many, long enough to fill a small pipe soon", {i});
    }
    // Must come after the loop, to keep the pipe blocked while lines are reported, and before the
    // reporter is destroyed, so that the writer can get rid of its backlog.
    pipe.startReading();
  }
  const std::string got = pipe.finish();
  const std::regex kept("WARNING: line ([0-9]+) of many, long enough to fill a small pipe soon");
  const std::regex dropped(
      "WARNING: Dropped ([0-9]+) status lines while standard error was "
      "blocked\\.");
  int keptLines = 0;
  int droppedLines = 0;
  int last = -1;
  std::istringstream in(got);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_match(l, m, kept)) {
      EXPECT_GT(std::stoi(m[1]), last) << "in order";
      last = std::stoi(m[1]);
      ++keptLines;
    } else if (std::regex_match(l, m, dropped)) {
      // Summed, since more than one notice may appear if the writer blocks again.
      droppedLines += std::stoi(m[1]);
    } else {
      ADD_FAILURE() << "not a whole line: " << l;
    }
  }
  EXPECT_GT(droppedLines, 0);
  // Every reported line is either written or counted, so none vanishes unnoticed.
  EXPECT_EQ(keptLines + droppedLines, kLines);
}

TEST(ReporterDeathTest, AbortThroughTheWriterComesAfterEarlierLines) {
  EXPECT_EXIT(
      {
        Reporter out(Colour::Off);
        out.onEnd([](int code) { writeAll(2, "hook " + std::to_string(code) + "\n"); });
        out.writeInBackground();
        out.warn("first");
        out.end(StatusLine::fatal(3, "Bad %s.", {"x"}));
      },
      ::testing::ExitedWithCode(3), "^WARNING: first\nABORTED: Bad x.\nhook 3\n$");
  EXPECT_EXIT(
      {
        Reporter out(Colour::Off);
        out.onEnd([](int code) { writeAll(2, "hook " + std::to_string(code) + "\n"); });
        out.end(StatusLine::fatal(4, "Direct."));
      },
      ::testing::ExitedWithCode(4), "^ABORTED: Direct.\nhook 4\n$");
}

// A standard error that takes nothing holds the writer in its write: the abort still ends the
// process, with its code and its hook, once the bound has passed.
[[noreturn]] void abortWithStalledStandardError() {
  std::array<int, 2> fds{};
  if (::pipe(fds.data()) != 0) {
    ::_exit(99);
  }
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  // Filled to the brim and never read: every later write blocks.
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  const std::string block(4096, 'x');
  while (::write(fds[1], block.data(), block.size()) > 0) {
  }
  ::fcntl(fds[1], F_SETFL, 0);
  Reporter out(Colour::Off, fds[1]);
  out.onEnd([](int code) { writeAll(2, "hook " + std::to_string(code) + "\n"); });
  out.writeInBackground();
  out.warn("held up");
  out.end(StatusLine::fatal(5, "Stalled."));
}

TEST(ReporterDeathTest, AbortEndsWhenStandardErrorTakesNothing) {
  EXPECT_EXIT(abortWithStalledStandardError(), ::testing::ExitedWithCode(5), "^hook 5\n$");
}

}  // namespace
}  // namespace kavrik::console

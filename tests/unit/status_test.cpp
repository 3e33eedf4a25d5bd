#include "console/status.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <vector>

namespace kavrik::console {
namespace {

std::string line(int code, bool abort, bool mono, std::string_view f, std::vector<Arg> args,
                 const Status& err = std::nullopt) {
  return StatusLine{abort, code, std::string(f), std::move(args), err}.text(mono ? Colour::Off
                                                                                 : Colour::On);
}

TEST(StatusLine, MonoKinds) {
  EXPECT_EQ(line(0, true, true, "Start successfully.", {}), "SUCCESS: Start successfully.\n");
  EXPECT_EQ(line(4, true, true, "x %s", {"y"}), "ABORTED: x y\n");
  EXPECT_EQ(line(-1, false, true, "x %d", {3}), "WARNING: x 3\n");
  EXPECT_EQ(line(-1, false, true, "Failed %s.", {"a"}, Error("bad %d %s")),
            "WARNING: Failed a.\n         Error: bad %d %s.\n");
}

TEST(StatusLine, ColourPlaceholdersAndSuffix) {
  EXPECT_EQ(line(-1, false, false, "T %s, %d, %v.", {"a", 7, true}),
            "\x1b[38;5;166;1mWARNING: \x1b[0;38;5;208mT \x1b[38;5;32ma\x1b[38;5;208m, "
            "\x1b[38;5;36m7\x1b[38;5;208m, \x1b[38;5;2mtrue\x1b[38;5;208m.\x1b[0m\n");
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
  out.warn("now");
  kept.replay(out);
  ::close(fds[1]);
  std::string got;
  std::array<char, 256> buf{};
  for (ssize_t n; (n = ::read(fds[0], buf.data(), buf.size())) > 0;) {
    got.append(buf.data(), static_cast<size_t>(n));
  }
  ::close(fds[0]);
  const std::string recorded = "WARNING: first a\nWARNING: second\n         Error: why.\n";
  EXPECT_EQ(got, "WARNING: now\n" + recorded);
  EXPECT_EQ(kept.text(), recorded);
}

TEST(CheckError, NoneIsSilent) {
  Reporter out(Colour::Off);
  EXPECT_FALSE(CheckError(out, std::nullopt, true, 3, "never printed"));
}

TEST(ReporterDeathTest, AbortLineEndsTheProcessWithItsCode) {
  EXPECT_EXIT(Reporter(Colour::Off).end(StatusLine::fatal(3, "Bad %s.", {"x"})),
              ::testing::ExitedWithCode(3), "^ABORTED: Bad x.\n$");
  EXPECT_EXIT(Reporter(Colour::Off).report(StatusLine::fatal(0, "Done.")),
              ::testing::ExitedWithCode(0), "^SUCCESS: Done.\n$");
}

}  // namespace
}  // namespace kavrik::console

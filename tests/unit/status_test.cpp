#include "console/status.h"

#include <gtest/gtest.h>

#include <vector>

namespace kavrik::console {
namespace {

std::string line(int code, bool abort, bool mono, std::string_view f, std::vector<Arg> args,
                 const Status& err = std::nullopt) {
  return StatusLine(code, abort, mono, f, args, err);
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

TEST(CheckError, NoneIsSilent) {
  EXPECT_FALSE(CheckError(std::nullopt, true, 3, true, "never printed"));
}

}  // namespace
}  // namespace kavrik::console

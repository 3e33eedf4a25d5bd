/*
 * Checks formatText's placeholders, including quoting, a literal percent sign and the marker left
 * for a missing argument.
 */
#include "console/format.h"

#include <gtest/gtest.h>

namespace kavrik::console {
namespace {

TEST(Format, Placeholders) {
  EXPECT_EQ(formatText("a %s b %d c %v %%", {"x", 42, true}), "a x b 42 c true %");
  EXPECT_EQ(formatText("%q", {"a\"b\n"}), "\"a\\\"b\\n\"");
  EXPECT_EQ(formatText("%s %s", {"x"}), "x %!s(MISSING)");
}

}  // namespace
}  // namespace kavrik::console

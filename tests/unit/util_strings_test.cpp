#include <gtest/gtest.h>

#include <string>

#include "util/strings.h"

namespace kavrik::util {
namespace {

TEST(Trim, Sets) {
  const struct {
    std::string_view in;
    std::string_view set;
    std::string_view both;
    std::string_view right;
  } cases[] = {
      {"", kAsciiSpace, "", ""},
      {" \t\n\v\f\r", kAsciiSpace, "", ""},
      {" \ta b\r\n", kAsciiSpace, "a b", " \ta b"},
      {"\u00a0a\u00a0", kAsciiSpace, "\u00a0a\u00a0", "\u00a0a\u00a0"},
      {" \ta ", " ", "\ta", " \ta"},
      {"dir///", "/", "dir", "dir"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(trim(tc.in, tc.set), tc.both) << tc.in;
    EXPECT_EQ(trimRight(tc.in, tc.set), tc.right) << tc.in;
  }
}

TEST(QuoteJson, Escapes) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"x\xffy\xe2\x82", R"("x\ufffdy\ufffd\ufffd")"},
      {"\x7f/\xc3\xa9\xf0\x9f\x98\x80'", "\"\x7f/\xc3\xa9\xf0\x9f\x98\x80'\""},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(quoteJson(tc.in), tc.out) << tc.in;
  }
}

TEST(QuoteBytes, EscapesOnlyAsciiControls) {
  EXPECT_EQ(quoteBytes(std::string("a\"b\\\n\x7f\xff\xc3\xa9", 9)),
            "\"a\\\"b\\\\\\x0a\\x7f\xff\xc3\xa9\"");
}

}  // namespace
}  // namespace kavrik::util

#include <gtest/gtest.h>

#include <optional>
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

TEST(ParseDecimal, DigitsWithoutALeadingZeroUpToTheMost) {
  const struct {
    std::string_view in;
    unsigned most;
    std::optional<unsigned> want;
  } cases[] = {
      {"0", 32, 0U},
      {"8", 32, 8U},
      {"32", 32, 32U},
      {"33", 32, std::nullopt},
      {"128", 128, 128U},
      {"65535", 65535, 65535U},
      {"65536", 65535, std::nullopt},
      {"99999999999999999999", 65535, std::nullopt},  // no wrap past the largest unsigned
      {"4294967295", 4294967295U, 4294967295U},
      {"4294967296", 4294967295U, std::nullopt},
      {"9", 5, std::nullopt},
      {"", 32, std::nullopt},
      {"08", 32, std::nullopt},
      {"00", 32, std::nullopt},
      {"-0", 32, std::nullopt},
      {"+8", 32, std::nullopt},
      {" 8", 32, std::nullopt},
      {"8 ", 32, std::nullopt},
      {"8x", 32, std::nullopt},
      {"0x10", 32, std::nullopt},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(parseDecimal(tc.in, tc.most), tc.want) << tc.in << " most " << tc.most;
  }
}

}  // namespace
}  // namespace kavrik::util

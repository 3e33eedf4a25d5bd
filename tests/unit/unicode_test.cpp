#include "util/unicode.h"

#include <gtest/gtest.h>

namespace kavrik::util {
namespace {

TEST(Unicode, TrimsWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {" \t\n\v\f\r a b \r\n", "a b"},
      {"\xc2\x85\xc2\xa0x\xe2\x80\x80\xe2\x80\x8a\xe3\x80\x80", "x"},  // NEL, NBSP, U+2000..200A
      {"\xe1\x9a\x80x\xe2\x80\xa8\xe2\x80\xaf\xe2\x81\x9f", "x"},      // U+1680, 2028, 202F, 205F
      {"\xe2\x80\x8bx\xef\xbb\xbf", "\xe2\x80\x8bx\xef\xbb\xbf"},      // U+200B and U+FEFF stay
      {"\xa0x\xc2", "\xa0x\xc2"},                                      // stray bytes are not spaces
      {"\xc0\xa0x", "\xc0\xa0x"},                                      // nor is an overlong blank
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimUnicodeSpace(c.in), c.out) << c.in;
  }
}

TEST(Unicode, LowersLettersBeyondAscii) {
  EXPECT_EQ(lowerUnicode(" ReQuIrEd "), " required ");
  EXPECT_EQ(lowerUnicode("\xc3\x89T\xc3\x89"), "\xc3\xa9t\xc3\xa9");  // ÉTÉ
  EXPECT_EQ(lowerUnicode("S\xe2\x84\xaaIP"), "skip");                 // Kelvin sign
  EXPECT_EQ(lowerUnicode("A\xff\xc3"), "a\xff\xc3");
}

}  // namespace
}  // namespace kavrik::util

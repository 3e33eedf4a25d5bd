#include "config/pem.h"

#include <gtest/gtest.h>

namespace kavrik::config {
namespace {

TEST(Pem, FindsTheFirstWellFormedBlock) {
  struct Case {
    std::string text;
    std::string type;  // empty: no block
    std::string bytes;
    std::string rest;
  } cases[] = {
      {"-----BEGIN A-----\naGk=\n-----END A-----\ntail", "A", "hi", "tail"},
      {"lead\r\n-----BEGIN A B-----\r\naGk=\r\n-----END A B-----  \r\nx", "A B", "hi", "x"},
      {"-----BEGIN A-----\n-----END A-----\n", "A", "", ""},
      // Bad base64, a foreign END line, trailing text on the END line: skipped.
      {"-----BEGIN A-----\naG!k\n-----END A-----\n-----BEGIN B-----\naGk=\n-----END B-----\n", "B",
       "hi", ""},
      {"-----BEGIN A-----\naGk=\n-----END C-----\n-----BEGIN B-----\naGk=\n-----END B-----\n", "B",
       "hi", ""},
      {"-----BEGIN A-----\naGk=\n-----END A----- x\n", "", "", ""},
      {"-----BEGIN A-----\naGk\n-----END A-----\n", "", "", ""},
      {"-----BEGIN A-----\naGk=aGk=\n-----END A-----\n", "", "", ""},
      {"-----BEGIN A-----\na===\n-----END A-----\n", "", "", ""},
      {"-----BEGIN A-----\naA==\n-----END A-----\n", "A", "h", ""},
      {"-----BEGIN A-----\naGk=\n", "", "", ""},
      {"no pem at all", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string_view rest;
    auto b = DecodePem(c.text, &rest);
    if (c.type.empty()) {
      EXPECT_FALSE(b.has_value());
      EXPECT_EQ(rest, c.text);
      continue;
    }
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->type, c.type);
    EXPECT_EQ(b->bytes.view(), c.bytes);
    EXPECT_EQ(rest, c.rest);
  }
}

TEST(Pem, ReadsHeaderLines) {
  auto b = DecodePem(
      "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info:  X,00 \n"
      "DEK-Info: AES-128-CBC,AB\n\naGk=\n-----END RSA PRIVATE KEY-----\n");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->headers.size(), 3u);
  EXPECT_EQ(b->header("Proc-Type"), "4,ENCRYPTED");
  EXPECT_EQ(b->header("DEK-Info"), "AES-128-CBC,AB");  // the last one counts
  EXPECT_FALSE(b->header("dek-info"));
  EXPECT_EQ(b->bytes.view(), "hi");
}

TEST(Pem, ManyHeaderLikeBeginLinesStayCheap) {
  // Every line looks like a BEGIN line and a header; a naive decoder goes quadratic here.
  std::string text;
  for (int i = 0; i < 200000; ++i) {
    text += "-----BEGIN X:-----\n";
  }
  text += "-----END X:-----\n";
  EXPECT_FALSE(DecodePem(text).has_value());
}

}  // namespace
}  // namespace kavrik::config

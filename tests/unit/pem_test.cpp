#include "pki/pem.h"

#include <gtest/gtest.h>

namespace kavrik::pki {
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
    auto b = decodePem(c.text, &rest);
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
  auto b = decodePem(
      "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info:  X,00 \n"
      "DEK-Info: AES-128-CBC,AB\n\naGk=\n-----END RSA PRIVATE KEY-----\n");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->headers.size(), 3u);
  EXPECT_EQ(b->header("Proc-Type"), "4,ENCRYPTED");
  EXPECT_EQ(b->header("DEK-Info"), "AES-128-CBC,AB");  // the last one counts
  EXPECT_FALSE(b->header("dek-info"));
  EXPECT_EQ(b->bytes.view(), "hi");
}

TEST(Pem, ManyBeginLinesStayCheap) {
  // Every line starts a candidate block that runs to the one END line at the bottom; a
  // decoder that does work in proportion to the rest of the text per candidate goes
  // quadratic here.
  struct Case {
    std::string line;
    std::string end;
    bool found;
  } cases[] = {
      {"-----BEGIN X:-----\n", "-----END X:-----\n", false},  // each also a header line
      {"-----BEGIN CERTIFICATE-----\n", "-----END CERTIFICATE-----\n", true},
      {"-----BEGIN CERTIFICATE-----\nA: b\n", "\n-----END CERTIFICATE-----\n", true},
      {"-----BEGIN CERTIFICATE-----\nAAAA\n", "-----END CERTIFICATE-----\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string text;
    while (text.size() < (size_t{4} << 20)) {
      text += c.line;
    }
    text += c.end;
    auto b = decodePem(text);
    EXPECT_EQ(b.has_value(), c.found);
  }
}

}  // namespace
}  // namespace kavrik::pki

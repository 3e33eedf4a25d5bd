/*
 * Checks how JSON text in the display's layout is turned into readable output, plain or coloured.
 * multiLines breaks a single value to a width, decodeEscapeText turns three escapes back into
 * characters, and PlainJSON and ColorJSON render whole texts line by line. Expected coloured
 * output is put together by small helpers that spell out the escape sequences, and stripColour
 * ties the two renderers together: without its colours, ColorJSON gives the PlainJSON text plus
 * one line feed.
 */
#include "display/render.h"

#include <gtest/gtest.h>

#include <string>

#include "../fuzz/properties.h"

namespace kavrik::display {
namespace {

std::string rep(size_t n, char c) { return std::string(n, c); }

// column is where the value starts on its line, width the full line width, and marker a text put
// before each inserted break.
struct WrapCase {
  const char* name;
  std::string text;
  int column;
  int width;
  std::string marker;
  std::string want;
};

// The first piece holds width - column - 2 bytes: at column 26 that is 92, a quote and 91 letters,
// followed by a blank and the break. Further lines are indented by column + 1, but by no more than
// half the width plus one: column 70 gives 61 blanks and pieces of 57 bytes. A first piece can be
// empty, as at column 119, but a continuation takes at least one byte; otherwise width 3 would
// never get past b.
TEST(MultiLines, WrapsToTheWidth) {
  const std::string v150 = "\"" + rep(150, 'x') + "\"";
  const std::string v250 = "\"" + rep(248, 'y') + "\"";
  const WrapCase cases[] = {
      {"long custom value at column 26", v150, 26, 120, "",
       "\"" + rep(91, 'x') + " \n" + rep(27, ' ') + rep(59, 'x') + "\""},
      {"hanging indentation capped at half the width", v250, 70, 120, "",
       "\"" + rep(47, 'y') + " \n" + rep(61, ' ') + rep(57, 'y') + " \n" + rep(61, ' ') +
           rep(57, 'y') + " \n" + rep(61, ' ') + rep(57, 'y') + " \n" + rep(61, ' ') +
           rep(30, 'y') + "\""},
      {"line feed shown as backslash n, marker before inserted breaks", "ab\ncd", 10, 120, "M",
       "ab\\n M\n" + rep(11, ' ') + "cd"},
      {"width zero leaves the text alone", "ab\ncd" + rep(300, 'z'), 5, 0, "",
       "ab\ncd" + rep(300, 'z')},
      {"exactly the first width is one piece", rep(92, 'a'), 26, 120, "", rep(92, 'a')},
      {"one byte more starts a continuation", rep(93, 'a'), 26, 120, "",
       rep(92, 'a') + " \n" + rep(27, ' ') + "a"},
      {"empty text", "", 10, 120, "", ""},
      {"final line feed leaves an empty last line", "ab\n", 3, 120, "", "ab\\n \n"},
      {"value column past the width: empty first piece", rep(60, 'b'), 119, 120, "",
       " \n" + rep(61, ' ') + rep(57, 'b') + " \n" + rep(61, ' ') + "bbb"},
      {"tiny width still ends", "abc", 0, 3, "", "a \n b \n c"},
  };
  for (const WrapCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(multiLines(c.text, c.column, c.width, c.marker), c.want);
  }
}

TEST(MultiLines, EveryCutLineIsOneByteShortOfTheWidth) {
  const std::string text = "\"" + rep(1000, 'q') + "\"";
  // The values around 60 sit on both sides of the point where the hanging indentation stops
  // growing at width 120.
  for (const int column : {0, 12, 26, 38, 59, 60, 61, 100}) {
    SCOPED_TRACE(column);
    // The filler stands for the key in front of the value, so the first line is measured like the
    // others. At column 26 it has 26 filler bytes, 92 of text and the final blank, 119 in all.
    const std::string out =
        rep(static_cast<size_t>(column), 'k') + multiLines(text, column, 120, "");
    size_t start = 0;
    // Only lines that end in a break are measured; the last piece has none and may be shorter.
    for (size_t nl = out.find('\n'); nl != std::string::npos; nl = out.find('\n', start)) {
      EXPECT_EQ(nl - start, 119u);
      EXPECT_EQ(out[nl - 1], ' ');
      start = nl + 1;
    }
  }
}

TEST(DecodeEscapeText, ThreeEscapesOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"a \\u0026 b \\u003c c \\u003e d", "a & b < c > d"},
      {"\\u0026\\u0026", "&&"},
      {"\\u003C\\u003E", "\\u003C\\u003E"},
      {"\\u0027\\u00\\u0", "\\u0027\\u00\\u0"},
      {"\\\"x\\\\", "\\\"x\\\\"},
      {"\\u00\\u0026", "\\u00&"},
      {"\\u0026", "&"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(decodeEscapeText(in), want) << in;
  }
}

// The display's own layout, with every kind of line it produces.
const std::string kDisplay =
    "{\n"
    "    \"user\": \"nobody\",\n"
    "    \"group\": \"\",\n"
    "    \"tunnels\": [\n"
    "        {\n"
    "            \"listen\": {\n"
    "                \"address\": \"0.0.0.0\",\n"
    "                \"port\": 8443,\n"
    "                \"certs\": [\n"
    "                    {\n"
    "                        \"cert\": \"server.pem\",\n"
    "                        \"key\": \"server.key\",\n"
    "                        \"passphrase\": \"****\"\n"
    "                    }\n"
    "                ],\n"
    "                \"client-auth\": \"\",\n"
    "                \"client-verify\": \"\",\n"
    "                \"ca\": [\n"
    "                    \"ca1.pem\",\n"
    "                    \"ca2.pem\"\n"
    "                ],\n"
    "                \"custom\": \"a \\u0026 b \\u003c c \\u003e \\\"q\\\"\"\n"
    "            },\n"
    "            \"connect\": {\n"
    "                \"address\": \"::1\",\n"
    "                \"port\": 443,\n"
    "                \"timeout\": 0,\n"
    "                \"tls\": true,\n"
    "                \"server-name\": \"\",\n"
    "                \"certs\": [],\n"
    "                \"server-verify\": \"\",\n"
    "                \"ca\": [],\n"
    "                \"custom\": \"one\\ntwo\\nthree\"\n"
    "            }\n"
    "        }\n"
    "    ]\n"
    "}";

// Derives the expected plain text from kDisplay: the lines stay as they are, apart from the two
// custom values, and one line feed is added at the end.
std::string plainOfDisplay() {
  std::string want = kDisplay + "\n";
  const auto swap = [&](const std::string& from, const std::string& to) {
    const size_t at = want.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    want.replace(at, from.size(), to);
  };
  swap("\"a \\u0026 b \\u003c c \\u003e \\\"q\\\"\"", "\"a & b < c > \\\"q\\\"\"");
  // The value starts at column 26, after 16 blanks and the 10 bytes of the key, colon and blank,
  // so the next lines are indented by 27 and line up behind the opening quote. A break that comes
  // from an escaped line feed has no blank before it, unlike one made by wrapping.
  swap("\"one\\ntwo\\nthree\"", "\"one\n" + rep(27, ' ') + "two\n" + rep(27, ' ') + "three\"");
  return want;
}

TEST(PlainJSON, DisplayLayout) { EXPECT_EQ(PlainJSON(kDisplay, 120), plainOfDisplay()); }

TEST(PlainJSON, LongValueWraps) {
  const std::string value = "\"" + rep(150, 'c') + "\"";
  const std::string text = "{\n                \"custom\": " + value + ",\n    \"x\": 1\n}";
  // The comma after the value is not part of the wrapped text; it simply follows the last piece.
  const std::string want = "{\n                \"custom\": \"" + rep(91, 'c') + " \n" +
                           rep(27, ' ') + rep(59, 'c') + "\",\n    \"x\": 1\n}\n";
  EXPECT_EQ(PlainJSON(text, 120), want);
}

TEST(PlainJSON, ListsAndOddLines) {
  const std::pair<std::string, std::string> cases[] = {
      // A list of texts: elements keep their indentation; the last one ends the list state,
      // so the closing bracket is a plain bracket line again.
      {"{\n  \"ca\": [\n    \"a\",\n    \"b\"\n  ],\n  \"x\": null\n}",
       "{\n  \"ca\": [\n    \"a\",\n    \"b\"\n  ],\n  \"x\": null\n}\n"},
      // In the list state even comment-like and bracket lines are values.
      {"\"k\": [\n// c\n}\n\"v\": 1", "\"k\": [\n// c\n}\n\"v\": 1\n"},
      // Empty lines switch the list state off.
      {"\"k\": [\n\n]", "\"k\": [\n\n]\n"},
      {"", "\n"},
      {"{}", "{}\n"},
      {"  # note\n{", "  # note\n{\n"},
      {"\"k\": \"v\",", "\"k\": \"v\",\n"},
  };
  // Each expected text is the input plus one line feed, so these cases show which odd lines must
  // pass through unchanged.
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(PlainJSON(in, 120), want) << in;
  }
}

// One coloured token: the code, the text and a reset.
std::string pair(const std::string& code, const std::string& text) {
  return "\x1b[" + code + "m" + text + "\x1b[0m";
}
// The key is not reset before its colon: the colon's code replaces the key's colour, and the
// single reset comes after the blank.
std::string key(const std::string& k, const std::string& colour = "34") {
  return "\x1b[" + colour + "m" + k + "\x1b[31;1m: \x1b[0m";
}
// Bracket and comma of a "]," or "}," line: two tokens, one reset.
std::string closing(const std::string& bracket) {
  return "\x1b[35;1m" + bracket + "\x1b[31;1m,\x1b[0m\n";
}
// The escape codes are written even for an empty suffix, so suffix("") is not just a line feed.
// Expected texts need it wherever a value has no comma after it.
std::string suffix(const std::string& s) { return pair("31;1", s) + "\n"; }

TEST(ColorJSON, EveryTokenKind) {
  const std::string text =
      "{\n"
      "    \"tunnels\": [\n"
      "        {\n"
      "            \"listen\": {\n"
      "                \"port\": 8443,\n"
      "                \"certs\": [],\n"
      "                \"ca\": [\n"
      "                    \"a.pem\"\n"
      "                ],\n"
      "                \"tls\": false,\n"
      "                \"custom\": \"x\\ny\"\n"
      "            }\n"
      "        },\n"
      "    ],\n"
      "    \"user\": null\n"
      "    # note\n"
      "}";
  // The brace opening the tunnel is followed by an empty suffix while the other opening brackets
  // are not: it comes right after a line ending in [, so it is rendered as a list element. Having
  // no comma, it also ends the list state, and the later brackets are plain bracket lines again. A
  // value with an escaped line feed is coloured line by line, each part in its own pair, with the
  // indentation inside the colour.
  const std::string want = pair("35;1", "{") + "\n" +                                  //
                           key("    \"tunnels\"") + pair("35;1", "[") + "\n" +         //
                           pair("35;1", "        {") + suffix("") +                    //
                           key("            \"listen\"") + pair("35;1", "{") + "\n" +  //
                           key("                \"port\"") + pair("38;5;205", "8443") +
                           suffix(",") + key("                \"certs\"") + pair("35;1", "[]") +
                           suffix(",") +                                                         //
                           key("                \"ca\"") + pair("35;1", "[") + "\n" +            //
                           pair("38;5;33", "                    \"a.pem\"") + suffix("") +       //
                           closing("                ]") +                                        //
                           key("                \"tls\"") + pair("32", "false") + suffix(",") +  //
                           key("                \"custom\"") + pair("38;5;33", "\"x") + "\n" +   //
                           pair("38;5;33", rep(27, ' ') + "y\"") + suffix("") +                  //
                           pair("35;1", "            }") + "\n" +                                //
                           closing("        }") +                                                //
                           closing("    ]") +                                                    //
                           key("    \"user\"") + pair("38;5;209", "null") + suffix("") +         //
                           pair("37", "    # note") + "\n" +                                     //
                           pair("35;1", "}") + "\n" + "\n";
  EXPECT_EQ(ColorJSON(text, "", 120), want);
}

TEST(ColorJSON, SmallTexts) {
  // A complete {} counts as a value and gets a suffix, unlike a lone opening brace.
  EXPECT_EQ(ColorJSON("{}", "", 120), pair("35;1", "{}") + suffix("") + "\n");
  EXPECT_EQ(ColorJSON("", "", 120), pair("38;5;205", "") + suffix("") + "\n");
  // The second argument replaces only the key's colour; an empty one selects the default 34.
  EXPECT_EQ(ColorJSON("    \"a\": 1", "38;5;99", 120),
            key("    \"a\"", "38;5;99") + pair("38;5;205", "1") + suffix("") + "\n");
  // A wrapped string stays inside one pair across its line breaks.
  const std::string v = "\"" + rep(150, 'w') + "\"";
  EXPECT_EQ(ColorJSON("                \"custom\": " + v, "", 120),
            key("                \"custom\"") +
                pair("38;5;33", "\"" + rep(91, 'w') + " \n" + rep(27, ' ') + rep(59, 'w') + "\"") +
                suffix("") + "\n");
}

using fuzz::stripColour;

TEST(ColorJSON, WithoutColourEqualsPlainPlusALineFeed) {
  const std::string texts[] = {
      kDisplay,
      "{\n    \"user\": \"\",\n    \"group\": \"\",\n    \"tunnels\": null\n}",
      "{\n    \"tunnels\": []\n}",
      "{\n                \"custom\": \"" + rep(500, 'l') + "\",\n    \"x\": \"a\\nb\\nc\"\n}",
      "\"k\": [\n// c\n}\n\n\"v\": 1\n",
      "{\n  \"a\": [\n    {\n      \"b\": [\n        \"x\",\n        \"" + rep(200, 'e') +
          "\"\n      ]\n    }\n  ]\n}",
      "# comment\n  // another\n[\n]\n{}\n[]\n  \"k\": {}\n",
      "",
      "\n\n\n",
      "no structure at all: here",
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    // Width 0 turns wrapping off and 40 forces it often, so the two renderers have to agree on
    // each break and not only on the common layout.
    for (const int width : {120, 40, 0}) {
      EXPECT_EQ(stripColour(ColorJSON(t, "", width)), PlainJSON(t, width) + "\n");
    }
  }
}

}  // namespace
}  // namespace kavrik::display

namespace kavrik::display {
namespace {

// Inputs far from the display's own layout: each must come back whole, without a crash and
// without work that grows with the square of the input.
TEST(Renderers, AcceptAnyBytes) {
  std::string binary;
  for (int i = 0; i < 4096; ++i) {
    binary += static_cast<char>((i * 131) & 0xff);
  }
  // A value and a key made of a million quotes probe the search for where a string ends;
  // restarting that search at each quote would make the work quadratic.
  const std::string quotes = "    \"k\": " + rep(1 << 20, '"') + "\\n\"";
  const std::string keyQuotes = rep(1 << 20, '"') + ": \"a\\nb\"";
  const std::string inputs[] = {
      rep(4 << 20, 'a'),                           // one long line, no line feed
      rep(1 << 20, '\n'),                          // only line feeds
      rep(1 << 16, ' ') + "\n" + rep(9, ' '),      // lines of blanks only
      "\"unbalanced\n\"\"\": \"\n: \n\"k\": [\n",  // stray quotes and separators
      quotes,
      keyQuotes,
      binary,
  };
  for (const std::string& in : inputs) {
    const std::string plain = PlainJSON(in, 120);
    const std::string colour = ColorJSON(in, "", 120);
    EXPECT_GE(plain.size(), in.size() / 2);
    EXPECT_GE(colour.size(), plain.size());
    // multiLines never drops text: a line feed is shown as \n with a break after it, and wrapping
    // only inserts blanks and breaks.
    EXPECT_GE(multiLines(in, 30, 120, "").size(), in.size());
  }
}

}  // namespace
}  // namespace kavrik::display

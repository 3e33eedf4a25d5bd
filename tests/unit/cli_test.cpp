/*
 * Pins down command-line behaviour with literal tables: how words become options, which words are
 * left over, what a refused word prints and with which exit code, and how a build number is drawn
 * from revision texts. The words go through parseArgs, first with its default option set under the
 * name kavrik, then with the set from checkOptions. The outcome it returns carries the options,
 * the leftover words, the exit code and the error text, and that text is held against the listing
 * from optionListing. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "cli/build.h"
#include "cli/options.h"

namespace kavrik::cli {
namespace {

struct ParseCase {
  // The program's name is not among the words; parseArgs gets it as a separate argument.
  std::vector<std::string> words;
  bool ok;
  int exitCode;
  std::string firstLine;  // of the error text
};

// A request for help also comes back with ok false, but with exit code 0, so the code is what
// tells it from a mistake. An unknown switch is named with one dash however it was typed
// (--bogus=1 gives -bogus), while a badly formed word is repeated as typed.
TEST(ParseArgs, Errors) {
  const std::vector<ParseCase> cases = {
      {{"-bogus"}, false, 2, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, false, 2, "flag provided but not defined: -bogus"},
      {{"---mono"}, false, 2, "bad flag syntax: ---mono"},
      {{"-=x"}, false, 2, "bad flag syntax: -=x"},
      {{"--="}, false, 2, "bad flag syntax: --="},
      {{"--config"}, false, 2, "flag needs an argument: -config"},
      {{"--mono=yes"}, false, 2, "invalid boolean value \"yes\" for -mono: parse error"},
      {{"-mono="}, false, 2, "invalid boolean value \"\" for -mono: parse error"},
      {{"-version=\x01"}, false, 2, "invalid boolean value \"\\x01\" for -version: parse error"},
      {{"-h"}, false, 0, "Usage of kavrik:"},
      {{"--h=1"}, false, 0, "Usage of kavrik:"},
  };
  for (const auto& c : cases) {
    ParseOutcome r = parseArgs("kavrik", c.words);
    EXPECT_EQ(r.ok, c.ok) << c.words[0];
    EXPECT_EQ(r.exitCode, c.exitCode) << c.words[0];
    EXPECT_EQ(r.errText.substr(0, r.errText.find('\n')), c.firstLine) << c.words[0];
    // The usage listing must follow the message for mistakes and for help alike.
    EXPECT_NE(r.errText.find(optionListing("kavrik")), std::string::npos) << c.words[0];
  }
}

TEST(ParseArgs, Values) {
  auto p = [](std::vector<std::string> w) { return parseArgs("kavrik", w); };
  EXPECT_TRUE(p({"-mono", "--foreground"}).options.mono);
  EXPECT_TRUE(p({"-mono", "--foreground"}).options.foreground);
  for (const char* on : {"1", "t", "T", "true", "TRUE", "True"}) {
    EXPECT_TRUE(p({std::string("--mono=") + on}).options.mono) << on;
  }
  for (const char* off : {"0", "f", "F", "false", "FALSE", "False"}) {
    // The leading --mono gives the off value something to undo; without it the case would pass
    // even if the value were ignored.
    EXPECT_FALSE(p({"--mono", std::string("--mono=") + off}).options.mono) << off;
  }
  // A switch never takes the next word; --config takes whatever follows.
  EXPECT_TRUE(p({"--mono", "false", "--version"}).options.mono);
  // The plain word "false" ended the parsing, so --version was not reached.
  EXPECT_FALSE(p({"--mono", "false", "--version"}).options.version);
  EXPECT_EQ(p({"--config", "--mono"}).options.config, "--mono");
  EXPECT_FALSE(p({"--config", "--mono"}).options.mono);
  // The word is cut at its first equals sign, so the value may hold more of them.
  EXPECT_EQ(p({"-config=a=b"}).options.config, "a=b");
  EXPECT_EQ(p({"-config=x", "--config", "y"}).options.config, "y");
  // Parsing stops at a plain word, at "-" and after "--".
  EXPECT_FALSE(p({"run", "--version"}).options.version);
  EXPECT_FALSE(p({"-", "--version"}).options.version);
  EXPECT_FALSE(p({"--", "--version"}).options.version);
  // An unknown switch behind "--" is not judged at all.
  EXPECT_TRUE(p({"--", "--bogus"}).ok);
  // "-help" is the program's own switch, not the parser's.
  EXPECT_TRUE(p({"-help"}).options.help);
}

// A plain word or "-" that ends the parsing stays at the head of rest, while the "--" that ends it
// is dropped. Only the first "--" counts: of two, the second is left over.
TEST(ParseArgs, TheWordsParsingDidNotReach) {
  using Words = std::vector<std::string>;
  const struct {
    Words words;
    Words rest;
  } cases[] = {
      {{}, {}},
      {{"--mono", "--config", "a.json"}, {}},
      {{"--config", "site.json"}, {}},
      {{"site.json"}, {"site.json"}},
      {{"site.json", "--foreground"}, {"site.json", "--foreground"}},
      {{"--foreground", "--mono", "site.json", "x"}, {"site.json", "x"}},
      {{"-", "--version"}, {"-", "--version"}},
      {{"--"}, {}},  // consumed: nothing is left
      {{"--mono", "--", "--version", "y"}, {"--version", "y"}},
      {{"--", "--"}, {"--"}},
      {{"-config=a", "b"}, {"b"}},
      {{"--config", "-", "-"}, {"-"}},
  };
  for (const auto& tc : cases) {
    const ParseOutcome r = parseArgs("kavrik", tc.words);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.rest, tc.rest) << ::testing::PrintToString(tc.words);
  }
  // A failed parse leaves nothing to warn about.
  EXPECT_TRUE(parseArgs("kavrik", {"-bogus", "x"}).rest.empty());
}

// kavrik-check's three options, by the same rules and messages, listed with their own listing.
TEST(ParseArgs, CheckOptions) {
  auto p = [](std::vector<std::string> w) { return parseArgs(checkOptions(), "kc", w); };
  EXPECT_TRUE(p({"-mono", "--config=x.json"}).options.mono);
  EXPECT_EQ(p({"-mono", "--config=x.json"}).options.config, "x.json");
  EXPECT_TRUE(p({"--help"}).options.help);
  EXPECT_FALSE(p({"--help=false"}).options.help);
  const std::string listing =
      "Usage of kc:\n"
      "  -config string\n    \tSpecify a configuration file.\n"
      "  -help\n    \tDisplay the usage.\n"
      "  -mono\n    \tDisable to colorize the output.\n";
  EXPECT_EQ(optionListing(checkOptions(), "kc"), listing);
  const std::vector<std::pair<std::vector<std::string>, std::string>> errors = {
      {{"--foreground"}, "flag provided but not defined: -foreground\n"},
      {{"--config"}, "flag needs an argument: -config\n"},
      {{"-mono=2"}, "invalid boolean value \"2\" for -mono: parse error\n"},
  };
  // Here the whole error text is compared, so nothing may stand between the message's line break
  // and the listing.
  for (const auto& [words, message] : errors) {
    const ParseOutcome r = p(words);
    EXPECT_FALSE(r.ok) << words[0];
    EXPECT_EQ(r.exitCode, 2) << words[0];
    EXPECT_EQ(r.errText, message + listing) << words[0];
  }
  const ParseOutcome h = p({"-h"});
  EXPECT_EQ(std::make_pair(h.ok, h.exitCode), std::make_pair(false, 0));
  EXPECT_EQ(h.errText, listing);
  // parseFailure adds the line break after the message itself.
  EXPECT_EQ(parseFailure(checkOptions(), "kc", "unexpected argument: x").errText,
            "unexpected argument: x\n" + listing);
}

TEST(ModeCount, CountsEachModeOnce) {
  auto count = [](std::vector<std::string> w) { return modeCount(parseArgs("kavrik", w).options); };
  EXPECT_EQ(count({"--version", "--version"}), 1);
  EXPECT_EQ(count({"--version", "--help"}), 2);
  EXPECT_EQ(count({"--version=false", "--help"}), 1);
  // Four switches are on but the count is 1, so being a boolean switch does not make an option a
  // mode.
  EXPECT_EQ(count({"--showcfg", "--passphrase", "--mono", "--show-pid"}), 1);
}

TEST(OptionListing, Layout) {
  const std::string listing = optionListing("./kv");
  // The inner find gives the first line break and the outer one the second, so the first two lines
  // are compared.
  EXPECT_EQ(listing.substr(0, listing.find('\n', listing.find('\n') + 1)),
            "Usage of ./kv:\n  -config string");
  // Listing order is by byte value, where the dash of show-pid sorts before the c of showcfg.
  EXPECT_NE(listing.find("  -show-pid\n    \tShow process ID.\n  -showcfg\n"), std::string::npos);
  const std::string last = "  -version\n    \tDisplay version information.\n";
  EXPECT_EQ(listing.substr(listing.size() - last.size()), last);
}

TEST(GetBuild, RevisionTexts) {
  struct Case {
    const char* text;
    int expect;
  };
  // The start value is 0, so an expected 0 means the text raised nothing: no number, a negative
  // one, one too large, or two numbers in a row.
  const std::vector<Case> cases = {
      {"$Rev: 6137 $", 6137}, {"$Rev: 12$", 12}, {"$Rev:  +7  $", 7},
      {"no colon 999", 0},    {"$Rev:$", 0},     {"$Rev:", 0},
      {"$Rev: abc $", 0},     {"$Rev: -5 $", 0}, {"$Rev: 99999999999 $", 0},
      {"$Rev: 1 2 $", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetBuild(0, c.text), c.expect) << c.text;
  }
  // The number only grows.
  EXPECT_EQ(GetBuild(20, "$Rev: 12$"), 20);
  int build = 0;
  // Each result is the start value of the next call, so build ends as the largest of the six
  // revisions. Raising one of them above 6137 changes the number expected below.
  for (const char* t : {kRevMain, kRevConfig, kRevCommon, kRevUsage, kRevProcattr, kRevPassword}) {
    build = GetBuild(build, t);
  }
  EXPECT_EQ(build, 6137);
  EXPECT_EQ(versionBanner(build, console::Colour::Off), "\nKavrik (version 1.1, build 6137)\n");
  EXPECT_EQ(versionBanner(build, console::Colour::On),
            "\n\x1b[38;5;13;1mKavrik \x1b[0m(version \x1b[38;5;27m1.1\x1b[0m, build "
            "\x1b[38;5;33m6137\x1b[0m)\n");
}

}  // namespace
}  // namespace kavrik::cli

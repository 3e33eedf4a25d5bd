/*
 * Checks the text that shows a configuration and the usage screen, without starting a tunnel. The
 * first tests change a Config in place, filling absent lists and masking pass phrases, and mostly
 * share one fixture that sets some lists and leaves others absent. The syntax error test goes
 * through a real file in a scratch directory. The header and usage tests compare exact bytes,
 * colour escapes included, so any change to wording, spacing or colour has to be made here too.
 */
#include "display/show_config.h"

#include <gtest/gtest.h>

#include "display/display.h"
#include "scratch_dir.h"

namespace kavrik::display {
namespace {

using config::CertKeyPair;
using config::Config;
using config::Tunnel;

// The tests depend on what is left unset: the first tunnel has no Connect certificates or CAs, the
// second has only Connect certificates. One pass phrase has blanks around its text, one is blank
// throughout and one holds a non-ASCII letter.
Config twoTunnels() {
  Config cfg;
  cfg.User = "nobody";
  cfg.Tunnels.emplace(2);
  Tunnel& a = (*cfg.Tunnels)[0];
  a.Listen.Addr = "0.0.0.0";
  a.Listen.Port = 8443;
  a.Listen.Certs = std::vector<CertKeyPair>{{"s.pem", "s.key", "", "", " ab "},
                                            {"t.pem", "t.key", "", "", " \t\n"}};
  a.Listen.CACerts = std::vector<std::string>{"ca1.pem", "ca2.pem"};
  a.Connect.Addr = "::1";
  a.Connect.Port = 443;
  a.Connect.ConnectTLS = true;
  Tunnel& b = (*cfg.Tunnels)[1];
  b.Connect.Certs = std::vector<CertKeyPair>{{"c.pem", "c.key", "", "", "sécret"}};
  return cfg;
}

TEST(ShowConfig, AbsentListsBecomeEmptyOnes) {
  Config cfg = twoTunnels();
  fillAbsentLists(cfg);
  const Tunnel& a = (*cfg.Tunnels)[0];
  const Tunnel& b = (*cfg.Tunnels)[1];
  EXPECT_EQ(a.Listen.Certs->size(), 2u);
  EXPECT_EQ(a.Listen.CACerts->size(), 2u);
  // These are the lists the fixture left absent. Has_value is asserted first because reading an
  // empty optional is undefined; certificates and CAs need separate loops as their element types
  // differ.
  for (const auto* l : {&a.Connect.Certs, &b.Listen.Certs}) {
    ASSERT_TRUE(l->has_value());
    EXPECT_TRUE((*l)->empty());
  }
  for (const auto* l : {&a.Connect.CACerts, &b.Listen.CACerts, &b.Connect.CACerts}) {
    ASSERT_TRUE(l->has_value());
    EXPECT_TRUE((*l)->empty());
  }
  // The tunnel list itself stays absent (shown as null).
  Config none;
  fillAbsentLists(none);
  EXPECT_FALSE(none.Tunnels.has_value());
}

TEST(ShowConfig, PassPhrasesMaskedByBytesBlankOnesKept) {
  Config cfg = twoTunnels();
  EXPECT_TRUE(hasPassphrase(cfg));
  maskPassphrases(cfg);
  // The blanks around "ab" count too, giving four stars.
  EXPECT_EQ((*(*cfg.Tunnels)[0].Listen.Certs)[0].Passphrase, "****");
  EXPECT_EQ((*(*cfg.Tunnels)[0].Listen.Certs)[1].Passphrase, " \t\n");
  EXPECT_EQ((*(*cfg.Tunnels)[1].Connect.Certs)[0].Passphrase, "*******");  // é is two bytes

  Config blank;
  blank.Tunnels.emplace(1);
  (*blank.Tunnels)[0].Connect.Certs = std::vector<CertKeyPair>{{"c", "k", "", "", "  "}};
  EXPECT_FALSE(hasPassphrase(blank));
  // With no tunnel list at all the answer is still false, so the absent list must not be read.
  EXPECT_FALSE(hasPassphrase(Config{}));
  (*blank.Tunnels)[0].Connect.Certs->front().Passphrase = "x";
  EXPECT_TRUE(hasPassphrase(blank));
}

TEST(ShowConfig, SyntaxErrorNamesItsPlaceInTheFile) {
  // The display reads the file again on its own; a syntax error it meets names the line and
  // column of the file, like the first read's.
  kavrik::testing::ScratchDir d;
  // The stray brace is on the third line after two blanks, "group", a colon, a blank, "g" and a
  // comma: 2 + 7 + 1 + 1 + 3 + 1 = 15 characters, hence column 16.
  const std::string path = d.write("c.json", "{\n  \"user\": \"u\",\n  \"group\": \"g\",}\n");
  console::Fatal fatal = showConfig(path, console::Colour::Off, false);
  ASSERT_TRUE(fatal);
  EXPECT_EQ(fatal->format, "Failed to parse configuration file: %s.");
  ASSERT_TRUE(fatal->cause);
  EXPECT_EQ(fatal->cause->text, "json: parse error at line 3, column 16 of file " + path +
                                    ": syntax error while parsing object key - unexpected '}'; "
                                    "expected string literal");
}

TEST(ShowConfig, Header) {
  // The %s in the path must come out as it stands, which fails if the path is ever used as a
  // format.
  EXPECT_EQ(configHeader("rel/a%s.json", console::Colour::Off),
            "Configuration file: rel/a%s.json\n");
  EXPECT_EQ(configHeader("/x.json", console::Colour::On),
            "\x1b[1;1mConfiguration file: \x1b[0m\x1b[38;5;19m/x.json\x1b[0m\n");
}

// The calling lines spelt out byte for byte: every item after the first of a line is optional
// and bracketed, the configuration item included.
TEST(Usage, CallingLines) {
  const std::string screen = usageText(std::nullopt);
  const std::string cfg =
      "\x1b[31m--config\x1b[0m\x1b[38;5;28m=\x1b[0m<\x1b[35mCONFIG_FILE\x1b[0m>";
  const std::string lines[] = {
      "\x1b[1m1. \x1b[0;34;1mkavrik\x1b[0m " + cfg +
          " [\x1b[31m--mono\x1b[0m] [\x1b[31m--foreground\x1b[0m] [\x1b[31m--show-pid\x1b[0m] "
          "[\x1b[31m--daemon\x1b[0m]\n\n",
      "\x1b[1m2. \x1b[0;34;1mkavrik\x1b[0m \x1b[31m--showcfg\x1b[0m [" + cfg +
          "] [\x1b[31m--passphrase\x1b[0m] [\x1b[31m--mono\x1b[0m]\n\n",
      "\x1b[1m3. \x1b[0;34;1mkavrik\x1b[0m \x1b[31m--help\x1b[0m\n\n",
      "\x1b[1m4. \x1b[0;34;1mkavrik\x1b[0m \x1b[31m--version\x1b[0m [\x1b[31m--mono\x1b[0m]\n\n",
  };
  for (const std::string& line : lines) {
    // The leading "\n\n" requires a blank line before each calling line. Each search starts
    // afresh, so the blank line ending one item can also serve as the start of the next.
    EXPECT_NE(screen.find("\n\n" + line), std::string::npos) << line;
  }
}

TEST(Usage, ProgramDirectoryLine) {
  const std::string known = usageText(std::string("/opt/a%s%d"));
  const std::string line =
      "      - \x1b[38;5;27m/opt/a%s%d/kavrik.json\x1b[0m\n        (directory where the command "
      "is located)\n      - \x1b[38;5;27m~/kavrik.json\x1b[0m\n";
  const size_t first = known.find(line);
  ASSERT_NE(first, std::string::npos);
  // Searching again from one past the first match demands a second copy of the list on the screen.
  EXPECT_NE(known.find(line, first + 1), std::string::npos);

  const std::string unknown = usageText(std::nullopt);
  const std::string fallback =
      "      - \x1b[38;5;27mkavrik.json\x1b[0m in the directory where the command is located\n"
      "      - \x1b[38;5;27m~/kavrik.json\x1b[0m\n";
  const size_t at = unknown.find(fallback);
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(unknown.find(fallback, at + 1), std::string::npos);
  // The opening bracket matters: the fallback text itself contains "directory where", but not in
  // brackets.
  EXPECT_EQ(unknown.find("(directory where"), std::string::npos);
}

}  // namespace
}  // namespace kavrik::display

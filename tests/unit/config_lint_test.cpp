/*
 * Feeds small JSON texts through decodeJson and on to lintConfig or reviewConfig, and compares the
 * recorded warnings word for word. Unknown keys travel in two steps: decodeJson collects them in
 * LoadedConfig::unknownKeys, and lintConfig prints them with LoadedConfig::path, so path and
 * decode come before the lint. lintConfig also returns a count; on a strict configuration
 * reviewConfig turns a count above zero into a console::Fatal. The lint helper looks at warnings
 * alone, the review helper checks that both functions agree.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/json_codec.h"
#include "config/lint.h"
#include "util/strings.h"

namespace kavrik::config {
namespace {

// The warnings for one tunnel's listen and connect members (a port is added to the listen
// side unless it has one), with the file named "k.json".
std::string lint(const std::string& listen, const std::string& connect,
                 const std::string& top = "") {
  // The port is looked for in the raw text of listen. Without the added port 1 a case would also
  // draw the warning for port 0, which a listen side that names no port gets as well.
  std::string members = listen;
  if (listen.find("\"port\"") == std::string::npos) {
    members = listen.empty() ? "\"port\":1" : "\"port\":1," + listen;
  }
  // top is pasted in front of "tunnels" as it stands, so a non-empty one has to bring its own
  // trailing comma.
  const std::string json =
      "{" + top + "\"tunnels\":[{\"listen\":{" + members + "},\"connect\":{" + connect + "}}]}";
  LoadedConfig loaded;
  loaded.path = "k.json";
  // decodeJson gives a true value on failure. An unknown key is no failure: it lands in
  // unknownKeys, which is how misspelled keys reach lintConfig.
  EXPECT_FALSE(decodeJson(json, loaded.config, View::Full, &loaded.unknownKeys)) << json;
  console::Recorder out;
  lintConfig(loaded, out);
  return out.text();
}

// Both sides have to speak TLS for their settings to pass without a warning: certs does that for
// the listen side, "tls":true for the connect side.
TEST(LintConfig, EveryKnownKeyUsedCorrectlyGivesNoWarning) {
  const std::string certs = R"("certs":[{"cert":"c","key":"k","passphrase":"p"}])";
  EXPECT_EQ(lint(R"("address":"","port":443,)" + certs +
                     R"(,"client-auth":"required","client-verify":"cert","ca":["a"],
                        "ca_pem":[{"cert":"a","cert_pem":""}],"custom":"minVersion:tls1.2",
                        "handshake-timeout":5)",
                 R"("address":"b","port":1,"timeout":5,"tls":true,"server-name":"s",)" + certs +
                     R"(,"server-verify":"cert","ca":["a"],"ca_pem":[],"custom":"")",
                 R"("user":"u","group":"g",)"),
            "");
  // Letter case and blanks do not make a policy value unknown; empty TLS settings on plain
  // sides are no settings.
  EXPECT_EQ(lint(R"("CLIENT-AUTH":"","client-verify":"","ca":[],"certs":null)",
                 R"("server-verify":"","certs":[],"ca":null,"custom":"","tls":false)"),
            "");
  EXPECT_EQ(lint(certs + R"(,"client-auth":" No ","client-verify":"\tCERT")",
                 R"("tls":true,"server-verify":"Skip ")"),
            "");
}

// Each case holds the whole expected output, so an extra or repeated warning fails it too. One
// value can draw two warnings: server-verify " none" is unknown and also sits on a plain side.
TEST(LintConfig, EachFindingOnce) {
  const std::string tls = R"("certs":[{"cert":"c","key":"k"}],)";
  const struct {
    std::string listen;
    std::string connect;
    std::string want;
  } cases[] = {
      {R"("listne":5,"port":0)", "",
       "WARNING: Unknown configuration key \"tunnels[0].listen.listne\" in k.json.\n"
       "WARNING: Tunnel 0 listens on port 0: the system picks a port.\n"},
      {tls + R"("client-auth":"requierd","client-verify":"yes")", R"("server-verify":" none")",
       "WARNING: Unknown client-auth value \"requierd\" in tunnel 0.\n"
       "WARNING: Unknown client-verify value \"yes\" in tunnel 0.\n"
       "WARNING: Unknown server-verify value \" none\" in tunnel 0.\n"
       "WARNING: Tunnel 0 speaks plain TCP on its connect side: its TLS settings are ignored.\n"},
      {R"("client-auth":"required")", "",
       "WARNING: Tunnel 0 speaks plain TCP on its listen side: its TLS settings are ignored.\n"},
      {R"("client-verify":"cert")", "",
       "WARNING: Tunnel 0 speaks plain TCP on its listen side: its TLS settings are ignored.\n"},
      {R"("ca":["a"])", "",
       "WARNING: Tunnel 0 speaks plain TCP on its listen side: its TLS settings are ignored.\n"},
      {R"("custom":"x","certs":[])", "",
       "WARNING: Tunnel 0 speaks plain TCP on its listen side: its TLS settings are ignored.\n"
       "WARNING: Custom TLS setting \"x\" of tunnel 0 has no colon: it is ignored.\n"},
      {"", R"("certs":[{}])",
       "WARNING: Tunnel 0 speaks plain TCP on its connect side: its TLS settings are ignored.\n"},
      {"", R"("ca":["a"])",
       "WARNING: Tunnel 0 speaks plain TCP on its connect side: its TLS settings are ignored.\n"},
      {"", R"("server-name":"s")",
       "WARNING: Tunnel 0 speaks plain TCP on its connect side: its TLS settings are ignored.\n"},
      {"", R"("server-verify":"skip")",
       "WARNING: Tunnel 0 speaks plain TCP on its connect side: its TLS settings are ignored.\n"},
      {"", R"("custom":";")",
       "WARNING: Tunnel 0 speaks plain TCP on its connect side: its TLS settings are ignored.\n"},
  };
  // A custom value of ";" holds no entry and so draws no colon warning, yet it counts as a TLS
  // setting on a plain side. A certs list with one empty object counts too, while an empty list
  // does not.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.listen + " | " + tc.connect);
    EXPECT_EQ(lint(tc.listen, tc.connect), tc.want);
  }
}

TEST(LintConfig, UnknownKeysFirstThenTunnelByTunnel) {
  LoadedConfig loaded;
  loaded.path = "/etc/kavrik/config.json";
  ASSERT_FALSE(decodeJson(R"({"tunnels":[{"listen":{"port":0}},{"listen":{"port":0},"x":1}],
                              "Usr":"u"})",
                          loaded.config, View::Full, &loaded.unknownKeys));
  console::Recorder out;
  lintConfig(loaded, out);
  EXPECT_EQ(out.text(),
            "WARNING: Unknown configuration key \"tunnels[1].x\" in /etc/kavrik/config.json.\n"
            "WARNING: Unknown configuration key \"Usr\" in /etc/kavrik/config.json.\n"
            "WARNING: Tunnel 0 listens on port 0: the system picks a port.\n"
            "WARNING: Tunnel 1 listens on port 0: the system picks a port.\n");

  console::Recorder none;
  lintConfig(LoadedConfig{}, none);
  EXPECT_EQ(none.text(), "WARNING: No tunnels are configured.\n");
}

// The warnings and the count of one configuration text, read as the file "k.json".
struct Review {
  std::string text;  // the warnings and, last, the abort
  // What lintConfig returned. It can be lower than the number of warnings in text: port 0 and
  // having no tunnels are reported but not counted.
  int counted = 0;
};

// Lints one configuration twice, directly and through reviewConfig, and requires the second text
// to be the first plus at most an abort line. Tests that call it thus also check that reviewConfig
// adds and drops no warning.
Review review(const std::string& json) {
  LoadedConfig loaded;
  loaded.path = "k.json";
  EXPECT_FALSE(decodeJson(json, loaded.config, View::Full, &loaded.unknownKeys)) << json;
  console::Recorder lint;
  Review r;
  r.counted = lintConfig(loaded, lint);
  console::Recorder out;
  // reviewConfig hands the abort back instead of printing it, so it is reported here to follow the
  // warnings in the same text.
  if (console::Fatal end = reviewConfig(loaded, out)) {
    out.report(*end);
  }
  r.text = out.text();
  EXPECT_EQ(lint.text() + (loaded.config.Strict && r.counted > 0
                               ? "ABORTED: Strict configuration: " + std::to_string(r.counted) +
                                     " warnings.\n"
                               : ""),
            r.text)
      << json;
  return r;
}

// The custom text is split at semicolons, white space around an entry is cut, and each remaining
// entry without a colon gets its own warning: "a;b:1;c" gives one for a and one for c. The %d case
// shows that entry text is not taken as a format.
TEST(LintConfig, CustomEntriesWithoutAColon) {
  const struct {
    std::string custom;
    std::string want;  // the entries warned about, one per line
  } cases[] = {
      {"minVersion tls1.3", "minVersion tls1.3\n"},
      {" minVersion tls1.3 ; maxVersion:tls1.3", "minVersion tls1.3\n"},
      {"a;b:1;c", "a\nc\n"},
      // Entries that hold nothing, or only white space, are no entries.
      {";;", ""},
      {"minVersion:tls1.2;", ""},
      {"minVersion:tls1.2; \t ;maxVersion:tls1.3", ""},
      {"\xC2\xA0;", ""},  // a no-break space alone
      {"", ""},
      // A colon anywhere in the entry makes it a key and a value, however odd.
      {":", ""},
      {"nextProtos h2:h3", ""},
      {"\"q\" %d", "\"q\" %d\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.custom);
    for (const bool listenSide : {true, false}) {
      const std::string custom = R"("custom":)" + util::quoteJson(tc.custom);
      // Both sides speak TLS in each run, through certs here and "tls":true below, so no warning
      // about ignored settings mixes with the ones counted.
      const std::string tlsListen = R"("port":1,"certs":[{"cert":"c","key":"k"}])";
      const Review r =
          review(R"({"tunnels":[{"listen":{)" + tlsListen + (listenSide ? "," + custom : "") +
                 R"(},"connect":{"tls":true)" + (listenSide ? "" : "," + custom) + "}}]}");
      std::string want;
      int n = 0;
      // Walks want line by line, which needs a newline after the last entry too. For "a\nc\n" it
      // takes a (at 0, end 1), then c (at 2, end 3), and stops at 4 with n at 2.
      for (size_t at = 0, end = 0; at < tc.want.size(); at = end + 1, ++n) {
        end = tc.want.find('\n', at);
        want += "WARNING: Custom TLS setting " + util::quote(tc.want.substr(at, end - at)) +
                " of tunnel 0 has no colon: it is ignored.\n";
      }
      EXPECT_EQ(r.text, want);
      EXPECT_EQ(r.counted, n);
    }
  }
}

// Tunnel 1's plain listen side gets both kinds of warning, its TLS connect side only the colon
// ones. The port warning closes the tunnel's group although the port belongs to the listen side.
TEST(LintConfig, ListenSideEntriesFirstThenConnectThenThePort) {
  EXPECT_EQ(review(R"({"tunnels":[{"listen":{"port":1}},{"listen":{"custom":"l"},
                        "connect":{"custom":"c;d","tls":true}}]})")
                .text,
            "WARNING: Tunnel 1 speaks plain TCP on its listen side: its TLS settings are ignored.\n"
            "WARNING: Custom TLS setting \"l\" of tunnel 1 has no colon: it is ignored.\n"
            "WARNING: Custom TLS setting \"c\" of tunnel 1 has no colon: it is ignored.\n"
            "WARNING: Custom TLS setting \"d\" of tunnel 1 has no colon: it is ignored.\n"
            "WARNING: Tunnel 1 listens on port 0: the system picks a port.\n");
}

TEST(LintConfig, NoTunnelsAfterTheUnknownKeys) {
  for (const char* tunnels : {"", R"(,"tunnels":[])", R"(,"tunnels":null)"}) {
    SCOPED_TRACE(tunnels);
    const Review r = review(std::string(R"({"tunnel":[{"listen":{"port":1}}])") + tunnels + "}");
    EXPECT_EQ(r.text,
              "WARNING: Unknown configuration key \"tunnel\" in k.json.\n"
              "WARNING: No tunnels are configured.\n");
    // Two warnings but a count of 1: having no tunnels is not counted, so it alone can't end a
    // strict read.
    EXPECT_EQ(r.counted, 1);
  }
}

// Each text runs with strict on, on under an upper-case key, off and absent. The count must be the
// same in all four runs; only the abort depends on strict.
TEST(ReviewConfig, StrictEndsTheReadOnEveryCountedWarning) {
  const std::string tls = R"("port":1,"certs":[{"cert":"c","key":"k"}])";
  const struct {
    std::string json;  // the members of the top level, "strict" aside
    int counted;
  } cases[] = {
      {R"("tunnels":[{"listen":{)" + tls + "}}]", 0},
      // Not counted: a port the system picks, and no tunnel at all.
      {R"("tunnels":[{"listen":{"port":0}},{"listen":{}}])", 0},
      {R"("tunnels":[])", 0},
      {"", 0},
      // Each of these is.
      {R"("tunnels":[{"listen":{)" + tls + R"(,"listne":1}}])", 1},
      {R"("Users":1,"tunnels":[{"listen":{)" + tls + "}}]", 1},
      {R"("tunnel":[])", 1},
      {R"("tunnels":[{"listen":{)" + tls + R"(,"client-auth":"requierd"}}])", 1},
      {R"("tunnels":[{"listen":{)" + tls + R"(,"client-verify":"pin"}}])", 1},
      {R"("tunnels":[{"listen":{)" + tls + R"(},"connect":{"tls":true,"server-verify":"x"}}])", 1},
      {R"("tunnels":[{"listen":{"port":1,"ca":["a"]}}])", 1},
      {R"("tunnels":[{"listen":{)" + tls + R"(},"connect":{"server-name":"s"}}])", 1},
      {R"("tunnels":[{"listen":{)" + tls + R"(,"custom":"minVersion tls1.3"}}])", 1},
      // All of them, in one file and across tunnels, with the ports of 0 not counted.
      {R"("x":1,"tunnels":[{"listen":{"port":0,"client-auth":"requierd","custom":"a;b"},
          "connect":{"custom":"c","ca":[]}},{"listen":{"port":0,"y":2}}])",
       8},
  };
  // The last case reaches 8 with the unknown keys x and y, the unknown client-auth value, tunnel
  // 0's ignored TLS settings once per side, and the entries a, b and c: 2 + 1 + 2 + 3. The empty
  // ca list adds nothing.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    const std::string sep = tc.json.empty() ? "" : ",";
    for (const char* strict : {R"("strict":true)", R"("STRICT":true)", R"("strict":false)", ""}) {
      const Review r = review("{" + tc.json + (*strict != '\0' ? sep + strict : "") + "}");
      EXPECT_EQ(r.counted, tc.counted) << strict;
      const bool aborts = r.text.find("ABORTED: ") != std::string::npos;
      EXPECT_EQ(aborts, tc.counted > 0 && std::string(strict).find("true") != std::string::npos)
          << strict << "\n"
          << r.text;
    }
  }
}

TEST(ReviewConfig, TheAbortIsAStatusLineOfItsOwnWithExitCode2) {
  LoadedConfig loaded;
  loaded.path = "k.json";
  ASSERT_FALSE(
      decodeJson(R"({"strict":true,"a":1,"b":2})", loaded.config, View::Full, &loaded.unknownKeys));
  console::Recorder out;
  // Only the warnings go to out. The abort stays with the caller, which is why the text checked at
  // the end lacks it.
  const console::Fatal end = reviewConfig(loaded, out);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->abort);
  EXPECT_EQ(end->code, 2);
  // The count is 2 although three warnings were printed, as the one about no tunnels is left out.
  EXPECT_EQ(end->text(console::Colour::Off), "ABORTED: Strict configuration: 2 warnings.\n");
  EXPECT_EQ(end->text(console::Colour::On),
            "\x1b[38;5;124;1mABORTED: \x1b[0;38;5;9mStrict configuration: \x1b[38;5;36m2"
            "\x1b[38;5;9m warnings.\x1b[0m\n");
  // The warnings came first, as they arose.
  EXPECT_EQ(out.text(),
            "WARNING: Unknown configuration key \"a\" in k.json.\n"
            "WARNING: Unknown configuration key \"b\" in k.json.\n"
            "WARNING: No tunnels are configured.\n");
}

}  // namespace
}  // namespace kavrik::config

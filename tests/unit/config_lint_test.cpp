#include <gtest/gtest.h>

#include <string>

#include "config/json_codec.h"
#include "config/lint.h"

namespace kavrik::config {
namespace {

// The warnings for one tunnel's listen and connect members (a port is added to the listen
// side unless it has one), with the file named "k.json".
std::string lint(const std::string& listen, const std::string& connect,
                 const std::string& top = "") {
  std::string members = listen;
  if (listen.find("\"port\"") == std::string::npos) {
    members = listen.empty() ? "\"port\":1" : "\"port\":1," + listen;
  }
  const std::string json =
      "{" + top + "\"tunnels\":[{\"listen\":{" + members + "},\"connect\":{" + connect + "}}]}";
  LoadedConfig loaded;
  loaded.path = "k.json";
  EXPECT_FALSE(decodeJson(json, loaded.config, View::Full, &loaded.unknownKeys)) << json;
  console::Recorder out;
  lintConfig(loaded, out);
  return out.text();
}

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
       "WARNING: Tunnel 0 speaks plain TCP on its listen side: its TLS settings are ignored.\n"},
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
  EXPECT_EQ(none.text(), "");
}

}  // namespace
}  // namespace kavrik::config

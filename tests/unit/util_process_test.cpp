#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "scratch_dir.h"
#include "util/paths.h"
#include "util/process.h"

namespace kavrik::util {
namespace {

using kavrik::testing::EnvGuard;
using kavrik::testing::ScratchDir;

TEST(CleanPath, Lexical) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"/", "/"},
      {"//", "/"},
      {"a//b", "a/b"},
      {"a/./b/", "a/b"},
      {"/a/b/../c/.", "/a/c"},
      {"/../a", "/a"},
      {"a/../..", ".."},
      {"../../x", "../../x"},
      {"a/b/../../..", ".."},
      {"/a/../../b", "/b"},
      {"x/..", "."},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(cleanPath(tc.in), tc.out) << tc.in;
  }
  EXPECT_EQ(joinPath("/home/u/", "kavrik.json"), "/home/u/kavrik.json");
  EXPECT_EQ(joinPath("", "kavrik.json"), "kavrik.json");
  EXPECT_EQ(joinPath("/etc/kavrik", ""), "/etc/kavrik");
  EXPECT_EQ(dirName("/kavrik"), "/");
  EXPECT_EQ(dirName("kavrik"), ".");
  EXPECT_EQ(dirName("/a//b/../c/prog"), "/a/c");
}

class Look : public ::testing::Test {
 protected:
  ScratchDir d;
  std::string exe(const std::string& rel) const { return d.script(rel, "exit 0"); }
};

TEST_F(Look, NameWithSlashIsCheckedAsItStands) {
  exe("bin/tool");
  d.write("bin/data", "x", 0644);
  d.mkdir("bin/dir");
  // Returned unchanged, not cleaned.
  const std::string messy = d.at("bin//./tool");
  Result<std::string> r = lookPath(messy);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, messy);

  const struct {
    std::string name;
    std::string text;
    bool notExist;
  } bad[] = {
      {d.at("bin/missing"), "exec: \"" + d.at("bin/missing") + "\": stat " + d.at("bin/missing"),
       true},
      {d.at("bin/dir"), "exec: \"" + d.at("bin/dir") + "\": ", false},
      {d.at("bin/data"), "exec: \"" + d.at("bin/data") + "\": ", false},
  };
  for (const auto& tc : bad) {
    Result<std::string> e = lookPath(tc.name);
    ASSERT_FALSE(e) << tc.name;
    EXPECT_EQ(e.error().text.rfind(tc.text, 0), 0u) << e.error().text;
    EXPECT_EQ(e.error().notExist, tc.notExist);
    EXPECT_FALSE(isNotFound(e.error())) << e.error().text;
  }
}

TEST_F(Look, BareNameAlongPath) {
  exe("second/tool");
  d.write("first/tool", "x", 0644);  // not executable: passed over
  d.mkdir("zero/tool");              // a directory: passed over
  {
    EnvGuard p("PATH", d.at("zero") + ":/nonexistent:" + d.at("first") + "::" + d.at("second"));
    // The empty entry (the current directory) comes before second, but holds no tool.
    Result<std::string> r = lookPath("tool");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, d.at("second/tool"));
  }
  {
    EnvGuard p("PATH", d.at("second") + "/../second/");
    EXPECT_EQ(*lookPath("tool"), d.at("second/tool"));
  }
  for (const char* path : {"", ":", "/nonexistent"}) {
    EnvGuard p("PATH", path);
    Result<std::string> r = lookPath("tool");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "exec: \"tool\": executable file not found in $PATH");
    EXPECT_TRUE(isNotFound(r.error()));
  }
  EnvGuard unset("PATH", std::nullopt);
  EXPECT_TRUE(isNotFound(lookPath("tool").error()));
}

TEST_F(Look, HitThroughRelativeEntryIsRefused) {
  exe("cwd/tool");
  exe("cwd/sub/tool");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(d.at("cwd").c_str()), 0);
  std::string texts[3];
  int i = 0;
  for (const char* path : {":/nonexistent", ".", "sub"}) {
    EnvGuard p("PATH", path);
    Result<std::string> r = lookPath("tool");
    texts[i++] = r ? "found " + *r : r.error().text;
  }
  ASSERT_EQ(::chdir(cwd), 0);
  for (const std::string& t : texts) {
    EXPECT_EQ(t, "exec: \"tool\": cannot run executable found relative to current directory");
  }
}

TEST_F(Look, RunCommand) {
  EnvGuard p("PATH", d.at("bin"));
  d.script("bin/echoargs", R"(printf '[%s]' "$0" "$@"; echo oops >&2)");
  d.script("bin/readin", R"(if read line; then echo "got $line"; else echo eof; fi)");
  d.script("bin/fail", "echo partial; exit 3");
  d.script("bin/killed", "kill -9 $$");
  d.write("bin/garbage",
          "\x7f"
          "ELF not really",
          0755);

  Result<std::string> r = runCommand("echoargs", {"a b", "", "--c"});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, "[" + d.at("bin/echoargs") + "][a b][][--c]");

  EXPECT_EQ(*runCommand("readin", {}), "eof\n");
  EXPECT_EQ(runCommand("fail", {}).error().text, "exit status 3");
  Result<std::string> k = runCommand("killed", {});
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().text.rfind("signal: ", 0), 0u) << k.error().text;

  Result<std::string> g = runCommand("garbage", {});
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().text.rfind("fork/exec " + d.at("bin/garbage") + ": ", 0), 0u)
      << g.error().text;
  EXPECT_FALSE(isNotFound(g.error()));
  EXPECT_FALSE(g.error().notExist);

  Result<std::string> n = runCommand("nosuch", {});
  ASSERT_FALSE(n);
  EXPECT_TRUE(isNotFound(n.error()));

  // Large output is read to its end before the child is waited for.
  d.script("bin/big", "head -c 1000000 /dev/zero");
  EnvGuard p2("PATH", d.at("bin") + ":/usr/bin:/bin");
  EXPECT_EQ(runCommand("big", {})->size(), 1000000u);
}

}  // namespace
}  // namespace kavrik::util

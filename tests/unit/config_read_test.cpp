/*
 * Checks how a configuration is found and read: Config::ReadConfigFile reads and decodes one file,
 * locateConfig picks the file, and readConfig adds the lint review. The files live in a ScratchDir
 * made for each test. The Search fixture replaces the directory lookups with hooks, so
 * locateConfig looks only under a scratch root. The tests of HomeDir and ExecDir work on the real
 * environment, working directory and argv0 instead, which are shared by the whole process and have
 * to be put back.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/read_config.h"
#include "scratch_dir.h"
#include "util/argv0.h"

namespace kavrik::config {
namespace {

using kavrik::testing::EnvGuard;
using kavrik::testing::ScratchDir;

// An absent file or directory counts as notExist; a directory, a plain file used as a directory
// and a decoding failure do not. The Search tests show why this matters: an absent candidate is
// passed over, other failures end the search.
TEST(ReadConfigFile, FailuresAndTheirKind) {
  ScratchDir d;
  d.write("plain", "x");
  d.mkdir("dir");
  d.write("bad.json", R"({"tunnels":[{"listen":{"port":"443"}}]})");
  const struct {
    std::string path;
    bool notExist;
    std::string text;  // a piece the error must hold
  } cases[] = {
      {d.at("missing.json"), true, "missing.json"},
      {d.at("nodir/x.json"), true, "nodir/x.json"},
      {d.at("dir"), false, d.at("dir") + " isn't a file"},
      {d.at("plain/x.json"), false, "plain/x.json"},  // a path element that is not a directory
      {d.at("bad.json"), false, "tunnels[0].listen.port"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    Config cfg;
    Status err = cfg.ReadConfigFile(tc.path);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->notExist, tc.notExist) << err->text;
    EXPECT_NE(err->text.find(tc.text), std::string::npos) << err->text;
  }
  EXPECT_EQ(Config().ReadConfigFile(d.at("dir"))->text, d.at("dir") + " isn't a file");
}

TEST(ReadConfigFile, SyntaxErrorsNameTheLineAndColumnOfTheirFile) {
  // Errors that the preprocessor's line check lets through reach the parser, which sees the
  // joined text as one line; the place it names is that of the file the byte came from.
  ScratchDir d;
  const std::string web = d.write("parts/web.json",
                                  "# web\n        {\n            \"listen\": {\"port\": 8446, "
                                  "\"ca\": [\"ca.crt\",]}\n        }\n");
  const struct {
    const char* name;
    std::string text;
    std::string place;  // "line L, column C of file F"
    std::string description;
  } cases[] = {
      {"trailing comma on one line",
       "{\n    \"tunnels\": [\n        {\"listen\": {\"address\": \"127.0.0.1\", \"port\": "
       "8443,}}\n"
       "    ]\n}\n",
       "line 3, column 58 of file " + d.at("c.json"),
       "syntax error while parsing object key - unexpected '}'; expected string literal"},
      {"missing final brace: just after the last byte",
       "# no end\n{\n    \"user\": \"kavrik\",\n    \"tunnels\": []\n\n# more\n",
       "line 4, column 18 of file " + d.at("c.json"),
       "syntax error while parsing object - unexpected end of input; expected '}'"},
      {"unquoted key", "{\n    \"user\": \"kavrik\",\n    group: \"kavrik\"\n}\n",
       "line 3, column 5 of file " + d.at("c.json"),
       "syntax error while parsing object key - invalid literal; last read: '\"kavrik\",    g'; "
       "expected string literal"},
      {"single quotes", "{\n    \"user\": 'kavrik',\n    \"group\": \"kavrik\"\n}\n",
       "line 2, column 13 of file " + d.at("c.json"),
       "syntax error while parsing value - invalid literal; last read: '\"user\": ''"},
      {"in an included file", "{\n    \"tunnels\": [\n%parts/web.json\n    ]\n}\n",
       "line 3, column 54 of file " + web,
       "syntax error while parsing value - unexpected ']'; expected '[', '{', or a literal"},
      {"in a continued line, past its continuation column",
       "{\n    \"tunnels\": [{\"listen\": {\n        \"custom\": \"minVersion: tls1.2; \\\n"
       "                   maxVersion:\ttls1.3\"\n    }}]\n}\n",
       "line 4, column 31 of file " + d.at("c.json"),
       "syntax error while parsing value - invalid string: control character U+0009 (HT) must "
       "be escaped to \\u0009 or \\t; last read: '\"minVersion: tls1.2;maxVersion:<U+0009>'"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    d.write("c.json", tc.text);
    Config cfg;
    Status err = cfg.ReadConfigFile(d.at("c.json"));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, "json: parse error at " + tc.place + ": " + tc.description);
    EXPECT_FALSE(err->notExist);
  }
}

TEST(ReadConfigFile, ReadsThroughSymbolicLinks) {
  ScratchDir d;
  const std::string real = d.write("real.json", "{\n  \"user\": \"u\"\n}\n");
  ASSERT_EQ(::symlink(real.c_str(), d.at("link.json").c_str()), 0);
  ASSERT_EQ(::symlink(d.path().c_str(), d.at("dirlink").c_str()), 0);
  Config cfg;
  ASSERT_FALSE(cfg.ReadConfigFile(d.at("link.json")));
  EXPECT_EQ(cfg.User, "u");
  // A link to a directory is refused like a directory, and the error names the link, not its
  // target.
  Status err = Config().ReadConfigFile(d.at("dirlink"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, d.at("dirlink") + " isn't a file");
}

TEST(ReadConfigFile, UnreadableFileIsNotMissing) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root reads any file";
  }
  ScratchDir d;
  const std::string p = d.write("locked.json", "{}", 0000);
  Status err = Config().ReadConfigFile(p);
  ASSERT_TRUE(err);
  EXPECT_FALSE(err->notExist);
}

// The search with its places under root, a fresh scratch directory per fixture.
class Search : public ::testing::Test {
 protected:
  // Built from root at each call, so a test that changes root moves both the places of later
  // searches and the files it puts.
  std::string at(const std::string& rel) const { return root + "/" + rel; }

  // The status lines of one search, warnings first and the abort that ends it last, as
  // "abort|warn code format [arg] {error}" lines for exact comparison.
  std::vector<std::string> search(const std::string& configValue = "") {
    // The hooks stand in for the real lookups and fail on demand. They capture this, so a flag set
    // between two searches takes effect in the next one.
    SearchPlaces places;
    places.homeDir = [this]() -> Result<std::string> {
      ++homeCalls;
      if (homeFails) {
        return Error("no home");
      }
      return at("home");
    };
    places.execDir = [this]() -> Result<std::string> {
      if (execFails) {
        return Error("no exec");
      }
      return at("bin");
    };
    // Relative paths land under cwd in root: "sub/my.json" becomes cwd/sub/my.json there. Absolute
    // ones pass unchanged.
    places.absPath = [this](const std::string& p) -> Result<std::string> {
      if (absFails) {
        return Error("getwd: gone");
      }
      return p.front() == '/' ? p : at("cwd/" + p);
    };
    places.fixedPath = at("etc/config.json");
    // Cleared so that a failed search can't leave the result of the one before it.
    cfg = Config{};
    path.clear();
    console::Recorder out;
    auto found = locateConfig(configValue, places, out);
    std::vector<console::StatusLine> all = out.lines();
    if (found) {
      cfg = found->config;
      path = found->path;
    } else {
      all.push_back(found.error());
    }
    last = all.empty() ? console::StatusLine{} : all.back();
    return lines(all);
  }

  std::string put(const std::string& rel, const std::string& text) const {
    return kavrik::testing::writeFile(at(rel), text);
  }

  // Keeps the format unfilled and puts the arguments beside it, so a wrong format and a wrong
  // argument show up apart. A failed read of /x starts with "abort 3 Failed to read configuration
  // file: %s. [/x]", and the cause follows in braces.
  static std::vector<std::string> lines(const std::vector<console::StatusLine>& all) {
    std::vector<std::string> out;
    for (const console::StatusLine& r : all) {
      std::string s = (r.abort ? "abort " : "warn ") + std::to_string(r.code) + " " + r.format;
      for (const console::Arg& a : r.args) {
        s += " [" + console::formatText("%s", {a}) + "]";
      }
      if (r.cause) {
        s += " {" + r.cause->text + "}";
      }
      out.push_back(s);
    }
    return out;
  }

  ScratchDir d;
  // Members are initialised in the order declared, so d has to stand before root.
  std::string root = d.path();
  Config cfg;
  std::string path;
  console::StatusLine last;  // the last line of the last search
  bool homeFails = false;
  bool execFails = false;
  bool absFails = false;
  int homeCalls = 0;
};

TEST_F(Search, FirstPlaceHoldingAFileWins) {
  const struct {
    bool home, exec, fixed;
    const char* want;  // the place used
  } cases[] = {
      {true, true, true, "home/kavrik.json"},
      {false, true, true, "bin/kavrik.json"},
      {false, false, true, "etc/config.json"},
      {true, false, true, "home/kavrik.json"},
  };
  int n = 0;
  for (const auto& tc : cases) {
    // A new root for each case, since files of the case before would otherwise still be found.
    root = d.mkdir("case" + std::to_string(n++));
    SCOPED_TRACE(tc.want);
    // Each file holds its own relative path as user, so cfg.User tells which one was read.
    for (const auto& [present, rel] :
         {std::pair{tc.home, "home/kavrik.json"}, std::pair{tc.exec, "bin/kavrik.json"},
          std::pair{tc.fixed, "etc/config.json"}}) {
      if (present) {
        put(rel, std::string("{\"user\": \"") + rel + "\"}");
      }
    }
    EXPECT_EQ(search(), std::vector<std::string>{});
    EXPECT_EQ(cfg.User, tc.want);
    EXPECT_EQ(path, at(tc.want));
  }
}

TEST_F(Search, MissingCandidatesArePassedOverOthersEndTheRun) {
  // Nothing anywhere: the two warnings come first, then the abort.
  homeFails = execFails = true;
  // A lookup that fails gives a warning and the search goes on. A lookup that works but leads to
  // no file gives none, as the next search shows.
  EXPECT_EQ(search(), (std::vector<std::string>{
                          "warn -1 Failed to fetch home path. {no home}",
                          "warn -1 Failed to fetch executable path. {no exec}",
                          "abort 2 Cannot find configuration file.",
                      }));
  homeFails = execFails = false;
  EXPECT_EQ(search(), std::vector<std::string>{"abort 2 Cannot find configuration file."});

  // A warned-about place does not stop a later one from being used.
  homeFails = true;
  put("bin/kavrik.json", "{\"user\": \"exec\"}");
  EXPECT_EQ(search(), std::vector<std::string>{"warn -1 Failed to fetch home path. {no home}"});
  EXPECT_EQ(cfg.User, "exec");
  EXPECT_EQ(path, at("bin/kavrik.json"));

  // A home candidate that is a directory ends the search, though a later place holds a file.
  homeFails = false;
  // Makes kavrik.json itself a directory. The bin/kavrik.json put above is still in place and
  // would be used if the search went on.
  std::filesystem::create_directories(at("home/kavrik.json"));
  EXPECT_EQ(search(), std::vector<std::string>{"abort 3 Failed to read configuration file: %s. [" +
                                               at("home/kavrik.json") + "] {" +
                                               at("home/kavrik.json") + " isn't a file}"});
}

TEST_F(Search, UndecodableCandidateEndsTheRun) {
  // The bin file has a number where user needs a string. The valid file in etc must not hide that.
  put("bin/kavrik.json", "{\"user\": 1}");
  put("etc/config.json", "{}");
  ASSERT_EQ(search().size(), 1u);
  EXPECT_TRUE(last.abort);
  EXPECT_EQ(last.code, 3);
  EXPECT_EQ(console::formatText("%s", last.args), at("bin/kavrik.json"));
  EXPECT_FALSE(last.cause->notExist);
}

TEST_F(Search, ConfigValueIsReadWithoutSearch) {
  put("home/kavrik.json", "{\"user\": \"home\"}");
  put("cwd/sub/my.json", "{\"user\": \"mine\"}");

  // Relative: read at its absolute form, but the configuration path stays as typed.
  EXPECT_EQ(search("sub/my.json"), std::vector<std::string>{});
  EXPECT_EQ(cfg.User, "mine");
  EXPECT_EQ(path, "sub/my.json");

  EXPECT_EQ(search("sub/none.json").size(), 1u);
  EXPECT_EQ(last.code, 3);
  EXPECT_EQ(last.format, "Failed to read configuration file: %s.");
  EXPECT_EQ(console::formatText("%s", last.args), at("cwd/sub/none.json"));
  // Still 0 after a good and a bad value: neither starts the search or falls back to it.
  EXPECT_EQ(homeCalls, 0);

  EXPECT_EQ(search(at("cwd")).size(), 1u);
  EXPECT_EQ(last.code, 3);
  EXPECT_EQ(last.cause->text, at("cwd") + " isn't a file");

  absFails = true;
  // With no absolute form to show, the error carries the value as typed, under code 1 in place of
  // 3.
  EXPECT_EQ(search("x.json"),
            std::vector<std::string>{
                "abort 1 Cannot get the absolute path to configuration file: %s. [x.json] "
                "{getwd: gone}"});
  EXPECT_EQ(homeCalls, 0);
}

// readConfig on a file given as the --config value: the administrator's file is reviewed after
// the read, and a strict one with a warning ends it there; a handover file is not reviewed.
TEST(ReadConfig, AStrictFileWithWarningsEndsTheReadUnlessItIsAHandover) {
  ScratchDir d;
  const std::string strict =
      d.write("strict.json", R"({"strict": true, "tunnels": [{"listne": {"port": 1}}]})"
                             "\n");
  const std::string lax = d.write("lax.json", R"({"tunnels": [{"listne": {"port": 1}}]})"
                                              "\n");
  // The misspelled listen is an unknown key and also leaves the tunnel without a port, so the file
  // draws two warnings. Only the first is counted, hence the 1 in the abort.
  const std::string unknown =
      "WARNING: Unknown configuration key \"tunnels[0].listne\" in " + strict + ".\n";
  const std::string port0 = "WARNING: Tunnel 0 listens on port 0: the system picks a port.\n";

  console::Recorder out;
  auto read = readConfig(strict, out, Lint::Report);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, 2);
  EXPECT_TRUE(read.error().abort);
  EXPECT_EQ(out.text() + read.error().text(console::Colour::Off),
            unknown + port0 + "ABORTED: Strict configuration: 1 warnings.\n");

  console::Recorder handover;
  // The same strict file reads well with Lint::Skip: without the review there is no count and so
  // no abort.
  read = readConfig(strict, handover, Lint::Skip);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->config.Strict);
  EXPECT_EQ(handover.text(), "");

  console::Recorder warned;
  read = readConfig(lax, warned, Lint::Report);
  ASSERT_TRUE(read);
  EXPECT_EQ(warned.text(),
            "WARNING: Unknown configuration key \"tunnels[0].listne\" in " + lax + ".\n" + port0);

  // A read that fails says so before any review.
  console::Recorder failed;
  // x would draw an unknown-key warning if the review ran, but the decoding error on strict ends
  // the read first.
  read = readConfig(d.write("bad.json", R"({"strict": "yes", "x": 1})"), failed, Lint::Report);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, 3);
  EXPECT_EQ(failed.text(), "");
  EXPECT_EQ(read.error().cause->text,
            "json: cannot decode string into field \"strict\" of type boolean (true or false)");
}

// HomeDir with HOME unset and fake "getent" and "sh" programs first in PATH.
class Home : public ::testing::Test {
 protected:
  ScratchDir d;
  EnvGuard home{"HOME", std::nullopt};
  // PATH is bin alone, so the system's own getent and sh can't be found by name, and the script
  // bodies keep to what the shell has built in. d is declared first because its path is needed
  // here.
  EnvGuard pathVar{"PATH", d.at("bin")};

  void SetUp() override { d.mkdir("bin"); }
  void getent(const std::string& body) const { d.script("bin/getent", body); }
  void sh(const std::string& body) const { d.script("bin/sh", body); }
};

TEST_F(Home, HomeVariableWinsUnchanged) {
  getent("echo 'u:x:0:0::/from/getent:/bin/sh'");
  for (const char* value : {"/h", "relative/dir/", " spaced "}) {
    EnvGuard h("HOME", value);
    Result<std::string> r = HomeDir();
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, value);
  }
}

TEST_F(Home, GetentEntryGivesTheSixthField) {
  // The arguments reach the command: "passwd" and the real user id.
  getent(R"(printf ' \t\n%s:x:%s:0:gecos:/home/dir:/bin/sh:extra:more\r\n\n' "$1" "$2")");
  sh("echo /from/sh");
  // White space around the record does no harm, nor do surplus fields: split at colons, the sixth
  // after passwd, x, the id, 0 and gecos is /home/dir.
  Result<std::string> r = HomeDir();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, "/home/dir");

  getent(R"(echo "a:b:c:d:e:/home/$1-$2")");
  // For user id 1000 this expects /home/passwd-1000.
  EXPECT_EQ(*HomeDir(), "/home/passwd-" + std::to_string(::getuid()));

  getent("echo 'a:b:c:d:e:'");
  // An empty sixth field still counts: it is returned as the home directory, and sh is not asked.
  EXPECT_EQ(*HomeDir(), "");
}

TEST_F(Home, ShellIsAskedWhenGetentGivesNothingUsable) {
  // The fake sh checks its own arguments: anything but -c and "cd && pwd" ends in exit 9. The
  // white space around its answer must be trimmed off.
  sh(R"([ "$1 $2" = "-c cd && pwd" ] && printf '\n /from/sh \t\n' || exit 9)");
  // Five fields are one too few, and the other bodies print white space or nothing. All exit with
  // 0, which is what lets HomeDir go on to sh.
  for (const char* body : {"echo 'a:b:c:d:e'", "echo", "printf ' \\n\\t'", "true"}) {
    SCOPED_TRACE(body);
    getent(body);
    Result<std::string> r = HomeDir();
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, "/from/sh");
  }
  // No getent at all.
  ::unlink(d.at("bin/getent").c_str());
  EXPECT_EQ(*HomeDir(), "/from/sh");
}

TEST_F(Home, Failures) {
  // A getent that runs and fails ends the lookup even with a good sh at hand. The fallback is for
  // a missing getent or one whose output has no sixth field.
  getent("exit 2");
  sh("echo /from/sh");
  Result<std::string> r = HomeDir();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "exit status 2");

  getent("echo 'a:b'");
  sh("exit 1");
  EXPECT_EQ(HomeDir().error().text, "exit status 1");

  sh("printf ' \\n'");
  EXPECT_EQ(HomeDir().error().text, "Blank output when reading home directory.");

  ::unlink(d.at("bin/sh").c_str());
  EXPECT_EQ(HomeDir().error().text, "exec: \"sh\": executable file not found in $PATH");

  // A getent that cannot be started is an error of its own, not a missing command.
  d.write("bin/getent", "not a program", 0755);
  // The bad getent is executable and so is found in PATH, but it is neither a script nor a binary.
  // sh works again here to show that HomeDir doesn't turn to it.
  sh("echo /from/sh");
  r = HomeDir();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("fork/exec " + d.at("bin/getent")), std::string::npos)
      << r.error().text;
}

TEST(ExecDir, DirectoryOfTheProgram) {
  ScratchDir d;
  const std::string prog = d.script("a/b/prog", "exit 0");
  // argv0 is global to the process, so the old value is kept and put back at the end for later
  // tests.
  const std::string saved = util::argv0();
  {
    util::setArgv0(d.at("a//b/./prog"));
    Result<std::string> r = ExecDir();
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, d.at("a/b"));
  }
  {
    // A bare name is looked up in PATH, and a directory that doesn't exist is skipped.
    EnvGuard p("PATH", "/nonexistent:" + d.at("a/b"));
    util::setArgv0("prog");
    EXPECT_EQ(*ExecDir(), d.at("a/b"));
    util::setArgv0("nosuch");
    EXPECT_FALSE(ExecDir());
  }
  {
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(d.at("a").c_str()), 0);
    util::setArgv0("./b/prog");
    // Both results are taken while the process stands in a, but checked only after the return to
    // cwd: a failed ASSERT leaves the function and would keep the changed working directory for
    // later tests.
    Result<std::string> r = ExecDir();
    util::setArgv0("b/../b/prog");
    Result<std::string> r2 = ExecDir();
    ASSERT_EQ(::chdir(cwd), 0);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, d.at("a/b"));
    EXPECT_EQ(*r2, d.at("a/b"));
  }
  util::setArgv0(d.at("a/b"));
  // A directory is not accepted as the program, though the path exists.
  EXPECT_FALSE(ExecDir());
  util::setArgv0(saved);
}

}  // namespace
}  // namespace kavrik::config

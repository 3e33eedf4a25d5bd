/*
 * Runs the launch code against the real system: temporary files, child processes, pipes, user ids
 * and capabilities. The tests follow a start from configuration text and a private handover file,
 * through identity lookup and process creation, to the readiness records the daemon sends back
 * over a pipe. ScopedEnv and TempTree give tests their own environment and directory and undo both
 * on exit. Several tests choose their expectations by whether they run as root, and some skip when
 * they cannot show anything under the current user.
 */
#include "launch/launch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "config/json_codec.h"
#include "launch/handover.h"
#include "launch/ready.h"
#include "launch/spawn.h"
#include "launch/users.h"

namespace kavrik::launch {
namespace {

namespace fs = std::filesystem;

// Sets or unsets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // The old value is copied into a string before set runs, because setenv may invalidate the
  // pointer that getenv returned.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      old_ = old;
    }
    set(value);
  }
  // An old value is put back, and a variable that did not exist before is unset again rather than
  // left empty.
  ~ScopedEnv() { set(old_); }
  // A copy would restore the variable a second time, at the wrong moment.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name_, v->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // Kept as a pointer, not copied, so the name must outlive the object. The tests pass literals or
  // a constant.
  const char* name_;
  // Empty when the variable was unset at construction, which is different from being set to an
  // empty text.
  std::optional<std::string> old_;
};

// A fresh directory, removed with everything in it.
class TempTree {
 public:
  TempTree() {
    // temp_directory_path consults TMPDIR, so a test creates its tree before it points TMPDIR
    // elsewhere.
    std::string tmpl = (fs::temp_directory_path() / "kavrik-unit-XXXXXX").string();
    // mkdtemp replaces the X characters in place, which is why it needs the string's writable
    // buffer. It creates the directory with mode 0700.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempTree() {
    // The error code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // Two objects with one path would both remove the tree, the first while the other is still in
  // use.
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;
  const std::string& path() const { return path_; }
  // Creates the parent directories as needed, so rel may contain slashes, and returns the full
  // path.
  std::string touch(const std::string& rel) const {
    const std::string p = path_ + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p) << "x";
    return p;
  }

 private:
  std::string path_;
};

// A file that cannot be opened reads as an empty text, so callers compare the contents with
// something definite.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(DeleteTempFiles, RemovesOnlyDirectChildrenOfTheCleanedTempDir) {
  TempTree tmp;
  TempTree outside;
  const std::string d = tmp.path();
  // "link" leads out of the temporary directory: "link/../victim" resolves to a file
  // beside outside's "inner", while its cleaned form is d + "/victim".
  fs::create_directories(outside.path() + "/inner");
  // The link gives the same path two meanings: the kernel follows it before applying "..", while
  // cleaning the text drops "link/.." without looking at the disk.
  fs::create_directory_symlink(outside.path() + "/inner", d + "/link");
  struct Case {
    std::string path;  // given to DeleteTempFiles
    std::string file;  // a file that exists beforehand
    bool removed;      // whether file is gone afterwards
  };
  // "/sub/../e" cleans to a direct child and is removed, while "/sub/d" stays one level too deep.
  // The relative "h" has no file to look for, so only the quiet return is checked for it.
  const std::vector<Case> cases = {
      {d + "/a", d + "/a", true},
      {d + "//b", d + "/b", true},
      {d + "/./c", d + "/c", true},
      {d + "/sub/d", d + "/sub/d", false},
      {d + "/sub/../e", d + "/e", true},
      {d + "/../" + fs::path(outside.path()).filename().string() + "/f", outside.path() + "/f",
       false},
      {outside.path() + "/g", outside.path() + "/g", false},
      {"h", "", false},
  };
  // Trailing slashes on TMPDIR must make no difference to which paths count as inside.
  for (const std::string& tmpdir : {d, d + "/", d + "//"}) {
    ScopedEnv env("TMPDIR", tmpdir);
    for (const auto& c : cases) {
      SCOPED_TRACE("TMPDIR=" + tmpdir + " path=" + c.path);
      // Files are made anew in each round, since the previous one removed some of them.
      if (!c.file.empty()) {
        fs::create_directories(fs::path(c.file).parent_path());
        std::ofstream(c.file) << "x";
      }
      // A path outside the rule is left alone without an error, so the return value alone does not
      // tell whether anything was removed.
      EXPECT_EQ(DeleteTempFiles(c.path), std::nullopt);
      if (!c.file.empty()) {
        EXPECT_EQ(!fs::exists(c.file), c.removed);
      }
    }
    // Through the link the kernel would reach outside's victim; the cleaned path, which
    // is what gets removed, names a file inside the temporary directory instead.
    std::ofstream(outside.path() + "/victim") << "x";
    // No victim exists in d yet, so the attempt fails. The message names the cleaned path, which
    // shows which file was aimed at.
    auto err = DeleteTempFiles(d + "/link/../victim");
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->text, "remove " + d + "/victim: No such file or directory");
    EXPECT_TRUE(fs::exists(outside.path() + "/victim"));
    std::ofstream(d + "/victim") << "x";
    EXPECT_EQ(DeleteTempFiles(d + "/link/../victim"), std::nullopt);
    EXPECT_FALSE(fs::exists(d + "/victim"));
    EXPECT_TRUE(fs::exists(outside.path() + "/victim"));
    EXPECT_TRUE(fs::is_directory(d));
    // The temporary directory is not its own child. Neither its plain name nor a spelling that
    // cleans to it may remove it.
    EXPECT_EQ(DeleteTempFiles(d), std::nullopt);
    EXPECT_EQ(DeleteTempFiles(d + "/sub/.."), std::nullopt);
    EXPECT_TRUE(fs::is_directory(d));
  }
}

TEST(DeleteTempFiles, ThePathMustBeginWithTheTempDirAsWritten) {
  TempTree tmp;
  const std::string& d = tmp.path();
  fs::create_directory(d + "/x");
  struct Case {
    std::string tmpdir, path;
    bool removed;
  };
  // Every path below cleans to d + "/f"; only the spelling differs.
  const std::vector<Case> cases = {
      {d, d + "/f", true},
      {d, "/" + d + "/f", false},
      {d, d + "/x/../f", true},
      {d + "/x/..", d + "/x/../f", true},
      {d + "/x/../", d + "/f", false},
      {d + "/x/..", fs::relative(d + "/f").string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("TMPDIR=" + c.tmpdir + " path=" + c.path);
    ScopedEnv env("TMPDIR", c.tmpdir);
    // Written again for each case, because a case that succeeds has removed it.
    std::ofstream(d + "/f") << "x";
    EXPECT_EQ(DeleteTempFiles(c.path), std::nullopt);
    EXPECT_EQ(!fs::exists(d + "/f"), c.removed);
  }
}

TEST(DeleteTempFiles, ReportsAFailedRemovalInsideTheTempDir) {
  TempTree tmp;
  ScopedEnv env("TMPDIR", tmp.path());
  auto err = DeleteTempFiles(tmp.path() + "/missing");
  ASSERT_TRUE(err.has_value());
  // Unlike a path outside the directory, a missing file inside it is reported, with the system's
  // reason.
  EXPECT_EQ(err->text, "remove " + tmp.path() + "/missing: No such file or directory");
}

TEST(DeleteTempFiles, DefaultsToTmp) {
  // Unset and empty are tried separately, and both must lead to /tmp.
  for (const std::optional<std::string>& v :
       {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    ScopedEnv env("TMPDIR", v);
    EXPECT_EQ(tempDir(), "/tmp");
    char name[] = "/tmp/kavrik-unit-XXXXXX";
    ::close(::mkstemp(name));
    ASSERT_TRUE(fs::exists(name));
    EXPECT_EQ(DeleteTempFiles(name), std::nullopt);
    EXPECT_FALSE(fs::exists(name));
  }
}

// A database with fixed entries, for id texts the system databases never hand out.
UserDb fakeDb(std::map<std::string, UserEntry> users, std::map<std::string, GroupEntry> groups) {
  // Each function captures its own copy of the map, so the database stays usable after the
  // arguments are gone.
  return UserDb{[users](const std::string& n) -> Result<UserEntry> {
                  auto it = users.find(n);
                  if (it == users.end()) {
                    return Error("user: unknown user " + n);
                  }
                  return it->second;
                },
                [groups](const std::string& n) -> Result<GroupEntry> {
                  auto it = groups.find(n);
                  if (it == groups.end()) {
                    return Error("group: unknown group " + n);
                  }
                  return it->second;
                }};
}

TEST(GetUserIds, IdTextsAreUnsignedDecimalOf32Bits) {
  struct Case {
    std::string uid, userGid, groupGid;
    std::string error;  // empty: success with the ids below
    uint32_t wantUid = 0, wantGid = 0;
  };
  // 4294967295 is 2^32 - 1, the largest value accepted, and 4294967296 is one too many. Leading
  // zeros do not mean octal: "007" gives 7. Signs, blanks and hexadecimal are refused by syntax,
  // not by range.
  const std::vector<Case> cases = {
      {"1000", "100", "", "", 1000, 100},
      {"4294967295", "0", "", "", 4294967295u, 0},
      {"007", "8", "", "", 7, 8},
      {"1", "2", "30", "", 1, 30},
      {"4294967296", "0", "", "strconv.ParseUint: parsing \"4294967296\": value out of range"},
      {"99999999999999999999999", "0", "",
       "strconv.ParseUint: parsing \"99999999999999999999999\": value out of range"},
      {"+1", "0", "", "strconv.ParseUint: parsing \"+1\": invalid syntax"},
      {"-1", "0", "", "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {" 1", "0", "", "strconv.ParseUint: parsing \" 1\": invalid syntax"},
      {"1", "", "", "strconv.ParseUint: parsing \"\": invalid syntax"},
      {"1", "0x10", "", "strconv.ParseUint: parsing \"0x10\": invalid syntax"},
      {"1", "2", "+3", "strconv.ParseUint: parsing \"+3\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid + "/" + c.userGid + "/" + c.groupGid);
    // An empty groupGid stands for a call without a group. In that case the user's own group id is
    // used.
    const bool named = !c.groupGid.empty();
    auto db = fakeDb({{"u", {"u", c.uid, c.userGid}}}, {{"g", {"g", c.groupGid}}});
    // With a group named, its id replaces the user's: user group 2 and group 30 give 30. The "+3"
    // case shows that the group's text is parsed by the same rules.
    auto r = GetUserIds("u", named ? "g" : "", db);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text;
      EXPECT_EQ(r->uid, c.wantUid);
      EXPECT_EQ(r->gid, c.wantGid);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text, c.error);
    }
  }
}

TEST(GetUserIds, SystemDatabaseByNameOnly) {
  auto root = GetUserIds("root", "");
  ASSERT_TRUE(root.ok()) << root.error().text;
  EXPECT_EQ(root->uid, 0u);
  EXPECT_EQ(root->gid, 0u);

  struct Case {
    std::string user, group, error;
  };
  // An unknown user is reported even when the group given with it exists.
  const std::vector<Case> cases = {
      {"kavrik-no-such-user", "", "user: unknown user kavrik-no-such-user"},
      {"kavrik-no-such-user", "root", "user: unknown user kavrik-no-such-user"},
      // Numbers are names too, never ids.
      {"0", "", "user: unknown user 0"},
      {"root", "kavrik-no-such-group", "group: unknown group kavrik-no-such-group"},
      {"root", "0", "group: unknown group 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + ":" + c.group);
    auto r = GetUserIds(c.user, c.group);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, c.error);
  }
}

TEST(CurrentUserName, FallsBackToUserAndHomeOnlyWhenTheDatabaseHasNoEntry) {
  // The real user id has an entry here, so the environment must not win over it.
  ScopedEnv user("USER", "someone-else");
  ScopedEnv home("HOME", "/nowhere");
  auto name = currentUserName();
  ASSERT_TRUE(name.ok()) << name.error().text;
  // The real name depends on who runs the tests, so the check is that the environment's name did
  // not win.
  EXPECT_NE(*name, "someone-else");
}

struct Created {
  std::string path;
  struct stat st {};
};

TEST(CreateTempByData, PlacesAPrivateFileInTheTempDir) {
  TempTree tmp;
  const std::string data = "{\n \"user\": \"x\"\n}";
  struct Case {
    std::optional<std::string> tmpdir;
    std::string dir;  // expected directory part, with its one "/"
  };
  const std::vector<Case> cases = {
      {tmp.path(), tmp.path() + "/"},
      {tmp.path() + "/", tmp.path() + "/"},
      {std::nullopt, "/tmp/"},
      {"", "/tmp/"},
  };
  // A permissive umask must not open the file to others, not even for a moment.
  const mode_t oldMask = ::umask(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    ScopedEnv env("TMPDIR", c.tmpdir);
    // The caller's own ids are passed, so the owner step works without privilege.
    TempFile f = CreateTempByData(data, 0600, ::getuid(), ::getgid(), "kavrik-");
    ASSERT_EQ(f.err, std::nullopt) << f.err->text;
    // rfind from position 0 matches at the start or not at all, which makes it a prefix test. It
    // also catches a doubled slash when TMPDIR ends in one.
    ASSERT_EQ(f.path.rfind(c.dir + "kavrik-", 0), 0u) << f.path;
    // 7 is the length of "kavrik-". For "/tmp/kavrik-123" the offset is 5 + 7 = 12, which leaves
    // "123".
    const std::string num = f.path.substr(c.dir.size() + 7);
    EXPECT_FALSE(num.empty());
    EXPECT_EQ(num.find_first_not_of("0123456789"), std::string::npos) << f.path;
    struct stat st {};
    ASSERT_EQ(::lstat(f.path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The process mask is 0 here, so the restrictive bits must come from the call itself.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(readFile(f.path), data);
    // The name returned must also pass the deletion rule, which wants the path to begin with
    // TMPDIR as written.
    EXPECT_EQ(DeleteTempFiles(f.path), std::nullopt);
    EXPECT_FALSE(fs::exists(f.path));
  }
  ::umask(oldMask);
}

TEST(CreateTempByData, NamesDifferAndModeIsApplied) {
  TempTree tmp;
  ScopedEnv env("TMPDIR", tmp.path());
  TempFile a = CreateTempByData("a", 0640, ::getuid(), ::getgid(), "p-");
  // Directory and prefix are the same as for the first file, so the generated number alone must
  // keep the names apart.
  TempFile b = CreateTempByData("b", 0600, ::getuid(), ::getgid(), "p-");
  ASSERT_EQ(a.err, std::nullopt);
  ASSERT_EQ(b.err, std::nullopt);
  EXPECT_NE(a.path, b.path);
  struct stat st {};
  ASSERT_EQ(::stat(a.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(CreateTempByData, AMissingDirectoryCreatesNothing) {
  TempTree tmp;
  ScopedEnv env("TMPDIR", tmp.path() + "/absent");
  TempFile f = CreateTempByData("x", 0600, ::getuid(), ::getgid(), "kavrik-");
  EXPECT_EQ(f.path, "");
  ASSERT_TRUE(f.err.has_value());
  // The number at the end of the name is not known in advance, so only the text before it is
  // compared.
  EXPECT_EQ(f.err->text.rfind("open " + tmp.path() + "/absent/kavrik-", 0), 0u) << f.err->text;
}

TEST(CreateTempByData, OwnerChangeAsRootAndRefusalOtherwise) {
  TempTree tmp;
  ScopedEnv env("TMPDIR", tmp.path());
  const bool root = ::geteuid() == 0;
  // Root gives the file to another user. Anyone else asks for user 0, a change the kernel refuses
  // without privilege, so both branches have a definite result.
  const uint32_t other = root ? 65534 : 0;
  TempFile f = CreateTempByData("x", 0600, other, other, "kavrik-");
  struct stat st {};
  // The path must come back in both branches, even when the owner change failed.
  ASSERT_FALSE(f.path.empty());
  ASSERT_EQ(::stat(f.path.c_str(), &st), 0);
  if (root) {
    EXPECT_EQ(f.err, std::nullopt);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  } else {
    // The file exists and its path comes back, so that the caller can delete it.
    ASSERT_TRUE(f.err.has_value());
    EXPECT_EQ(f.err->text, "chown " + f.path + ": Operation not permitted");
    EXPECT_EQ(st.st_uid, ::geteuid());
  }
}

TEST(DaemonArgs, OnlyMonoAndShowPidArePassedOnInThatOrder) {
  struct Case {
    Options opts;
    std::vector<std::string> tail;
  };
  const std::vector<Case> cases = {
      {{false, false}, {}},
      {{true, false}, {"--mono"}},
      {{false, true}, {"--show-pid"}},
      {{true, true}, {"--mono", "--show-pid"}},
  };
  for (const auto& c : cases) {
    // The fixed arguments come first, beginning with the program's own path. With both options
    // set, the list ends in "--mono", "--show-pid".
    std::vector<std::string> want = {"/usr/bin/kavrik", "--daemon", "--config", "/tmp/kavrik-1"};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(daemonArgs("/usr/bin/kavrik", "/tmp/kavrik-1", c.opts), want);
  }
}

// Returns the raw wait status. 0 means that the child exited by itself with code 0, while a signal
// or another exit code gives something else.
int waitFor(pid_t pid) {
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return status;
}

// Taking on the ids one already has needs no privilege, so tests with this identity run for any
// user.
Identity self() { return Identity{::getuid(), ::getgid(), std::nullopt, false, false}; }

// This process's environment and no descriptor 3.
ChildSetup inherited() {
  ChildSetup s;
  // environ ends with a null pointer. The entries are copied as whole "NAME=value" texts.
  for (char** e = environ; *e != nullptr; ++e) {
    s.env.emplace_back(*e);
  }
  return s;
}

TEST(StartProcess, AFailedExecIsTheStartsError) {
  TempTree tmp;
  const std::string missing = tmp.path() + "/missing";
  // The program is missing, which is known only once the child tries to run it. startProcess must
  // still report that as its own failure instead of returning a process id.
  auto r = startProcess(missing, {missing}, self(), inherited());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "fork/exec " + missing + ": No such file or directory");

  const std::string plain = tmp.touch("not-executable");
  ::chmod(plain.c_str(), 0600);
  const bool root = ::geteuid() == 0;
  // Each branch fails at a different step. Root can become user 65534 and then fails to run the
  // file. Anyone else is refused group 0 before the program is tried, and the message names
  // setgid.
  const uint32_t other = root ? 65534 : 0;
  r = startProcess(plain, {plain}, Identity{other, other, std::nullopt, false, false}, inherited());
  ASSERT_FALSE(r.ok());
  if (root) {
    EXPECT_EQ(r.error().text, "fork/exec " + plain + ": Permission denied");
  } else {
    EXPECT_EQ(r.error().text, "fork/exec " + plain + ": setgid: Operation not permitted");
  }
}

// Moves fd to the lowest free number from at on, close-on-exec unless inheritable.
int moveTo(int fd, int at, bool inheritable = false) {
  // The duplicate is made while fd is still open, so the result is a different number even when fd
  // already lies at or above at. On failure the result is -1, and fd is closed all the same.
  const int moved = ::fcntl(fd, inheritable ? F_DUPFD : F_DUPFD_CLOEXEC, at);
  ::close(fd);
  return moved;
}

// What the new program finds: its descriptors, its session, the environment it was given.
TEST(StartProcess, PassesTheStandardDescriptorsAndDescriptor3Only) {
  TempTree tmp;
  // Left inheritable on purpose: the relaunched process must not get it all the same.
  const int leaked = moveTo(::open(tmp.touch("leak").c_str(), O_RDONLY), 20, true);
  std::array<int, 2> pipe{};
  ASSERT_EQ(::pipe2(pipe.data(), O_CLOEXEC), 0);
  // Moving both ends to 30 or above leaves the low numbers free, so descriptor 3 in the child can
  // come only from startProcess.
  pipe = {moveTo(pipe[0], 30), moveTo(pipe[1], 30)};
  ASSERT_GE(leaked, 20);
  ASSERT_GE(pipe[1], 30);
  const std::string out = tmp.path() + "/out";
  // The script lists which of the numbers exist in its own /proc entry. Field 6 of stat is the
  // session id, equal to the process id when the child leads its own session. It then prints MARK
  // to show the environment, and writes to descriptor 3 if it has one. The "|| :" keeps a missing
  // number from counting as a failure.
  const std::string script =
      "for f in 0 1 2 3 " + std::to_string(leaked) + " " + std::to_string(pipe[1]) +
      "; do [ -e /proc/$$/fd/$f ] && printf '%s ' $f || :; done > " + out +
      "; [ \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$ ] && echo own session >> " + out +
      "; echo \"$MARK\" >> " + out + "; [ ! -e /proc/$$/fd/3 ] || echo through 3 >&3";
  struct Case {
    bool give;  // pass the pipe as descriptor 3
    bool at3;   // the pipe lies at descriptor 3 already, close-on-exec
    std::string want;
  };
  const std::vector<Case> cases = {
      {false, false, "0 1 2 own session\nkept\n"},
      {true, false, "0 1 2 3 own session\nkept\n"},
      {true, true, "0 1 2 3 own session\nkept\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.give) + std::to_string(c.at3));
    // Whatever this process holds at 3 (a test runner's descriptor, say) steps aside.
    const int flags3 = c.at3 ? ::fcntl(3, F_GETFD) : -1;
    // The copy is placed at 40 or above, out of the way of the pipe and the leaked file. The flags
    // are read beforehand because duplicating does not carry close-on-exec over.
    const int saved3 = flags3 >= 0 ? ::fcntl(3, F_DUPFD_CLOEXEC, 40) : -1;
    if (c.at3) {
      // The awkward case: duplicating 3 onto itself changes nothing and would leave close-on-exec
      // set, so the child would lose the descriptor at exec. startProcess has to deal with the
      // flag itself.
      ASSERT_EQ(::dup3(pipe[1], 3, O_CLOEXEC), 3);
    }
    // -1 asks for no descriptor 3. Otherwise the number is where the pipe lies in this process.
    ChildSetup setup{{"MARK=kept", "PATH=/usr/bin:/bin"}, c.give ? (c.at3 ? 3 : pipe[1]) : -1};
    auto r = startProcess("/bin/sh", {"sh", "-c", script}, self(), setup);
    if (c.at3) {
      ::close(3);
    }
    // Puts back what was at 3, with its original close-on-exec flag, before any assertion can
    // leave the loop.
    if (saved3 >= 0) {
      ::dup3(saved3, 3, (flags3 & FD_CLOEXEC) != 0 ? O_CLOEXEC : 0);
      ::close(saved3);
    }
    ASSERT_TRUE(r.ok()) << r.error().text;
    // Waiting first makes sure that the script has finished writing before its output is read.
    EXPECT_EQ(waitFor(*r), 0);
    EXPECT_EQ(readFile(out), c.want);
  }
  ::close(leaked);
  ::close(pipe[1]);
  std::string got(64, '\0');
  // The children have ended and this process's write end is closed, so the read cannot block. Two
  // of the three cases pass the pipe, which makes two lines of 10 bytes each, well within the
  // 64-byte buffer.
  const ssize_t n = ::read(pipe[0], got.data(), got.size());
  ::close(pipe[0]);
  EXPECT_EQ(got.substr(0, n < 0 ? 0 : static_cast<size_t>(n)), "through 3\nthrough 3\n");
}

// The launcher removes the handover file only while its name still leads to that file.
TEST(RemoveHeldFile, RemovesOnlyTheFileItHolds) {
  TempTree tmp;
  ScopedEnv env("TMPDIR", tmp.path());
  struct Case {
    std::string what;
    std::function<void(const std::string&)> before;
    bool left;  // a file is still at the path afterwards
  };
  // In the last case the name exists again but leads to a different file. The name alone would not
  // tell the two apart, which is why the held file is passed along.
  const std::vector<Case> cases = {
      {"untouched", [](const std::string&) {}, false},
      {"gone already", [](const std::string& p) { ::unlink(p.c_str()); }, false},
      {"replaced by another file",
       [](const std::string& p) {
         ::unlink(p.c_str());
         std::ofstream(p) << "someone else's";
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFile f = CreateTempByData("secret", 0600, ::getuid(), ::getgid(), "kavrik-");
    ASSERT_EQ(f.err, std::nullopt);
    ASSERT_TRUE(f.held);
    c.before(f.path);
    // A name that is already gone counts as done here, unlike in DeleteTempFiles, where a missing
    // file is an error.
    EXPECT_EQ(removeHeldFile(f.path, f.held.get()), std::nullopt);
    EXPECT_EQ(fs::exists(f.path), c.left);
    if (c.left) {
      EXPECT_EQ(readFile(f.path), "someone else's");
      ::unlink(f.path.c_str());
    }
  }
}

TEST(RemoveHeldFile, AFailedRemovalIsAnError) {
  // Root is not bound by directory permissions, so the removal would succeed and the test would
  // show nothing.
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root may remove files from any directory";
  }
  TempTree tmp;
  ScopedEnv env("TMPDIR", tmp.path());
  TempFile f = CreateTempByData("secret", 0600, ::getuid(), ::getgid(), "kavrik-");
  ASSERT_EQ(f.err, std::nullopt);
  ::chmod(tmp.path().c_str(), 0500);
  // Mode 0500 takes away the right to change entries in the directory, which is what unlink needs.
  // The mode is given back right afterwards so that TempTree can remove the directory.
  const Status err = removeHeldFile(f.path, f.held.get());
  ::chmod(tmp.path().c_str(), 0700);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text, "remove " + f.path + ": Permission denied");
}

TEST(ReadyReader, RecordsAsTheyCome) {
  using Kind = ReadyOutcome::Kind;
  struct Case {
    std::string bytes;
    bool done;
    Kind kind;
    int code;
    bool gone;
  };
  using namespace std::string_literals;
  // Records are pairs of a letter and a byte. In "D\0A\x04" the first pair sets handoverGone and
  // the second ends the reading as Aborted with code 4. A lone "D" is half a record, so nothing is
  // concluded yet. The byte \xff must come out as 255, not as a negative number.
  const std::vector<Case> cases = {
      {"", false, Kind::Ended, 0, false},
      {"D"s, false, Kind::Ended, 0, false},
      {"D\0"s, false, Kind::Ended, 0, true},
      {"D\0S\0"s, true, Kind::Started, 0, true},
      {"S\0"s, true, Kind::Started, 0, false},
      {"D\0A\x04"s, true, Kind::Aborted, 4, true},
      {"A\x03"s, true, Kind::Aborted, 3, false},
      {"A\xff"s, true, Kind::Aborted, 255, false},
      // A final record ends the reading; what follows is not looked at.
      {"S\0A\x04"s, true, Kind::Started, 0, false},
      // Anything this program does not write is a start that failed.
      {"X\0"s, true, Kind::Ended, 0, false},
      {"S\x01"s, true, Kind::Ended, 0, false},
      {"D\x01S\0"s, true, Kind::Ended, 0, false},
  };
  for (const auto& c : cases) {
    // Whole, and a byte at a time.
    for (const bool bytewise : {false, true}) {
      SCOPED_TRACE(::testing::PrintToString(c.bytes) + (bytewise ? " bytewise" : ""));
      ReadyReader r;
      // Feeding single bytes splits every pair, so the reader has to remember a half record
      // between calls. It is also fed after it is done, and that must not change the outcome.
      if (bytewise) {
        for (const char b : c.bytes) {
          r.feed(std::string_view(&b, 1));
        }
      } else {
        r.feed(c.bytes);
      }
      EXPECT_EQ(r.done(), c.done);
      EXPECT_EQ(r.outcome().kind, c.kind);
      EXPECT_EQ(r.outcome().code, c.code);
      EXPECT_EQ(r.outcome().handoverGone, c.gone);
    }
  }
}

// The daemon's end and the launcher's end of one channel.
TEST(ReadyReport, WhatOneEndSendsTheOtherReads) {
  using Kind = ReadyOutcome::Kind;
  using namespace std::chrono_literals;
  struct Case {
    std::function<void(ReadyReport&)> send;
    bool closeEarly;  // the writer is gone without a final record
    Kind kind;
    int code;
    bool gone;
  };
  // The daemon may send handoverGone before its final record. The last case sends nothing and
  // keeps the pipe open, which must end as TimedOut rather than Ended.
  const std::vector<Case> cases = {
      {[](ReadyReport& r) {
         r.handoverGone();
         r.started();
         r.aborted(4);  // only the first final record goes out
       },
       false, Kind::Started, 0, true},
      {[](ReadyReport& r) { r.aborted(3); }, false, Kind::Aborted, 3, false},
      {[](ReadyReport& r) { r.handoverGone(); }, true, Kind::Ended, 0, true},
      {[](ReadyReport&) {}, false, Kind::TimedOut, 0, false},
  };
  for (const auto& c : cases) {
    std::array<int, 2> p{};
    ASSERT_EQ(::pipe(p.data()), 0);
    // Standard stream numbers are not accepted for the channel, hence 3 or above. The descriptor
    // is left inheritable, as it would be after a program start.
    const int fd = moveTo(p[1], 3, true);
    ScopedEnv var(kReadyFdVar, std::to_string(fd));
    // An optional lets the test destroy the report, and with it the write end, at a chosen moment.
    std::optional<ReadyReport> report;
    report.emplace(ReadyReport::take());
    // take removes the variable, so processes started later do not see a descriptor number that is
    // not meant for them.
    EXPECT_EQ(std::getenv(kReadyFdVar), nullptr);
    ASSERT_TRUE(report->open());
    // take also sets close-on-exec, so that a later child cannot hold the pipe open and keep the
    // launcher from seeing its end.
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    c.send(*report);
    if (c.closeEarly) {
      // Destroying the report closes the only write end. The reader then sees the end of the pipe
      // instead of waiting for the time limit.
      report.reset();
    }
    // What was sent already lies in the pipe, so only the case that sends nothing waits the full
    // 20 ms.
    const ReadyOutcome got = awaitReady(p[0], 20ms);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.handoverGone, c.gone);
    report.reset();
    ::close(p[0]);
  }
}

TEST(ReadyReport, OnlyAPipeAboveTheStandardStreamsIsTaken) {
  TempTree tmp;
  // Left inheritable so that the check after the loop can tell whether take changed the flags of a
  // descriptor it refused.
  const int file = moveTo(::open(tmp.touch("f").c_str(), O_RDONLY), 3, true);
  std::array<int, 2> p{};
  ASSERT_EQ(::pipe(p.data()), 0);
  // Opened after the pipe and then closed, which yields a number that is known to be free while
  // the loop runs.
  const int unused = moveTo(::open("/dev/null", O_RDONLY), 3);
  ::close(unused);  // a number that names no descriptor now
  // The refused values include a number that is valid but has a letter after it or a blank before
  // it: the whole text must be the number.
  for (const std::string& value :
       {std::string("2"), std::string("0"), std::to_string(file), std::to_string(unused),
        std::to_string(p[1]) + "x", std::string(" ") + std::to_string(p[1]), std::string("")}) {
    SCOPED_TRACE(value);
    ScopedEnv var(kReadyFdVar, value);
    const ReadyReport r = ReadyReport::take();
    EXPECT_FALSE(r.open());
    // The variable is removed even when its value is refused.
    EXPECT_EQ(std::getenv(kReadyFdVar), nullptr);
  }
  EXPECT_EQ(::fcntl(file, F_GETFD) & FD_CLOEXEC, 0) << "left alone";
  ::close(file);
  ::close(p[0]);
  ::close(p[1]);
}

TEST(ReadyEnvironment, NamesDescriptor3Once) {
  std::array<char*, 5> env = {const_cast<char*>("A=1"), const_cast<char*>("KAVRIK_READY_FD=9"),
                              const_cast<char*>("KAVRIK_READY_FDX=2"),
                              const_cast<char*>("KAVRIK_READY_FD="), nullptr};
  // Both existing entries with the exact name are dropped, whatever their value, and one new entry
  // goes at the end. KAVRIK_READY_FDX stays, because the name has to match up to the equals sign.
  EXPECT_EQ(readyEnvironment(env.data()),
            (std::vector<std::string>{"A=1", "KAVRIK_READY_FDX=2", "KAVRIK_READY_FD=3"}));
}

// Once the daemon serves, a pipe or a socket as its standard output gives way to the null
// device, so that the reader at the other end sees the end of it; a terminal, a file or a
// device stays what it was, and a number that names nothing stays free.
TEST(ReleasePipedOutput, OnlyAPipeOrASocketGivesWayToTheNullDevice) {
  TempTree tmp;
  // Serves as the reference: a descriptor leads to the null device when it is a character device
  // with the same device number.
  struct stat null {};
  ASSERT_EQ(::stat("/dev/null", &null), 0);
  struct Ends {
    int out = -1;    // what the daemon writes to
    int other = -1;  // the reader's end (not blocking), a terminal's master; -1 for none
  };
  struct Case {
    const char* what;
    std::function<Ends()> make;
    bool replaced;
  };
  const std::vector<Case> cases = {
      {"pipe",
       [] {
         std::array<int, 2> p{};
         // With a non-blocking reader, a write end that was wrongly kept open makes the later read
         // fail at once instead of hanging the test.
         EXPECT_EQ(::pipe2(p.data(), O_CLOEXEC | O_NONBLOCK), 0);
         return Ends{p[1], p[0]};
       },
       true},
      {"socket",
       [] {
         std::array<int, 2> s{};
         EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, s.data()),
                   0);
         return Ends{s[0], s[1]};
       },
       true},
      {"file",
       [&tmp] {
         return Ends{::open(tmp.touch("out").c_str(), O_WRONLY | O_CLOEXEC), -1};
       },
       false},
      {"terminal",
       [] {
         // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test
         // process.
         const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
         EXPECT_GE(master, 0);
         // The slave side can be opened only after grantpt and unlockpt have prepared it.
         EXPECT_EQ(::grantpt(master), 0);
         EXPECT_EQ(::unlockpt(master), 0);
         return Ends{::open(::ptsname(master), O_WRONLY | O_NOCTTY | O_CLOEXEC), master};
       },
       false},
      {"null device",
       [] {
         return Ends{::open("/dev/null", O_WRONLY | O_CLOEXEC), -1};
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Ends ends = c.make();
    ASSERT_GE(ends.out, 0);
    struct stat before {};
    ASSERT_EQ(::fstat(ends.out, &before), 0);
    // The result tells whether the descriptor was replaced. Its number stays the same either way,
    // so code that writes to it needs no change.
    EXPECT_EQ(releasePipedOutput(ends.out), c.replaced);
    struct stat after {};
    ASSERT_EQ(::fstat(ends.out, &after), 0);
    if (c.replaced) {
      EXPECT_TRUE(S_ISCHR(after.st_mode) && after.st_rdev == null.st_rdev);
      std::array<char, 8> buf{};
      // A read of 0 bytes is the end of the stream, which comes only when no writer is left. It
      // shows that the old pipe or socket was really closed.
      EXPECT_EQ(::read(ends.other, buf.data(), buf.size()), 0) << "the reader sees the end";
    } else {
      // Device and inode together identify a file, so equal values mean that the descriptor still
      // leads to the same one.
      EXPECT_EQ(after.st_dev, before.st_dev);
      EXPECT_EQ(after.st_ino, before.st_ino);
    }
    ::close(ends.out);
    if (ends.other >= 0) {
      ::close(ends.other);
    }
  }
  const int unused = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(unused, 0);
  ::close(unused);
  // The number was just closed. Replacing it would open a descriptor that nobody owns, so the call
  // must return false and leave it free.
  EXPECT_FALSE(releasePipedOutput(unused));
  EXPECT_EQ(::fcntl(unused, F_GETFD), -1) << "nothing opened in its place";
}

// "Name:\tvalue" lines of /proc/PID/status.
std::map<std::string, std::string> statusFields(const std::string& text) {
  std::map<std::string, std::string> m;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      // Blanks are trimmed at both ends of the value but kept inside it. For "Groups:\t4242 65534
      // " the result is "4242 65534", without the trailing blank.
      const auto b = line.find_first_not_of(" \t", colon + 1);
      const auto e = line.find_last_not_of(" \t");
      // A value of blanks alone leaves b at npos and gives an empty text, as for a process without
      // supplementary groups.
      m[line.substr(0, colon)] = b == std::string::npos ? "" : line.substr(b, e + 1 - b);
    }
  }
  return m;
}

// Gives this process CAP_NET_RAW as an inheritable and ambient capability and the secure bit
// that keeps capabilities across a change from root to another user: what a launcher started
// under a capability-aware supervisor may carry.
bool carryExtraCaps() {
  // Process id 0 means the caller. This version of the interface splits each capability set over
  // two 32-bit words, hence the array.
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
  if (::syscall(SYS_capget, &hdr, data.data()) != 0) {
    return false;
  }
  // CAP_NET_RAW is number 13, so its bit lies in the first word.
  data[0].inheritable |= 1u << CAP_NET_RAW;
  // The order matters: the kernel raises an ambient capability only if it is already both
  // permitted and inheritable. The chain stops at the first step that fails.
  return ::syscall(SYS_capset, &hdr, data.data()) == 0 &&
         ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, static_cast<unsigned long>(CAP_NET_RAW), 0L,
                 0L) == 0 &&
         ::prctl(PR_SET_SECUREBITS, static_cast<unsigned long>(SECBIT_NO_SETUID_FIXUP), 0L, 0L,
                 0L) == 0;
}

TEST(StartProcess, RootDropsToTheTargetWithItsGroupsAndOnlyTheBindCap) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "changing to another user needs root";
  }
  // The child can keep only a capability that the launcher has, so without it the first case could
  // not succeed.
  ASSERT_TRUE(hasBindServiceCap()) << "root without the capability to bind low ports";
  TempTree tmp;
  ::chmod(tmp.path().c_str(), 0777);
  const std::string out = tmp.touch("status");
  // The target user has to open this file for writing after the change of identity, so it is
  // handed over beforehand.
  ASSERT_EQ(::chown(out.c_str(), 65534, 65534), 0);
  struct Case {
    std::vector<gid_t> groups;
    bool bind;
    std::string wantGroups, wantCaps;
  };
  const std::string ids = "65534\t65534\t65534\t65534";
  // The sets are printed in hexadecimal. 0x400 is bit 10, CAP_NET_BIND_SERVICE. The groups are
  // given as 65534, 4242 but the kernel lists them in ascending order.
  const std::vector<Case> cases = {
      {{65534, 4242}, true, "4242 65534", "0000000000000400"},
      {{}, false, "", "0000000000000000"},
  };
  // The second round starts from a launcher with extra inheritable and ambient capabilities. The
  // expected sets stay the same, so the extras must be dropped on the way.
  for (const bool extra : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.wantGroups + (extra ? " with extra caps" : ""));
      Identity id;
      id.uid = 65534;
      id.gid = 65534;
      id.groups = c.groups;
      id.dropCaps = true;
      id.bindService = c.bind;
      // The launcher is a child of its own, so that what it carries stays with it.
      const pid_t launcher = ::fork();
      ASSERT_GE(launcher, 0);
      // The child leaves through _exit on every path. It must not return into the test, where its
      // copy of TempTree would remove the directory the parent still uses.
      if (launcher == 0) {
        if (extra && !carryExtraCaps()) {
          ::_exit(2);
        }
        // cat runs after sh: the capability has to survive both program starts.
        auto r = startProcess("/bin/sh", {"sh", "-c", "cat /proc/self/status > " + out}, id,
                              inherited());
        // Exit code 0 needs a successful start, a completed wait and a clean exit of the shell.
        // Any other result becomes 1, while 2 stands for a failed setup of the extra capabilities.
        int status = 0;
        ::_exit(r.ok() && ::waitpid(*r, &status, 0) == *r && status == 0 ? 0 : 1);
      }
      ASSERT_EQ(waitFor(launcher), 0);
      auto f = statusFields(readFile(out));
      // The four numbers are the real, effective, saved and filesystem ids. Checking them all
      // rules out a saved id that would allow a way back to root.
      EXPECT_EQ(f["Uid"], ids);
      EXPECT_EQ(f["Gid"], ids);
      EXPECT_EQ(f["Groups"], c.wantGroups);
      // The inheritable and ambient sets matter as much as the effective one, since they decide
      // what a program started later receives.
      for (const char* set : {"CapEff", "CapPrm", "CapInh", "CapAmb"}) {
        EXPECT_EQ(f[set], c.wantCaps) << set;
      }
    }
  }
}

// Each use tried as the daemon meets it, by this process's own identity (by nobody's for
// root, who would pass every test), with nothing made, read or written.
TEST(TryFilesAs, EachUseAsTheDaemonMeetsItAndNothingChanges) {
  const bool root = ::geteuid() == 0;
  Identity id{root ? 65534u : ::getuid(), root ? 65534u : ::getgid(), std::nullopt, root, false};
  if (root) {
    // An empty list means no supplementary groups at all, so none of root's own groups can open a
    // file for the target.
    id.groups = std::vector<gid_t>{};
  }
  TempTree tmp;
  ::chmod(tmp.path().c_str(), 0755);
  const std::string dir = tmp.path();
  const std::string readable = tmp.touch("readable");
  ::chmod(readable.c_str(), 0644);
  // Mode 0 denies even the owner, so the refusal also holds when the test runs as an ordinary
  // user.
  const std::string locked = tmp.touch("locked");
  ::chmod(locked.c_str(), 0);
  const std::string open = dir + "/open";
  const std::string shut = dir + "/shut";
  fs::create_directory(open);
  // Mode 0555 on this directory allows looking names up but not adding any. Creating a file there
  // fails with a permission error, not with a missing one.
  fs::create_directory(shut);
  ::chmod(open.c_str(), 0777);
  ::chmod(shut.c_str(), 0555);
  const std::string denied = ": Permission denied";
  const std::string gone = ": No such file or directory";
  struct Case {
    std::string path;
    FileUse use;
    std::string error;  // empty: usable
  };
  // Append and Create accept a file that does not exist yet if its directory allows making one.
  // Read needs the file itself.
  const std::vector<Case> cases = {
      {readable, FileUse::Read, ""},
      {locked, FileUse::Read, "open " + locked + denied},
      {dir + "/missing", FileUse::Read, "open " + dir + "/missing" + gone},
      {locked, FileUse::Append, "open " + locked + denied},
      {open + "/c.log", FileUse::Append, ""},  // made there at the start
      {shut + "/c.log", FileUse::Append, "open " + shut + "/c.log" + denied},
      {dir + "/none/c.log", FileUse::Append, "open " + dir + "/none/c.log" + gone},
      {open + "/kavrik.pid", FileUse::Create, ""},
      {shut + "/kavrik.pid", FileUse::Create, "open " + shut + "/kavrik.pid" + denied},
  };
  std::vector<NamedFile> files;
  for (const auto& c : cases) {
    files.push_back({c.path, c.use});
  }
  auto tried = tryFilesAs(id, files);
  ASSERT_TRUE(tried.ok()) << tried.error().text;
  ASSERT_EQ(tried->size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    // Results come back in the order of the files passed in, so the index links each one to its
    // case. An empty status means that the file is usable.
    const Status& got = (*tried)[i];
    EXPECT_EQ(got ? got->text : "", cases[i].error) << cases[i].path;
  }
  // Two usable cases name files in this directory, and neither may be left behind by the trial.
  EXPECT_TRUE(fs::is_empty(open));
  EXPECT_EQ(readFile(readable), "x");
  // None to try: no child is needed, and none fails.
  auto none = tryFilesAs(id, {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(TryFilesAs, AnIdentityThatCannotBeTakenIsTheError) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root can take any identity";
  }
  // Failing to take the identity fails the whole call, so the error names setgid and no file.
  // Refusals of single files arrive inside a successful result instead.
  auto tried = tryFilesAs(Identity{0, 0, std::nullopt, false, false}, {{"/", FileUse::Read}});
  ASSERT_FALSE(tried.ok());
  EXPECT_EQ(tried.error().text, "setgid: Operation not permitted");
}

TEST(Prepare, TheHandoverTextCarriesExtensionKeysThatAreSet) {
  config::Config cfg;
  cfg.Tunnels = std::vector<config::Tunnel>(2);
  // Only the second tunnel gets a value, so the text has to keep the two apart.
  cfg.Tunnels->at(1).Listen.HandshakeTimeout = 2;
  auto prepared = prepare(cfg);
  ASSERT_TRUE(prepared.ok());
  config::Config back;
  // decodeJson returns an error or nothing, so false means that the text was read back.
  ASSERT_FALSE(config::decodeJson(prepared->json, back));
  EXPECT_EQ(back.Tunnels->at(0).Listen.HandshakeTimeout, 0);
  EXPECT_EQ(back.Tunnels->at(1).Listen.HandshakeTimeout, 2);
  // First and last occurrence are the same, so the key is written once: the tunnel whose value is
  // 0 leaves it out. The check above has shown that it is there at all.
  EXPECT_EQ(prepared->json.find("handshake-timeout"), prepared->json.rfind("handshake-timeout"));
}

TEST(Prepare, TheHandoverTextCarriesServerNames) {
  config::Config cfg;
  cfg.Tunnels = std::vector<config::Tunnel>(2);
  // The capital letter and the trailing dot must come back unchanged, so the handover may not
  // normalize the names.
  cfg.Tunnels->at(1).Listen.ServerNames = std::vector<std::string>{"A.example.", "*.b.example"};
  auto prepared = prepare(cfg);
  ASSERT_TRUE(prepared.ok());
  config::Config back;
  ASSERT_FALSE(config::decodeJson(prepared->json, back));
  // A list that was not set comes back as not set, which is different from an empty list.
  EXPECT_FALSE(back.Tunnels->at(0).Listen.ServerNames.has_value());
  EXPECT_EQ(back.Tunnels->at(1).Listen.ServerNames, cfg.Tunnels->at(1).Listen.ServerNames);
}

TEST(Prepare, TheHandoverTextCarriesStrict) {
  config::Config cfg;
  cfg.Strict = true;
  auto prepared = prepare(cfg);
  ASSERT_TRUE(prepared.ok());
  config::Config back;
  ASSERT_FALSE(config::decodeJson(prepared->json, back));
  // The flag has to survive the way through the text, since the decoded configuration is a fresh
  // object that takes nothing from cfg.
  EXPECT_TRUE(back.Strict);
}

}  // namespace
}  // namespace kavrik::launch

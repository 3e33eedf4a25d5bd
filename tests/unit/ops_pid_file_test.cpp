/*
 * Checks that a pid file is created with the right content and mode, is removed by its owner
 * alone, and never overwrites something it should not. Tests work on real files in a scratch
 * directory and read them back as text. Whether an existing file may be replaced depends on the
 * process number in it, so the cases use live, ended and own process numbers.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ops/pid_file.h"
#include "scratch_dir.h"

namespace kavrik::ops {
namespace {

// A file that cannot be opened reads as an empty string, the same as an empty file, so tests that
// care about existence ask the filesystem instead.
std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A process number that belonged to a process which has ended and been reaped.
pid_t goneProcess() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::_exit(0);
  }
  // An ended child keeps its number as a zombie until it is waited for, and would still look like
  // an existing process.
  int st = 0;
  ::waitpid(pid, &st, 0);
  return pid;
}

TEST(PidFile, WrittenWhileHeldAndRemovedAfter) {
  testing::ScratchDir dir;
  const std::string path = dir.path() + "/run dir/kavrik.pid";
  std::filesystem::create_directories(dir.path() + "/run dir");
  // This umask would cut a new file down to 0600. The mode checked below is 0644 all the same, so
  // create() must not leave the mode to the caller's umask.
  const mode_t old = ::umask(077);
  {
    auto f = PidFile::create(path, ::getpid());
    ::umask(old);
    ASSERT_TRUE(f) << f.error().text;
    EXPECT_EQ(slurp(path), std::to_string(::getpid()) + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    PidFile moved = std::move(*f);
    f->remove();  // the moved-from owner removes nothing
    EXPECT_TRUE(std::filesystem::exists(path));
  }
  // Leaving the block destroyed the moved-to owner, and that is what removed the file.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(PidFile, ExistingFiles) {
  struct Case {
    const char* what;
    std::string content;
    // When false, create() has to fail, name the path and the reason, and leave the old content as
    // it was. When true, error is null and is not read.
    bool replaced;
    const char* error;
  } cases[] = {
      {"a running process", std::to_string(::getppid()) + "\n", false, "is still running"},
      {"a process that is gone", std::to_string(goneProcess()) + "\n", true, nullptr},
      {"our own number, from an earlier run", std::to_string(::getpid()), true, nullptr},
      {"an empty file", "", true, nullptr},
      {"not a number", "hello\n", false, "holds no process number"},
  };
  for (const auto& c : cases) {
    testing::ScratchDir dir;
    const std::string path = testing::writeFile(dir.path() + "/k.pid", c.content);
    auto f = PidFile::create(path, ::getpid());
    EXPECT_EQ(f.ok(), c.replaced) << c.what;
    if (c.replaced) {
      EXPECT_EQ(slurp(path), std::to_string(::getpid()) + "\n") << c.what;
    } else {
      EXPECT_NE(f.error().text.find(c.error), std::string::npos) << f.error().text;
      EXPECT_NE(f.error().text.find(path), std::string::npos) << f.error().text;
      EXPECT_EQ(slurp(path), c.content) << c.what;
    }
  }
}

TEST(PidFile, NeverFollowsALink) {
  testing::ScratchDir dir;
  const std::string target = testing::writeFile(dir.path() + "/target", "keep\n");
  const std::string link = dir.path() + "/k.pid";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  auto f = PidFile::create(link, ::getpid());
  EXPECT_FALSE(f.ok());
  EXPECT_EQ(slurp(target), "keep\n");
  EXPECT_TRUE(std::filesystem::is_symlink(link));

  // A link that points nowhere is not followed either.
  const std::string dangling = dir.path() + "/d.pid";
  // Opening a dangling link for creation in the ordinary way would create the file it points to,
  // hence the check that "nowhere" does not exist afterwards.
  ASSERT_EQ(::symlink((dir.path() + "/nowhere").c_str(), dangling.c_str()), 0);
  EXPECT_FALSE(PidFile::create(dangling, ::getpid()).ok());
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/nowhere"));
}

TEST(PidFile, LeavesAFileThatIsNoLongerOurs) {
  testing::ScratchDir dir;
  const std::string path = dir.path() + "/k.pid";
  auto f = PidFile::create(path, ::getpid());
  ASSERT_TRUE(f);
  // The path now leads to another file with another number, as if a second process had taken it
  // over. Removing by path alone would delete that process's file.
  std::filesystem::remove(path);
  testing::writeFile(path, "12345\n");
  f->remove();
  EXPECT_EQ(slurp(path), "12345\n");
}

// The directory is not created on the way; the error carries the full path so that a mistyped
// setting can be found.
TEST(PidFile, MissingDirectoryNamesThePath) {
  auto f = PidFile::create("/nonexistent-dir/kavrik.pid", ::getpid());
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().text.find("/nonexistent-dir/kavrik.pid"), std::string::npos);
}

}  // namespace
}  // namespace kavrik::ops

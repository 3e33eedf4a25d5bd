#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <string>

#include "scratch_dir.h"
#include "util/file.h"

namespace kavrik::util {
namespace {

using testing::ScratchDir;
using testing::writeFile;

struct Case {
  const char* name;
  FileRule rule;
  size_t cap;
  std::string want;  // the content, or the error text with "$" for the path
  bool fails;
};

std::string withPath(std::string text, const std::string& path) {
  if (const size_t at = text.find('$'); at != std::string::npos) {
    text.replace(at, 1, path);
  }
  return text;
}

TEST(ReadWholeFile, KindsAndCaps) {
  ScratchDir dir;
  const std::string file = writeFile(dir.path() + "/file", "0123456789");
  const std::string sub = dir.path() + "/sub";
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  // No writer ever comes: a read that waited for one would hang the test.
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = dir.path() + "/missing";

  const struct {
    const std::string& path;
    Case c;
  } cases[] = {
      {file, {"at the cap", FileRule::RegularOnly, 10, "0123456789", false}},
      {file, {"beyond the cap", FileRule::RegularOnly, 9, "read $: file too large", true}},
      {file, {"not a directory", FileRule::NotDirectory, 9, "read $: file too large", true}},
      {sub, {"directory, regular only", FileRule::RegularOnly, 99, "read $: Is a directory", true}},
      {sub, {"directory, not a directory", FileRule::NotDirectory, 99, "$ isn't a file", true}},
      {fifo, {"fifo, regular only", FileRule::RegularOnly, 99, "read $: not a regular file", true}},
      {missing,
       {"missing, regular only", FileRule::RegularOnly, 99, "open $: No such file or directory",
        true}},
      {missing,
       {"missing, not a directory", FileRule::NotDirectory, 99, "stat $: No such file or directory",
        true}},
  };
  for (const auto& [path, c] : cases) {
    Result<std::string> got = readWholeFile(path, c.rule, c.cap);
    ASSERT_EQ(!got, c.fails) << c.name;
    if (c.fails) {
      EXPECT_EQ(got.error().text, withPath(c.want, path)) << c.name;
      EXPECT_EQ(got.error().notExist, &path == &missing) << c.name;
    } else {
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

// A configuration given as /dev/stdin may be a pipe: it is read to its end.
TEST(ReadWholeFile, NotDirectoryReadsAPipe) {
  std::array<int, 2> p{};
  ASSERT_EQ(::pipe(p.data()), 0);
  const std::string text(100000, 'x');  // more than a pipe holds at once
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(p[0]);
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(p[1], text.data() + done, text.size() - done);
      if (n <= 0) {
        ::_exit(1);
      }
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(p[1]);
  const std::string path = "/dev/fd/" + std::to_string(p[0]);
  Result<std::string> got = readWholeFile(path, FileRule::NotDirectory, text.size());
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, text);
  EXPECT_EQ(readWholeFile("/dev/null", FileRule::NotDirectory, 1).value(), "");
}

}  // namespace
}  // namespace kavrik::util

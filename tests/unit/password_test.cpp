#include "config/password.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "scratch_dir.h"

namespace kavrik::config {
namespace {

struct Pipe {
  int r = -1;
  int w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    closeWrite();
    if (r >= 0) {
      ::close(r);
    }
  }
  void write(const std::string& s) { ASSERT_EQ(::write(w, s.data(), s.size()), ssize_t(s.size())); }
  void closeWrite() {
    if (w >= 0) {
      ::close(w);
      w = -1;
    }
  }
  std::string readAll() {
    closeWrite();
    std::string out;
    char buf[256];
    ssize_t n = 0;
    while ((n = ::read(r, buf, sizeof buf)) > 0) {
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
};

TEST(GetPassword, PlainPathTrimsTheLineAndEndsThePromptLine) {
  struct Case {
    std::string input;
    std::string text;
    bool eof;
  } cases[] = {
      {"  two  words \t\r\n", "two  words", false},
      {"\xc2\xa0\xe3\x80\x80pass\xe2\x80\xa9\n", "pass", false},      // NBSP, ideographic space
      {"\xe2\x80\x8bzero-width\n", "\xe2\x80\x8bzero-width", false},  // U+200B is no space
      {"last line without feed ", "last line without feed", true},
      {"", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Pipe in;
    Pipe out;
    in.write(c.input);
    in.closeWrite();
    InputBuffer buffer(in.r);
    auto got = getPasswordFrom("Enter k.pem pass phrase: ", out.w, buffer);
    EXPECT_EQ(got.text.view(), c.text);
    EXPECT_EQ(got.err.has_value(), c.eof);
    EXPECT_EQ(got.noAnswerPossible, c.eof) << "a pipe at its end is no terminal";
    EXPECT_EQ(out.readAll(), "Enter k.pem pass phrase: \n");
  }
}

TEST(GetPassword, LinesSentAheadReachLaterPrompts) {
  Pipe in;
  Pipe out;
  in.write("first\nsecond\nthird");
  in.closeWrite();
  InputBuffer buffer(in.r);
  auto a = getPasswordFrom("", out.w, buffer);
  auto b = getPasswordFrom("", out.w, buffer);
  auto c = getPasswordFrom("", out.w, buffer);
  auto d = getPasswordFrom("", out.w, buffer);
  EXPECT_EQ(a.text.view(), "first");
  EXPECT_FALSE(a.err);
  EXPECT_EQ(b.text.view(), "second");
  EXPECT_FALSE(b.err);
  EXPECT_EQ(c.text.view(), "third");
  EXPECT_TRUE(c.err);
  EXPECT_EQ(d.text.view(), "");
  EXPECT_TRUE(d.err);
  EXPECT_FALSE(a.noAnswerPossible);
  EXPECT_FALSE(b.noAnswerPossible);
  EXPECT_TRUE(c.noAnswerPossible);
  EXPECT_TRUE(d.noAnswerPossible);
  EXPECT_EQ(out.readAll(), "\n\n\n\n");  // an empty prompt writes only the final line feed
}

TEST(GetPassword, EndlessInputWithoutLineFeedEndsWithAnError) {
  // Stands for the zero device, which without a bound would be read until memory runs out.
  kavrik::testing::ScratchDir dir;
  const std::string file = dir.write("long", std::string(size_t{200} * 1024, 'a') + "\nnext\n");
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Pipe out;
  InputBuffer buffer(fd);
  auto got = getPasswordFrom("", out.w, buffer);
  ::close(fd);
  ASSERT_TRUE(got.err);
  EXPECT_FALSE(got.text.empty());
  EXPECT_LE(got.text.size(), 128u * 1024);
  EXPECT_EQ(out.readAll(), "\n");
}

TEST(GetPassword, AnOverLongLineIsOneFailedAnswerAndItsRestIsDropped) {
  kavrik::testing::ScratchDir dir;
  // Lengths of the line before its line feed: the longest one taken, then over the cap by one
  // byte, by less than a read and by several times the cap.
  for (const size_t length : {size_t{65535}, size_t{65536}, size_t{65537}, size_t{200} * 1024}) {
    SCOPED_TRACE(length);
    const std::string file =
        dir.write("long", std::string(length, 'a') + "\n right phrase \nlast\n");
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Pipe out;
    InputBuffer buffer(fd);
    auto first = getPasswordFrom("", out.w, buffer);
    auto second = getPasswordFrom("", out.w, buffer);
    auto third = getPasswordFrom("", out.w, buffer);
    ::close(fd);
    if (length < 65536) {
      EXPECT_FALSE(first.err);
      EXPECT_EQ(first.text.size(), length);
    } else {
      ASSERT_TRUE(first.err);
      EXPECT_EQ(first.err->text, "read /dev/stdin: line too long");
    }
    EXPECT_EQ(second.text.view(), "right phrase");
    EXPECT_FALSE(second.err);
    EXPECT_EQ(third.text.view(), "last");
    EXPECT_FALSE(third.err);
  }
}

TEST(GetPassword, InputWithoutAnyLineFeedStopsBeingRead) {
  // The zero device never ends and holds no line feed: one over-long line, then every later
  // read fails at once instead of skipping for ever.
  const int zero = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(zero, 0);
  InputBuffer buffer(zero);
  for (int i = 0; i < 3; ++i) {
    util::Secret line;
    Status err = buffer.readLine(line);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, "read /dev/stdin: line too long");
    EXPECT_EQ(line.size(), i == 0 ? size_t{64} * 1024 : 0);
  }
  ::close(zero);
}

TEST(GetPassword, ReadsStandardInput) {
  Pipe in;
  Pipe out;
  in.write(" from stdin \n");
  in.closeWrite();
  const int saved = ::dup(STDIN_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(in.r, STDIN_FILENO), STDIN_FILENO);
  auto got = GetPassword("? ", out.w);
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  EXPECT_EQ(got.text.view(), "from stdin");
  EXPECT_FALSE(got.err);
  EXPECT_EQ(out.readAll(), "? \n");
}

TEST(GetPassword, NullDeviceTakesTheTerminalPathAndEndsAtOnce) {
  const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(devnull, 0);
  Pipe out;
  InputBuffer buffer(devnull);
  auto got = getPasswordFrom("p: ", out.w, buffer);
  ::close(devnull);
  EXPECT_EQ(got.text.view(), "");
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err->text, "EOF");
  EXPECT_TRUE(got.noAnswerPossible) << "a device that is no terminal";
  EXPECT_EQ(out.readAll(), "p: \n");
}

// The end of input typed at a terminal (Ctrl-D) fails the prompt like any end of input, but
// someone is there: the prompt could have been answered.
TEST(GetPassword, EndOfInputTypedAtATerminalIsNoMissingTerminal) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios t{};
  ASSERT_EQ(::tcgetattr(slave, &t), 0);
  const char eof = static_cast<char>(t.c_cc[VEOF]);
  ASSERT_EQ(::write(master, &eof, 1), 1);
  Pipe out;
  InputBuffer buffer(slave);
  auto got = getPasswordFrom("p: ", out.w, buffer);
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err->text, "EOF");
  EXPECT_FALSE(got.noAnswerPossible);
  EXPECT_EQ(out.readAll(), "p: \n");
  ::close(slave);
  ::close(master);
}

TEST(GetPassword, TerminalEchoIsOnAgainAfterTheLine) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // Start with echo off: only the "echo" command can have switched it on again.
  termios t{};
  ASSERT_EQ(::tcgetattr(slave, &t), 0);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  ASSERT_EQ(::tcsetattr(slave, TCSANOW, &t), 0);
  const std::string typed = "  typed secret  \n";
  ASSERT_EQ(::write(master, typed.data(), typed.size()), ssize_t(typed.size()));
  const int flags = ::fcntl(slave, F_GETFL);
  ASSERT_EQ(::fcntl(slave, F_SETFL, flags | O_NONBLOCK), 0);

  Pipe out;
  InputBuffer buffer(slave);
  auto got = getPasswordFrom("Enter k pass phrase: ", out.w, buffer);
  EXPECT_EQ(got.text.view(), "typed secret");
  EXPECT_FALSE(got.err) << got.err->text;
  ASSERT_EQ(::tcgetattr(slave, &t), 0);
  EXPECT_NE(t.c_lflag & ECHO, 0u);
  EXPECT_EQ(::fcntl(slave, F_GETFL) & O_NONBLOCK, 0);  // left in blocking mode
  EXPECT_EQ(out.readAll(), "Enter k pass phrase: \n");
  ::close(slave);
  ::close(master);
}

TEST(GetPassword, TerminalEchoIsOffBeforeThePromptIsWritten) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios t{};
  ASSERT_EQ(::tcgetattr(slave, &t), 0);
  ASSERT_NE(t.c_lflag & ECHO, 0u);
  // A full pipe as out holds the prompt's write until the test reads: the echo state seen
  // while it waits is the one the prompt appears under.
  Pipe out;
  const int flags = ::fcntl(out.w, F_GETFL);
  ASSERT_EQ(::fcntl(out.w, F_SETFL, flags | O_NONBLOCK), 0);
  const std::string chunk(4096, 'f');
  size_t filled = 0;
  for (ssize_t n = 0; (n = ::write(out.w, chunk.data(), chunk.size())) > 0;) {
    filled += static_cast<size_t>(n);
  }
  ASSERT_EQ(::fcntl(out.w, F_SETFL, flags), 0);

  InputBuffer buffer(slave);
  PasswordResult got;
  std::thread prompter([&] { got = getPasswordFrom("Enter k pass phrase: ", out.w, buffer); });
  // There is no event for the command having run: watch the terminal until echo goes off,
  // giving up after a while (echo would stay on until the test drains the pipe).
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool off = false;
  while (!off && std::chrono::steady_clock::now() < giveUp) {
    off = ::tcgetattr(slave, &t) == 0 && (t.c_lflag & ECHO) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(off) << "echo still on while the prompt waits to be written";

  // No fatal check until the prompter has been joined.
  std::string drained(filled, '\0');
  for (size_t at = 0; at < filled;) {
    const ssize_t n = ::read(out.r, drained.data() + at, filled - at);
    EXPECT_GT(n, 0);
    at += n > 0 ? static_cast<size_t>(n) : filled;
  }
  const std::string typed = "secret\n";
  EXPECT_EQ(::write(master, typed.data(), typed.size()), ssize_t(typed.size()));
  prompter.join();
  EXPECT_EQ(got.text.view(), "secret");
  EXPECT_FALSE(got.err);
  EXPECT_EQ(out.readAll(), "Enter k pass phrase: \n");
  ASSERT_EQ(::tcgetattr(slave, &t), 0);
  EXPECT_NE(t.c_lflag & ECHO, 0u);
  ::close(slave);
  ::close(master);
}

}  // namespace
}  // namespace kavrik::config

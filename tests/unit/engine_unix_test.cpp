// UNIX socket listening and dialling: the socket file's takeover rules, its mode, its removal
// only while it is the one bound, the path limit, and the dial.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "engine/net.h"
#include "engine/tunnel.h"
#include "scratch_dir.h"
#include "util/socket_file.h"
#include "util/unique_fd.h"

namespace kavrik::engine {
namespace {

// A socket bound at path by this test; listening when listen is true.
util::UniqueFd bindAt(const std::string& path, bool listen) {
  // Close-on-exec keeps the descriptor out of programs started while the test runs.
  util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The extra byte copies the terminating zero. The length is not checked here, so path must fit
  // in sun_path together with that zero.
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0) << path;
  // A socket that is bound but not listening refuses connections. Its file therefore looks like
  // one whose server has gone once the descriptor closes, because closing does not unlink the
  // name.
  if (listen) {
    EXPECT_EQ(::listen(fd.get(), 4), 0);
  }
  return fd;
}

bool isSocket(const std::string& path) {
  // lstat looks at the name itself, so a symbolic link that leads to a socket does not count as
  // one.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Because of lstat, a dangling symbolic link counts as existing too.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(ListenEndpoint, IsThePathForAUnixSocket) {
  config::TCPListen l;
  l.Addr = "::1";
  l.Port = 443;
  // The IPv6 address gets brackets so that its own colons stay apart from the one before the port.
  EXPECT_EQ(listenEndpoint(l), "[::1]:443");
  l.Unix = "/run/kavrik/a.sock";  // address and port are then not used
  EXPECT_EQ(listenEndpoint(l), "unix:/run/kavrik/a.sock");
  l.Unix = "@name";
  EXPECT_EQ(listenEndpoint(l), "unix:@name");
}

TEST(UnixMode, ReadsOctalTextOnly) {
  struct Case {
    const char* text;
    // Two layers are told apart here: ok says whether the text was accepted, and an accepted text
    // may still give no mode, as the empty text does.
    std::optional<uint32_t> want;  // nullopt with ok: none
    bool ok;
  } cases[] = {
      {"", std::nullopt, true},
      {"0660", 0660, true},
      {"600", 0600, true},
      {"07777", 07777, true},
      {"0", 0, true},
      {"0668", std::nullopt, false},
      {"rw-rw----", std::nullopt, false},
      {"010000", std::nullopt, false},
      {" 0660", std::nullopt, false},
      {"-1", std::nullopt, false},
  };
  for (const auto& c : cases) {
    // The accepted texts end at 07777, the permission bits with set-user-ID, set-group-ID and
    // sticky. 010000 is one more than that and is refused, as is the digit 8 in 0668.
    const auto got = parseUnixMode(c.text);
    ASSERT_EQ(got.ok(), c.ok) << c.text;
    if (c.ok) {
      // *got is itself an optional, so this compares "no mode" as well as a number.
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      EXPECT_EQ(got.error().text,
                "invalid unix-mode \"" + std::string(c.text) + "\" (octal, such as \"0660\")");
    }
  }
}

TEST(ListenUnix, TakesOverOnlyASocketNobodyAnswersOn) {
  testing::ScratchDir dir;
  const std::string stale = dir.path() + "/stale.sock";
  (void)bindAt(stale, false);  // closed at once: a socket file left by a process that ended
  const std::string served = dir.path() + "/served.sock";
  // Held to the end of the test, so that somebody still answers on this path when listenUnix tries
  // it.
  const util::UniqueFd server = bindAt(served, true);
  const std::string regular = testing::writeFile(dir.path() + "/regular", "data");
  const std::string missingDir = dir.path() + "/no/such/dir.sock";

  // The stale name still exists, and a plain bind would fail on it with "Address already in use".
  // Success here means the old file was cleared away first.
  auto took = listenUnix(stale, std::nullopt);
  ASSERT_TRUE(took.ok()) << took.error().text;
  EXPECT_TRUE(isSocket(stale));

  struct Refusal {
    std::string path, want;
  } refusals[] = {
      {served, "listen unix " + served + ": bind: Address already in use"},
      {regular, "listen unix " + regular +
                    ": bind: the path exists and is not a socket; it is left in place"},
      {missingDir, "listen unix " + missingDir + ": bind: No such file or directory"},
  };
  // The three refusals differ in cause: a live listener, a file that is no socket, and a parent
  // directory that does not exist.
  for (const auto& r : refusals) {
    auto got = listenUnix(r.path, std::nullopt);
    ASSERT_FALSE(got.ok()) << r.path;
    EXPECT_EQ(got.error().text, r.want);
  }
  // A refusal must not have cost anything: the served socket's file is still there and the regular
  // file keeps its contents.
  EXPECT_TRUE(isSocket(served));
  std::ifstream f(regular);
  std::string text;
  f >> text;
  EXPECT_EQ(text, "data");
}

TEST(ListenUnix, RefusesPathsASocketAddressCannotHold) {
  testing::ScratchDir dir;
  std::string fits = dir.path() + "/";
  // Pads the name so that the whole path is exactly kMaxUnixPath bytes. With a limit of 107 and a
  // 30-byte prefix, for example, 77 letters are added.
  fits += std::string(kMaxUnixPath - fits.size(), 'a');
  // One byte over the limit, so the two paths test both sides of the boundary.
  const std::string tooLong = fits + "b";
  auto ok = listenUnix(fits, std::nullopt);
  EXPECT_TRUE(ok.ok()) << ok.error().text;
  struct Case {
    std::string path, want;
  } cases[] = {
      {tooLong, "listen unix " + tooLong + ": socket path longer than 107 bytes"},
      {"@" + std::string(kMaxUnixPath + 1, 'n'), "listen unix @" +
                                                     std::string(kMaxUnixPath + 1, 'n') +
                                                     ": socket path longer than 107 bytes"},
      {"", "listen unix : empty socket path"},
      {"@", "listen unix @: empty socket path"},
  };
  // The abstract case carries kMaxUnixPath + 1 letters after the "@". A lone "@" has no name
  // behind it and counts as empty, just like the empty text.
  for (const auto& c : cases) {
    auto got = listenUnix(c.path, std::nullopt);
    ASSERT_FALSE(got.ok()) << c.path;
    EXPECT_EQ(got.error().text, c.want);
  }
  EXPECT_FALSE(exists(tooLong));
}

TEST(ListenUnix, GivesTheModeAndRemovesOnlyItsOwnFile) {
  testing::ScratchDir dir;
  // A fixed mask makes the case without a mode predictable: 0777 less 022 gives 0755. The explicit
  // 0777 must come out whole, which shows that a requested mode is not cut by the mask.
  const mode_t old = ::umask(022);
  struct Case {
    std::optional<uint32_t> mode;
    mode_t want;
  } cases[] = {{0660, 0660}, {0600, 0600}, {0777, 0777}, {std::nullopt, 0755}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = dir.path() + "/m" + std::to_string(n++);
    auto got = listenUnix(path, c.mode);
    ASSERT_TRUE(got.ok()) << got.error().text;
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want) << path;
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_gid, ::getegid());
    // A filesystem socket comes with a file holder, and letting go of that holder is what removes
    // the name.
    ASSERT_TRUE(got->file);
    got->file.reset();  // the last holder lets go: removed
    EXPECT_FALSE(exists(path));
  }
  // The umask in force is the caller's again.
  EXPECT_EQ(::umask(old), 022);

  // A path that holds another file by the time of the removal keeps it.
  const std::string path = dir.path() + "/replaced.sock";
  // The holder stays alive while its file is unlinked and another socket is bound under the same
  // name. remove must notice the change, return false and leave the newcomer's file.
  auto first = listenUnix(path, std::nullopt);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(::unlink(path.c_str()), 0);
  const util::UniqueFd other = bindAt(path, true);
  EXPECT_FALSE(first->file->remove());
  EXPECT_TRUE(isSocket(path));
  // And removal happens once: a second call does nothing.
  const std::string again = dir.path() + "/again.sock";
  auto second = listenUnix(again, std::nullopt);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->file->remove());
  // The name is free after the first removal, so a new owner can bind it. The second remove must
  // not take that owner's file.
  const util::UniqueFd newcomer = bindAt(again, true);
  EXPECT_FALSE(second->file->remove());
  EXPECT_TRUE(isSocket(again));
}

TEST(ListenUnix, AnAbstractNameHasNoFile) {
  // Abstract names are shared by the whole network namespace, so the process id keeps test
  // processes running side by side from colliding.
  const std::string name = "@kavrik-unit-" + std::to_string(::getpid());
  auto got = listenUnix(name, std::nullopt);
  ASSERT_TRUE(got.ok()) << got.error().text;
  EXPECT_FALSE(got->file);
  // got still holds the name, and with no file there is nothing stale to take over, so the second
  // bind fails.
  auto busy = listenUnix(name, std::nullopt);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().text, "listen unix " + name + ": bind: Address already in use");
}

class DialUnixTest : public ::testing::Test {
 protected:
  // Runs one dial to its end and hands back its result. The optional stays empty if the coroutine
  // ends without storing one, which the callers check before looking at the result.
  std::optional<Result<StreamSocket>> dial(const std::string& address) {
    std::optional<Result<StreamSocket>> out;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          out.emplace(co_await dialStream(address, true, DialDeadline::fromSeconds(5)));
        },
        asio::detached);
    // Returns when no work is left, so the references the coroutine holds to address and out are
    // no longer used when dial returns.
    ctx.run();
    // A context that ran out of work stays stopped, and the next run would return at once without
    // dialling. The test dials several times on one context.
    ctx.restart();
    return out;
  }
  asio::io_context ctx{1};
};

TEST_F(DialUnixTest, ConnectsToPathsAndAbstractNamesAndNamesTheFailure) {
  testing::ScratchDir dir;
  const std::string path = dir.path() + "/b.sock";
  auto listener = listenUnix(path, std::nullopt);
  ASSERT_TRUE(listener.ok());
  const std::string name = "@kavrik-dial-" + std::to_string(::getpid());
  auto abstract = listenUnix(name, std::nullopt);
  ASSERT_TRUE(abstract.ok());
  for (const std::string& p : {path, name}) {
    // Both kinds of name go through the same address text, with the abstract one keeping its "@".
    auto s = dial(unixAddressText(p));
    ASSERT_TRUE(s && s->ok()) << p << ": " << (*s).error().text;
    EXPECT_TRUE((*s)->is_open());
  }
  const std::string missing = dir.path() + "/missing.sock";
  struct Case {
    std::string path, want;
  } cases[] = {
      {missing, "dial unix " + missing + ": connect: No such file or directory"},
      {std::string(200, 'x'),
       "dial unix " + std::string(200, 'x') + ": socket path longer than 107 bytes"},
  };
  // The first failure comes from the connect call and names it. The 200-byte path is refused for
  // its length, so its message has no "connect" step.
  for (const auto& c : cases) {
    auto s = dial(unixAddressText(c.path));
    ASSERT_TRUE(s && !s->ok());
    EXPECT_EQ(s->error().text, c.want);
  }
  // The dial never touches the path.
  EXPECT_TRUE(isSocket(path));
}

}  // namespace
}  // namespace kavrik::engine

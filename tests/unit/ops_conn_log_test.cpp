#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "ops/conn_log.h"
#include "scratch_dir.h"

namespace kavrik::ops {
namespace {

TEST(ConnLog, EscapesValues) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"plain.example", "plain.example"},
      {"", ""},
      {"a b", "\"a b\""},
      {"k=v", "\"k=v\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"tab\there", "tab\\x09here"},
      {"nl\nx", "nl\\x0ax"},
      {std::string("nul\0z", 5), "nul\\x00z"},
      {"del\x7f", "del\\x7f"},
      {"\xff\xfe", "\\xff\\xfe"},                          // not UTF-8
      {"caf\xc3\xa9", "caf\xc3\xa9"},                      // UTF-8 stays as it is
      {"\xc3", "\\xc3"},                                   // a sequence cut short
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                 // a surrogate
      {"CN=a b,O=\x01", "\"CN=a b,O=\\x01\""},             // quoted and escaped
      {"evil\" reason=stop", "\"evil\\\" reason=stop\""},  // cannot forge a field
      // Controls that reorder what a terminal shows, each byte escaped; their neighbours kept.
      {"\xd8\x9c", "\\xd8\\x9c"},                                      // U+061C
      {"\xe2\x80\x8e\xe2\x80\x8f", "\\xe2\\x80\\x8e\\xe2\\x80\\x8f"},  // U+200E, U+200F
      {"a\xe2\x80\xaa\xe2\x80\xae"
       "b",
       "a\\xe2\\x80\\xaa\\xe2\\x80\\xaeb"},                              // U+202A, U+202E
      {"\xe2\x81\xa6x\xe2\x81\xa9", "\\xe2\\x81\\xa6x\\xe2\\x81\\xa9"},  // U+2066, U+2069
      {"\xe2\x80\x8d\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xaa",
       "\xe2\x80\x8d\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xaa"},  // U+200D, U+2029, U+202F, U+206A
      {"evil\xe2\x80\xae reason=stop", "\"evil\\xe2\\x80\\xae reason=stop\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeLogValue(c.in), c.want) << c.in;
  }
}

TEST(ConnLog, TimeIsUtcWithMilliseconds) {
  using namespace std::chrono;
  const system_clock::time_point t{milliseconds(1767323045678)};
  EXPECT_EQ(rfc3339Millis(t), "2026-01-02T03:04:05.678Z");
  EXPECT_EQ(rfc3339Millis(system_clock::time_point{milliseconds(5)}), "1970-01-01T00:00:00.005Z");
}

TEST(ConnLog, LinesInFixedOrder) {
  ConnRecord r;
  r.time = std::chrono::system_clock::time_point{std::chrono::milliseconds(1767323045678)};
  r.tunnel = 1;
  r.name = "<:8443 -> 127.0.0.1:80>";
  r.client = "[::1]:50000";
  r.backend = "127.0.0.1:80";
  r.up = 12;
  r.down = 3456;
  r.ms = 7;
  r.end = "client";
  r.reason = "client-eof";
  EXPECT_EQ(formatConnLine(r),
            "time=2026-01-02T03:04:05.678Z tunnel=1 name=\"<:8443 -> 127.0.0.1:80>\" "
            "client=[::1]:50000 backend=127.0.0.1:80 up=12 down=3456 ms=7 end=client "
            "reason=client-eof\n");
  r.tls = true;
  r.version = "TLSv1.3";
  r.cipher = "TLS_AES_128_GCM_SHA256";
  r.sni = "a\x1b[31m";
  r.subject = "CN=client,O=Example";
  r.verified = "none";
  r.reason = "handshake:certificate required";
  r.end = "";
  EXPECT_EQ(formatConnLine(r),
            "time=2026-01-02T03:04:05.678Z tunnel=1 name=\"<:8443 -> 127.0.0.1:80>\" "
            "client=[::1]:50000 backend=127.0.0.1:80 tls=TLSv1.3 cipher=TLS_AES_128_GCM_SHA256 "
            "sni=a\\x1b[31m alpn= subject=\"CN=client,O=Example\" verified=none pin= up=12 "
            "down=3456 ms=7 end= reason=\"handshake:certificate required\"\n");
  // A client named by a load balancer's PROXY header: the balancer follows as the peer.
  r.tls = false;
  r.client = "192.0.2.7:50123";
  r.peer = "127.0.0.1:40000";
  r.reason = "denied:address";
  EXPECT_EQ(formatConnLine(r),
            "time=2026-01-02T03:04:05.678Z tunnel=1 name=\"<:8443 -> 127.0.0.1:80>\" "
            "client=192.0.2.7:50123 peer=127.0.0.1:40000 backend=127.0.0.1:80 up=12 down=3456 "
            "ms=7 end= reason=denied:address\n");
  // A client of a UNIX listener: its user and process follow the client field.
  r.tls = false;
  r.peer.clear();
  r.client = "unix:/run/kavrik/a b.sock";
  r.peerUid = 1000;
  r.peerPid = 4242;
  r.reason = "client-eof";
  EXPECT_EQ(formatConnLine(r),
            "time=2026-01-02T03:04:05.678Z tunnel=1 name=\"<:8443 -> 127.0.0.1:80>\" "
            "client=\"unix:/run/kavrik/a b.sock\" peer-uid=1000 peer-pid=4242 "
            "backend=127.0.0.1:80 up=12 down=3456 ms=7 end= reason=client-eof\n");
}

// A tunnel with alternates: the backend used, then how many were tried.
TEST(ConnLog, AttemptsFollowTheBackendWhenCounted) {
  ConnRecord r;
  r.time = std::chrono::system_clock::time_point{std::chrono::milliseconds(1767323045678)};
  r.name = "<:1 -> a:2>";
  r.client = "127.0.0.1:5";
  r.backend = "b:3";
  r.attempts = 2;
  r.reason = "backend-eof";
  EXPECT_EQ(formatConnLine(r),
            "time=2026-01-02T03:04:05.678Z tunnel=0 name=\"<:1 -> a:2>\" client=127.0.0.1:5 "
            "backend=b:3 attempts=2 up=0 down=0 ms=0 end= reason=backend-eof\n");
}

// A file that cannot be opened reads as an empty string, so it shows up as a text mismatch in the
// caller.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(LogSink, AppendsWholeLinesFromManyThreads) {
  testing::ScratchDir dir;
  const std::string path = dir.path() + "/conn log";
  testing::writeFile(path, "earlier line\n");
  {
    LogSink sink;
    ASSERT_FALSE(sink.open(path));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&sink, t] {
        for (int i = 0; i < 200; ++i) {
          sink.write("thread=" + std::to_string(t) + " line=" + std::to_string(i) +
                     std::string(100, 'x') + "\n");
        }
      });
    }
    // The writers hold a reference to the sink, so they must finish before the scope ends and
    // destroys it.
    for (auto& th : threads) {
      th.join();
    }
  }  // the destructor writes what is still queued
  std::istringstream in(slurp(path));
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "earlier line");
  int count = 0;
  int next[4] = {};
  while (std::getline(in, line)) {
    int t = -1, i = -1;
    ASSERT_EQ(sscanf(line.c_str(), "thread=%d line=%d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < 4);
    EXPECT_EQ(i, next[t]++);  // each thread's lines in its order
    // The prefix contains no x, so the first one starts the padding and exactly 100 characters
    // must follow; torn or merged lines break this.
    EXPECT_EQ(line.size(), line.find('x') + 100);
    ++count;
  }
  EXPECT_EQ(count, 800);
}

TEST(LogSink, ReopensAfterRotation) {
  testing::ScratchDir dir;
  const std::string path = dir.path() + "/conn.log";
  LogSink sink;
  ASSERT_FALSE(sink.open(path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  sink.write("one\n");
  sink.flush();
  std::filesystem::rename(path, path + ".1");
  // The open descriptor follows the renamed file, so "two" still lands in conn.log.1 until reopen
  // creates a new file at the old path.
  sink.write("two\n");
  sink.flush();
  ASSERT_FALSE(sink.reopen());
  sink.write("three\n");
  sink.flush();
  EXPECT_EQ(slurp(path + ".1"), "one\ntwo\n");
  EXPECT_EQ(slurp(path), "three\n");

  // A path that cannot be opened any more keeps the old file.
  std::filesystem::remove(path);
  // A directory in the file's place makes opening for writing fail even for root, which permission
  // bits would not.
  std::filesystem::create_directory(path);
  const auto err = sink.reopen();
  ASSERT_TRUE(err);
  EXPECT_NE(err->text.find(path), std::string::npos);
  sink.write("four\n");
  sink.flush();
  EXPECT_EQ(slurp(path + ".1"), "one\ntwo\n");
}

TEST(LogSink, OpenFailureNamesThePath) {
  LogSink sink;
  const auto err = sink.open("/nonexistent-dir/kavrik/conn.log");
  ASSERT_TRUE(err);
  EXPECT_NE(err->text.find("/nonexistent-dir/kavrik/conn.log"), std::string::npos);
  EXPECT_FALSE(sink.isOpen());
  // Writing to a sink that never opened must be harmless.
  sink.write("ignored\n");
}

// A reader that has stopped reading must not hold up the writers: once the queue is full,
// lines are dropped, and what is written stays whole and in order.
TEST(LogSink, StalledReaderDropsInsteadOfBlocking) {
  testing::ScratchDir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The read end comes first and is non-blocking: this open then needs no writer, and the sink's
  // open finds a reader present.
  util::UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
  ASSERT_TRUE(reader);
  auto sink = std::make_unique<LogSink>();
  ASSERT_FALSE(sink->open(fifo));
  const std::string body(1000, 'y');
  int sent = 0;
  while (sink->dropped() == 0) {
    sink->write("n=" + std::to_string(sent++) + " " + body + "\n");
    // Bounds the loop should the sink never report a drop.
    ASSERT_LT(sent, 100000);
  }
  // Drain in the background while the sink writes what it kept.
  std::string got;
  std::thread drain([&] {
    ::fcntl(reader.get(), F_SETFL, 0);
    char buf[65536];
    ssize_t n;
    // The descriptor was made blocking above; otherwise an empty pipe would return -1 and end the
    // loop early. Now it ends at end of file, once the sink closes its side.
    while ((n = ::read(reader.get(), buf, sizeof buf)) > 0) {
      got.append(buf, static_cast<size_t>(n));
    }
  });
  sink.reset();  // all kept lines written, the write end closed
  drain.join();
  std::istringstream in(got);
  std::string line;
  int expect = 0;
  while (std::getline(in, line)) {
    int n = -1;
    ASSERT_EQ(sscanf(line.c_str(), "n=%d", &n), 1);
    // Kept lines must number 0, 1, 2 without a gap, so a full queue loses the newest line, not
    // older ones.
    EXPECT_EQ(n, expect++);
    EXPECT_EQ(line.substr(line.find(' ') + 1), body);
  }
  EXPECT_GT(expect, 0);
  EXPECT_LT(expect, sent);
}

// A file that takes a line only in part (a full disk; here the file size limit) keeps the
// fragment a line of its own: the next line that goes out starts with a line feed. Every line
// lost counts, and each outage is told once, at its first loss.
TEST(LogSink, ALineWrittenInPartStaysALineOfItsOwn) {
  testing::ScratchDir dir;
  const std::string path = dir.path() + "/conn.log";
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Past the limit, write(2) fails with EFBIG rather than the signal ending the process.
  struct Restore {
    rlimit limit;
    void (*handler)(int);
    ~Restore() {
      ::setrlimit(RLIMIT_FSIZE, &limit);
      std::signal(SIGXFSZ, handler);
    }
  } restore{saved, std::signal(SIGXFSZ, SIG_IGN)};
  const auto limitTo = [&saved](rlim_t bytes) {
    const rlimit l{bytes, saved.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &l), 0);
  };

  std::vector<std::string> told;
  LogSink sink;
  sink.onOutage([&told](const Error& e) { told.push_back(e.text); });
  ASSERT_FALSE(sink.open(path));
  const auto put = [&sink](const std::string& line) {
    sink.write(line);
    sink.flush();
  };
  put("first line\n");
  limitTo(16);
  put("second line\n");  // 5 bytes go out
  put("third line\n");   // none
  limitTo(saved.rlim_cur);
  put("fourth line\n");
  EXPECT_EQ(slurp(path), "first line\nsecon\nfourth line\n");
  EXPECT_EQ(sink.dropped(), 2u);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], "write " + path + ": File too large");

  // A line whose line feed alone went out ends the fragment; a new outage is told again.
  limitTo(slurp(path).size() + 3);
  put("fifth line\n");  // "fif"
  limitTo(slurp(path).size() + 1);
  put("sixth line\n");    // only the line feed that ends "fif"
  put("seventh line\n");  // none
  limitTo(saved.rlim_cur);
  put("eighth line\n");
  EXPECT_EQ(slurp(path), "first line\nsecon\nfourth line\nfif\neighth line\n");
  EXPECT_EQ(sink.dropped(), 5u);
  EXPECT_EQ(told.size(), 2u);
}

// Lines the queue had no room for are told once per outage as well.
TEST(LogSink, AFullQueueIsToldOncePerOutage) {
  testing::ScratchDir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  util::UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
  ASSERT_TRUE(reader);
  std::vector<std::string> told;
  auto sink = std::make_unique<LogSink>();
  sink->onOutage([&told](const Error& e) { told.push_back(e.text); });
  ASSERT_FALSE(sink->open(fifo));
  const std::string body(1000, 'z');
  int sent = 0;
  while (sink->dropped() < 3) {
    sink->write(body + "\n");
    ASSERT_LT(++sent, 100000);
  }
  EXPECT_EQ(told, std::vector<std::string>{"more lines wait than the queue holds"});
  ::fcntl(reader.get(), F_SETFL, 0);
  std::thread drain([&reader] {
    char buf[65536];
    while (::read(reader.get(), buf, sizeof buf) > 0) {
    }
  });
  sink.reset();
  drain.join();
}

}  // namespace
}  // namespace kavrik::ops

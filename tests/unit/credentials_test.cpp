/*
 * Fills configuration records from files made for the purpose and checks what comes back: names,
 * file contents, pass phrases, prompts, warnings and the returned failure. The loading tests build
 * keys and certificates in a temporary directory with the openssl command, then put a pipe, the
 * null device or a pseudo-terminal on standard input through Redirect while drain collects the
 * prompts from standard error. Those descriptors belong to the whole process, so each redirection
 * is kept to a short block. The remaining tests compare the list of reloaded files with what a
 * reload really needs, and check how log and PID file names are made absolute.
 */
#include "config/credentials.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "fixture_keys.h"
#include "pki/x509_keypair.h"
#include "temp_shell.h"

namespace kavrik::config {
namespace {

using kavrik::testing::TempDir;

// Points a standard descriptor at another one for the life of the object.
class Redirect {
 public:
  // The old descriptor is duplicated in the initialiser, before dup2 closes it under the target
  // number; the other way round there would be nothing left to restore.
  Redirect(int target, int fd) : target_(target), saved_(::dup(target)) { ::dup2(fd, target); }
  ~Redirect() {
    ::dup2(saved_, target_);
    ::close(saved_);
  }
  // A copy would restore the target twice and close saved_ twice, the second time perhaps hitting
  // an unrelated descriptor that had reused the number.
  Redirect(const Redirect&) = delete;
  Redirect& operator=(const Redirect&) = delete;

 private:
  int target_;
  int saved_;
};

// Reads until the end of input or an error. A pipe reports its end only when every copy of its
// write end is closed, so callers end their Redirect and close their own copy first, or this
// blocks.
std::string drain(int fd) {
  std::string out;
  std::array<char, 256> buf{};
  ssize_t n = 0;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
    out.append(buf.data(), static_cast<size_t>(n));
  }
  return out;
}

// What a successful load writes back into the record: resolved names, file contents, the
// typed pass phrase, normalised policies and rebuilt CA lists; and what it leaves alone.
TEST(LoadFiles, WritesWhatItLoadedBackIntoTheRecord) {
  TempDir dir;
  kavrik::testing::copyFixtureKeys(dir.path(), {"rsa.pem", "rsa_aes128.pem"});
  // The directory x has to exist: the second tunnel names its certificate through x/.. and that
  // absolute name is not cleaned, so the system walks through x when opening it.
  dir.sh(
      "mv rsa.pem key.pem && mv rsa_aes128.pem enc.pem"
      " && openssl req -x509 -new -key key.pem -subj /CN=k -days 2 -out cert.pem && mkdir x");
  const std::string& d = dir.path();
  // A configured pass phrase that surely fails on the padding, so that the prompt follows.
  std::string wrong = "wrong";
  while (true) {
    // A wrong pass phrase decrypts to valid-looking padding by chance about once in 256 and then
    // gives another error than kWrongPassphrase, so marks are appended until the padding check
    // itself fails.
    auto r = pki::decryptPemBlock(*pki::decodePem(dir.read("enc.pem")), wrong);
    if (!r.ok() && r.error().text == pki::kWrongPassphrase) {
      break;
    }
    wrong += "!";
  }

  Config cfg;
  Tunnel t0;
  // The members are certificate name, key name, the two contents that loading fills in, and the
  // pass phrase. Both names carry a step up from the configuration's directory.
  t0.Listen.Certs = {{" ../cert.pem\t", "../enc.pem", "", "", wrong}};
  t0.Listen.ClientAuth = " Required ";
  t0.Listen.ClientVerify =
      "\xc2\xa0"
      "Cert ";  // a no-break space first
  t0.Listen.CACerts = {{" ./../cert.pem ", d + "//cert.pem"}};
  // Hand-written data must be replaced, not added to: with two CA names the list ends with two
  // entries, not three.
  t0.Listen.CADatas = {{{"hand", "written"}}};
  t0.Connect.ServerVerify = " SKIP";
  // None of these files exists, so an attempt to read them would make the load fail.
  t0.Connect.Certs = {{" missing.pem", "missing.key", "kept", "kept", "kept"}};
  t0.Connect.CACerts = {{" missing-ca.pem"}};
  t0.Connect.CADatas = {{{"hand", "written"}}};
  Tunnel t1;
  t1.Connect.ConnectTLS = true;
  // This key is not encrypted, so its pass phrase is neither needed nor changed and causes no
  // second prompt.
  t1.Connect.Certs = {{d + "/x/../cert.pem ", " " + d + "/key.pem", "", "", "unused"}};
  t1.Connect.CACerts = std::vector<std::string>{};
  t1.Connect.CADatas = {{{"hand", "written"}}};
  cfg.Tunnels = {{t0, t1}};

  std::array<int, 2> in{};
  std::array<int, 2> err{};
  ASSERT_EQ(::pipe(in.data()), 0);
  ASSERT_EQ(::pipe(err.data()), 0);
  const std::string typed = " secret \n";
  // The nine bytes fit in the pipe's buffer, so writing before anyone reads does not block. With
  // the write end closed afterwards, a further read would see the end instead of waiting.
  ASSERT_EQ(::write(in[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  ::close(in[1]);
  console::Recorder out;
  {
    // Both redirections must end with this block: standard error would otherwise remain a second
    // write end of the pipe, and drain would never see its end.
    Redirect stdinFromPipe(STDIN_FILENO, in[0]);
    Redirect stderrToPipe(STDERR_FILENO, err[1]);
    // The directory sub is never created. Joined to it, ../cert.pem is reduced to cert.pem in the
    // parent as text, before the file is opened.
    EXPECT_FALSE(loadFiles(cfg, d + "/sub/c.json", out));
  }
  EXPECT_EQ(out.text(), "");
  ::close(in[0]);
  ::close(err[1]);
  // One prompt only, showing the key's name trimmed but not resolved.
  EXPECT_EQ(drain(err[0]), "Enter ../enc.pem pass phrase: \n");
  ::close(err[0]);

  const Tunnel& a = (*cfg.Tunnels)[0];
  EXPECT_EQ(a.Listen.ClientAuth, "required");
  EXPECT_EQ(a.Listen.ClientVerify, "cert");
  // The policy is normalised even for a tunnel that connects without TLS, unlike the file lists
  // beside it.
  EXPECT_EQ(a.Connect.ServerVerify, "skip");
  const CertKeyPair& e = (*a.Listen.Certs)[0];
  EXPECT_EQ(e.CertFile, d + "/cert.pem");
  EXPECT_EQ(e.KeyFile, d + "/enc.pem");
  EXPECT_EQ(e.CertPem, dir.read("cert.pem"));
  EXPECT_EQ(e.KeyPem, dir.read("enc.pem"));
  EXPECT_EQ(e.Passphrase, "secret");
  // Relative names are cleaned; an absolute one is only trimmed.
  EXPECT_EQ(*a.Listen.CACerts, (std::vector<std::string>{d + "/cert.pem", d + "//cert.pem"}));
  ASSERT_TRUE(a.Listen.CADatas);
  ASSERT_EQ(a.Listen.CADatas->size(), 2u);
  EXPECT_EQ((*a.Listen.CADatas)[1].CertFile, d + "//cert.pem");
  EXPECT_EQ((*a.Listen.CADatas)[1].CertPem, dir.read("cert.pem"));
  // Without TLS the connect side stays as it was decoded.
  const CertKeyPair& untouched = (*a.Connect.Certs)[0];
  EXPECT_EQ(untouched.CertFile, " missing.pem");
  EXPECT_EQ(untouched.CertPem, "kept");
  EXPECT_EQ(*a.Connect.CACerts, std::vector<std::string>{" missing-ca.pem"});
  EXPECT_EQ((*a.Connect.CADatas)[0].CertFile, "hand");

  const Tunnel& b = (*cfg.Tunnels)[1];
  const CertKeyPair& client = (*b.Connect.Certs)[0];
  EXPECT_EQ(client.CertFile, d + "/x/../cert.pem");
  EXPECT_EQ(client.KeyFile, d + "/key.pem");
  EXPECT_EQ(client.KeyPem, dir.read("key.pem"));
  EXPECT_EQ(client.Passphrase, "unused");
  // An empty list of CA names also drops the hand-written data; an absent list and an empty one
  // both count as dropped.
  EXPECT_TRUE(!b.Connect.CADatas || b.Connect.CADatas->empty());
  EXPECT_TRUE(!b.Listen.CADatas || b.Listen.CADatas->empty());
}

// An encrypted key whose configured pass phrase does not open it, and a standard input that
// cannot answer the prompts: when it is no terminal and has nothing left, that is said before
// the failure blames the pass phrase; a phrase read, or a terminal, leaves the failure alone.
TEST(LoadFiles, SaysWhenNoPassPhraseCouldBeRead) {
  TempDir dir;
  kavrik::testing::copyFixtureKeys(dir.path(), {"rsa.pem", "rsa_aes128_right.pem"});
  dir.sh(
      "mv rsa_aes128_right.pem enc.pem"
      " && openssl req -x509 -new -key rsa.pem -subj /CN=k -days 2 -out cert.pem");
  const std::string& d = dir.path();
  const std::string failed =
      "WARNING: Failed to load server certificate: cert.pem.\n"
      "         Error: x509: decryption password incorrect.\n";
  const std::string noneRead =
      "WARNING: No pass phrase could be read for enc.pem: standard input is not a terminal.\n";
  // The pipe and the null device can run out of input without being a terminal; only the
  // pseudo-terminal passes for one.
  enum class Input { Pipe, NullDevice, Terminal };
  struct Case {
    const char* what;
    Input input;
    std::string sent;  // through the pipe, or typed at the terminal
    std::string said;
  } cases[] = {
      {"empty pipe", Input::Pipe, "", noneRead + failed},
      {"one wrong phrase, then the end", Input::Pipe, "wrong\n", failed},
      {"null device", Input::NullDevice, "", noneRead + failed},
      {"end of input typed twice at a terminal", Input::Terminal, "", failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Config cfg;
    Tunnel t;
    t.Listen.Certs = {{"cert.pem", "enc.pem", "", "", "wrong"}};
    cfg.Tunnels = {{t}};
    int in = -1;
    int master = -1;
    if (c.input == Input::Pipe) {
      std::array<int, 2> p{};
      ASSERT_EQ(::pipe(p.data()), 0);
      // An empty row writes nothing and gets 0 back, which equals its size, so the check holds for
      // it too.
      ASSERT_EQ(::write(p[1], c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
      ::close(p[1]);
      in = p[0];
    } else if (c.input == Input::NullDevice) {
      in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    } else {
      ASSERT_EQ(::openpty(&master, &in, nullptr, nullptr, nullptr), 0);
      termios term{};
      ASSERT_EQ(::tcgetattr(in, &term), 0);
      // A terminal in line mode turns this character, typed on an empty line, into a read of zero
      // bytes. Each ends just one read, hence two; the character is taken from the terminal's own
      // settings.
      const std::string eofs(2, static_cast<char>(term.c_cc[VEOF]));
      ASSERT_EQ(::write(master, eofs.data(), eofs.size()), 2);
    }
    ASSERT_GE(in, 0);
    std::array<int, 2> err{};
    ASSERT_EQ(::pipe(err.data()), 0);
    console::Recorder out;
    console::Fatal end;
    {
      Redirect stdinFrom(STDIN_FILENO, in);
      Redirect stderrToPipe(STDERR_FILENO, err[1]);
      end = loadFiles(cfg, d + "/c.json", out);
    }
    ::close(err[1]);
    const std::string prompts = drain(err[0]);
    ::close(err[0]);
    ::close(in);
    if (master >= 0) {
      ::close(master);
    }
    ASSERT_TRUE(end);
    EXPECT_EQ(end->code, 2);
    EXPECT_EQ(out.text(), c.said);
    // The prompt appears in every row, even where nothing can be read; the number of prompts is
    // left open.
    EXPECT_NE(prompts.find("Enter enc.pem pass phrase: "), std::string::npos) << prompts;
  }
}

}  // namespace
}  // namespace kavrik::config

namespace kavrik::config {
namespace {

// The connection log and the PID file are named like credential files, and carried absolute.
// The list of what a reload reads is the reload's own: taking away any file on it fails
// reloadFiles, and taking away another file the record names does not.
TEST(ReloadedFiles, AreTheFilesReloadFilesReads) {
  TempDir dir;
  kavrik::testing::copyFixtureKeys(dir.path(), {"rsa.pem"});
  dir.sh(
      "openssl req -x509 -new -key rsa.pem -subj /CN=k -days 2 -out cert.pem"
      " && for s in l c; do cp cert.pem $s.crt && cp rsa.pem $s.key && cp cert.pem $s-ca.pem;"
      " done");
  // reloadFiles receives no configuration path to resolve names against, so the names are absolute
  // from the start.
  const auto at = [&dir](const char* name) { return dir.file(name); };
  const std::vector<std::string> listen = {at("l.crt"), at("l.key"), at("l-ca.pem")};
  const std::vector<std::string> connect = {at("c.crt"), at("c.key"), at("c-ca.pem")};
  for (const bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "TLS backend" : "plain backend");
    Tunnel t;
    t.Listen.Certs = std::vector<CertKeyPair>{{listen[0], listen[1], "", "", ""}};
    t.Listen.CACerts = std::vector<std::string>{listen[2]};
    t.Connect.ConnectTLS = tls;
    t.Connect.Certs = std::vector<CertKeyPair>{{connect[0], connect[1], "", "", ""}};
    t.Connect.CACerts = std::vector<std::string>{connect[2]};
    // Order counts in the comparison: certificate, key and CA file of the listening side, then the
    // same three of the connecting side if it uses TLS. That makes six names with TLS and three
    // without.
    std::vector<std::string> expected = listen;
    if (tls) {
      expected.insert(expected.end(), connect.begin(), connect.end());
    }
    const std::vector<std::string> files = reloadedFiles(t);
    EXPECT_EQ(files, expected);
    Tunnel whole = t;
    // With every file in place the reload must succeed, so that a failure below can be put down to
    // the one file taken away.
    ASSERT_FALSE(reloadFiles(whole).has_value());
    std::vector<std::string> named = listen;
    named.insert(named.end(), connect.begin(), connect.end());
    // All six files are tried in both rounds. In the plain round, losing c.key must leave the
    // reload working, as the name is not on the list.
    for (const std::string& f : named) {
      std::filesystem::rename(f, f + ".away");
      Tunnel copy = t;
      const bool failed = reloadFiles(copy).has_value();
      // The file is put back before the next name is tried, so one file at a time is missing.
      std::filesystem::rename(f + ".away", f);
      EXPECT_EQ(failed, std::find(files.begin(), files.end(), f) != files.end()) << f;
    }
  }
}

TEST(ResolveFileNames, RelativeToTheConfigurationAndAbsolute) {
  // The last row has a relative configuration path, so its expected names start at the working
  // directory.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  struct Case {
    std::string configPath, log, pid, wantLog, wantPid;
  } cases[] = {
      {"/etc/kavrik/config.json", " conn.log ", "../run/k.pid", "/etc/kavrik/conn.log",
       "/etc/run/k.pid"},
      {"/etc/kavrik/config.json", "-", " /run/k.pid", "-", "/run/k.pid"},
      {"/etc/kavrik/config.json", " - ", "", "-", ""},
      {"/etc/kavrik/config.json", "", "\t", "", ""},
      {"conf dir/k.json", "log/c.log", "k.pid", std::string(cwd) + "/conf dir/log/c.log",
       std::string(cwd) + "/conf dir/k.pid"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Log = c.log;
    cfg.PidFile = c.pid;
    // Names are trimmed first: " - " becomes "-", which stays as it is, and a lone tab becomes
    // empty and stays empty. Otherwise ../run/k.pid beside /etc/kavrik/config.json becomes
    // /etc/run/k.pid.
    resolveFileNames(cfg, c.configPath);
    EXPECT_EQ(cfg.Log, c.wantLog) << c.log;
    EXPECT_EQ(cfg.PidFile, c.wantPid) << c.pid;
  }
}

}  // namespace
}  // namespace kavrik::config

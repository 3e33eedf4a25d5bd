#include "launch/launch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <thread>

#include "config/json_codec.h"
#include "launch/handover.h"
#include "launch/ready.h"
#include "launch/spawn.h"
#include "launch/users.h"
#include "util/argv0.h"
#include "util/paths.h"
#include "util/process.h"
#include "util/unique_fd.h"

extern char** environ;

namespace kavrik::launch {
namespace {

// Owner only: the file holds the configuration, and it is given to the target user, so the
// relaunched process can read it once it runs under that uid.
constexpr mode_t kHandoverMode = 0600;

void deleteHandover(const std::string& path, console::Sink& out) {
  if (path.empty()) {
    return;
  }
  if (Status err = DeleteTempFiles(path)) {
    out.warn("Failed to delete temporary configuration file %s.", {path}, err);
  }
}

// The relaunched process closed the ready channel without a report: it is ending, so it is
// waited for, briefly, to tell how.
std::string endedWithoutReport(pid_t pid) {
  using namespace std::chrono_literals;
  std::string text = "process " + std::to_string(pid) + " ended before it reported its start";
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  int status = 0;
  pid_t got = 0;
  // 0 means the process is still running, as it can be for a moment after its end of the pipe
  // closed. An error such as ECHILD leaves the loop and gives the text without a cause.
  while ((got = ::waitpid(pid, &status, WNOHANG)) == 0 || (got < 0 && errno == EINTR)) {
    if (std::chrono::steady_clock::now() > deadline) {
      return text;
    }
    std::this_thread::sleep_for(5ms);
  }
  if (got != pid) {
    return text;
  }
  if (WIFEXITED(status)) {
    return text + " (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
  }
  if (WIFSIGNALED(status)) {
    return text + " (" + ::strsignal(WTERMSIG(status)) + ")";
  }
  return text;
}

}  // namespace

std::vector<std::string> daemonArgs(const std::string& program, const std::string& handover,
                                    const Options& opts) {
  std::vector<std::string> args{program, "--daemon", "--config", handover};
  if (opts.mono) {
    args.emplace_back("--mono");
  }
  if (opts.showPid) {
    args.emplace_back("--show-pid");
  }
  return args;
}

Result<std::string> programPath() {
  auto found = util::lookPath(util::argv0());
  if (!found) {
    return found.error();
  }
  return util::absPath(*found);
}

Result<Identity> targetIdentity(const Prepared& p) {
  Identity id{p.uid, p.gid, std::nullopt, false, false};
  if (::geteuid() != 0) {
    return id;
  }
  auto groups = groupList(p.user, p.gid);
  if (!groups) {
    return groups.error();
  }
  id.groups = std::move(*groups);
  id.dropCaps = p.uid != 0;
  id.bindService = id.dropCaps && hasBindServiceCap();
  return id;
}

Result<Prepared, console::StatusLine> prepare(config::Config& cfg) {
  using console::StatusLine;
  if (cfg.User.empty()) {
    auto name = currentUserName();
    if (!name) {
      return StatusLine::fatal(4, "Failed to get current user.", {}, name.error());
    }
    cfg.User = *name;
  }
  auto ids = GetUserIds(cfg.User, cfg.Group);
  if (!ids) {
    return StatusLine::fatal(4, "Failed to get user %s information.", {cfg.User}, ids.error());
  }
  Prepared p{cfg.User, ids->uid, ids->gid, {}};
  try {
    p.json = config::encodeJson(cfg, "", " ", config::View::Full);
  } catch (const std::exception& e) {
    return StatusLine::fatal(4, "Failed to convert configuration.", {}, Error(e.what()));
  }
  return p;
}

Result<int, console::StatusLine> relaunch(const Prepared& p, const Options& opts,
                                          console::Sink& out, std::chrono::milliseconds bound) {
  using console::StatusLine;
  TempFile tmp = CreateTempByData(p.json, kHandoverMode, p.uid, p.gid, "kavrik-");
  if (tmp.err) {
    deleteHandover(tmp.path, out);
    return StatusLine::fatal(4, "Failed to create temporary file.", {}, tmp.err);
  }
  auto program = programPath();
  if (!program) {
    deleteHandover(tmp.path, out);
    return StatusLine::fatal(4, "Failed to fetch kavrik exectable path.", {}, program.error());
  }
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
    const Error err = sysError("pipe", "", errno);
    deleteHandover(tmp.path, out);
    return StatusLine::fatal(4, "Failed to start daemon process.", {}, err);
  }
  util::UniqueFd readyRead(ends[0]);
  util::UniqueFd readyWrite(ends[1]);
  Result<pid_t> started = Error("");
  auto id = targetIdentity(p);
  if (id) {
    started = startProcess(*program, daemonArgs(*program, tmp.path, opts), *id,
                           ChildSetup{readyEnvironment(environ), readyWrite.get()});
  } else {
    started = id.error();
  }
  readyWrite.reset();  // the relaunched process holds the only write end now
  if (!started) {
    deleteHandover(tmp.path, out);
    return StatusLine::fatal(4, "Failed to start daemon process.", {}, started.error());
  }

  const ReadyOutcome ready = awaitReady(readyRead.get(), bound);
  if (ready.kind == ReadyOutcome::Kind::TimedOut) {
    // No half-started daemon is left serving behind a failed launch.
    ::kill(*started, SIGTERM);
  }
  if (!ready.handoverGone) {
    if (Status err = removeHeldFile(tmp.path, tmp.held.get())) {
      out.warn("Failed to delete temporary configuration file %s.", {tmp.path}, err);
    }
  }
  switch (ready.kind) {
    case ReadyOutcome::Kind::Started:
      return 0;
    case ReadyOutcome::Kind::Aborted:
      return ready.code;
    case ReadyOutcome::Kind::TimedOut:
      return StatusLine::fatal(
          4, "Failed to start daemon process.", {},
          Error("process " + std::to_string(*started) + " did not report its start within " +
                std::to_string(std::chrono::ceil<std::chrono::seconds>(bound).count()) +
                " seconds"));
    case ReadyOutcome::Kind::Ended:
      break;
  }
  return StatusLine::fatal(4, "Failed to start daemon process.", {},
                           Error(endedWithoutReport(*started)));
}

}  // namespace kavrik::launch

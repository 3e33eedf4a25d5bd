#include "launch/launch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <exception>

#include "console/status.h"
#include "launch/handover.h"
#include "launch/spawn.h"
#include "launch/users.h"
#include "util/argv0.h"
#include "util/paths.h"
#include "util/process.h"

namespace kavrik::launch {
namespace {

constexpr mode_t kHandoverMode = 0600;

void deleteHandover(const std::string& path, bool mono) {
  if (path.empty()) {
    return;
  }
  console::CheckError(DeleteTempFiles(path), false, -1, mono,
                      "Failed to delete temporary configuration file %s.", {path});
}

// The identity of the relaunched process beyond its ids. Only root can set supplementary
// groups, and only root dropping to another user has capabilities to shed, all but the
// low-port one.
Result<Identity> targetIdentity(const Prepared& p) {
  Identity id{p.uid, p.gid, std::nullopt, false, false};
  if (::geteuid() != 0) {
    return id;
  }
  auto groups = GroupList(p.user, p.gid);
  if (!groups) {
    return groups.error();
  }
  id.groups = std::move(*groups);
  id.dropCaps = p.uid != 0;
  id.bindService = id.dropCaps && HasBindServiceCap();
  return id;
}

}  // namespace

std::vector<std::string> DaemonArgs(const std::string& program, const std::string& handover,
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

Result<std::string> ProgramPath() {
  auto found = util::LookPath(util::Argv0());
  if (!found) {
    return found.error();
  }
  return util::AbsPath(*found);
}

Prepared Prepare(config::Config& cfg, bool mono) {
  if (cfg.User.empty()) {
    auto name = CurrentUserName();
    if (console::CheckError(name.status(), true, 4, mono, "Failed to get current user.")) {
      return {};
    }
    cfg.User = *name;
  }
  auto ids = GetUserIds(cfg.User, cfg.Group);
  if (console::CheckError(ids.status(), true, 4, mono, "Failed to get user %s information.",
                          {cfg.User})) {
    return {};
  }
  Prepared p{cfg.User, ids->uid, ids->gid, {}};
  try {
    p.json = config::EncodeJson(cfg, "", " ", config::View::Full);
  } catch (const std::exception& e) {
    console::CheckError(Error(e.what()), true, 4, mono, "Failed to convert configuration.");
  }
  return p;
}

void Relaunch(const Prepared& p, const Options& opts) {
  const bool mono = opts.mono;
  TempFile tmp = CreateTempByData(p.json, kHandoverMode, p.uid, p.gid, "kavrik-");
  if (tmp.err) {
    deleteHandover(tmp.path, mono);
    console::CheckError(tmp.err, true, 4, mono, "Failed to create temporary file.");
    return;
  }
  auto program = ProgramPath();
  if (!program) {
    deleteHandover(tmp.path, mono);
    console::CheckError(program.error(), true, 4, mono, "Failed to fetch kavrik exectable path.");
    return;
  }
  Result<pid_t> started = Error("");
  auto id = targetIdentity(p);
  if (id) {
    started = StartProcess(*program, DaemonArgs(*program, tmp.path, opts), *id);
  } else {
    started = id.error();
  }
  if (!started) {
    deleteHandover(tmp.path, mono);
    console::CheckError(started.error(), true, 4, mono, "Failed to start daemon process.");
  }
}

}  // namespace kavrik::launch

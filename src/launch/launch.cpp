#include "launch/launch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <exception>

#include "config/json_codec.h"
#include "launch/handover.h"
#include "launch/spawn.h"
#include "launch/users.h"
#include "util/argv0.h"
#include "util/paths.h"
#include "util/process.h"

namespace kavrik::launch {
namespace {

constexpr mode_t kHandoverMode = 0600;

void deleteHandover(const std::string& path, console::Sink& out) {
  if (path.empty()) {
    return;
  }
  if (Status err = DeleteTempFiles(path)) {
    out.warn("Failed to delete temporary configuration file %s.", {path}, err);
  }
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

Result<Prepared, console::StatusLine> Prepare(config::Config& cfg) {
  using console::StatusLine;
  if (cfg.User.empty()) {
    auto name = CurrentUserName();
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
    p.json = config::EncodeJson(cfg, "", " ", config::View::Full);
  } catch (const std::exception& e) {
    return StatusLine::fatal(4, "Failed to convert configuration.", {}, Error(e.what()));
  }
  return p;
}

console::Fatal Relaunch(const Prepared& p, const Options& opts, console::Sink& out) {
  using console::StatusLine;
  TempFile tmp = CreateTempByData(p.json, kHandoverMode, p.uid, p.gid, "kavrik-");
  if (tmp.err) {
    deleteHandover(tmp.path, out);
    return StatusLine::fatal(4, "Failed to create temporary file.", {}, tmp.err);
  }
  auto program = ProgramPath();
  if (!program) {
    deleteHandover(tmp.path, out);
    return StatusLine::fatal(4, "Failed to fetch kavrik exectable path.", {}, program.error());
  }
  Result<pid_t> started = Error("");
  auto id = targetIdentity(p);
  if (id) {
    started = StartProcess(*program, DaemonArgs(*program, tmp.path, opts), *id);
  } else {
    started = id.error();
  }
  if (!started) {
    deleteHandover(tmp.path, out);
    return StatusLine::fatal(4, "Failed to start daemon process.", {}, started.error());
  }
  return std::nullopt;
}

}  // namespace kavrik::launch

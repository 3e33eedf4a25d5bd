/*
 * Reads the configuration for a start, where a failure ends the process, and for a reload, where
 * the failure is handed back in the result instead.
 */
#include "cli/read.h"

#include <fcntl.h>

#include <cerrno>

#include "config/credentials.h"
#include "launch/users.h"
#include "util/unique_fd.h"

namespace kavrik::cli {

config::LoadedConfig readConfiguration(const std::string& configValue, bool lint,
                                       console::Reporter& out) {
  auto read =
      config::readConfig(configValue, out, lint ? config::Lint::Report : config::Lint::Skip);
  if (!read) {
    out.end(read.error());
  }
  return std::move(*read);
}

engine::Reread rereadConfiguration(const std::string& path, console::Sink& out,
                                   const config::KnownPassphrases& known) {
  engine::Reread r;
  // Opened just to learn whether it can be; the temporary closes the descriptor at once.
  r.unreadable = !util::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  auto read = config::readConfig(path, out, config::Lint::Report);
  if (!read) {
    r.failure = read.error();
    return r;
  }
  config::Config& cfg = read->config;
  if (console::Fatal failed = config::loadFiles(cfg, read->path, out, &known)) {
    // The record is dropped on return, so keys and pass phrases loaded before the failure are
    // wiped first.
    r.failure = std::move(failed);
    if (cfg.Tunnels) {
      for (config::Tunnel& t : *cfg.Tunnels) {
        config::wipeSecrets(t);
      }
    }
    return r;
  }
  // As the start settles it: no user is the one running.
  if (cfg.User.empty()) {
    if (auto name = launch::currentUserName()) {
      cfg.User = *name;
    }
  }
  r.config = std::move(cfg);
  return r;
}

}  // namespace kavrik::cli

#include "cli/check.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <vector>

#include "cli/options.h"
#include "cli/read.h"
#include "config/credentials.h"
#include "console/status.h"
#include "engine/tunnel.h"
#include "launch/launch.h"
#include "launch/spawn.h"
#include "util/argv0.h"
#include "util/paths.h"

namespace kavrik::cli {
namespace {

using console::StatusLine;

// The command line, or its end: a parse error, a word that is not an option (kavrik-check
// takes the configuration only from --config) or --help.
Options parseCheckArgs(int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "kavrik-check";
  util::setArgv0(program);
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    words.emplace_back(argv[i]);
  }
  ParseOutcome parsed = parseArgs(checkOptions(), program, words);
  if (parsed.ok && !parsed.rest.empty()) {
    parsed = parseFailure(checkOptions(), program, "unexpected argument: " + parsed.rest.front());
  }
  if (!parsed.ok) {
    console::writeAll(STDERR_FILENO, parsed.errText);
    ::_exit(parsed.exitCode);
  }
  if (parsed.options.help) {
    console::writeStdout(checkUsage(program));
    ::_exit(0);
  }
  return parsed.options;
}

// The tunnels' server names and shared endpoints, as the start checks them first; then every
// tunnel's steps before its listener opens, as the start runs them, tunnel by tunnel: an
// invalid setting ends the check with the start's abort, a listener whose TLS contexts cannot
// be built gets the start's warning, and none left gets the start's abort too. Returns the
// files a reload reads again: those of the tunnels whose TLS profiles the daemon would keep.
std::vector<std::string> checkTunnels(const config::Config& cfg, console::Reporter& out) {
  std::vector<std::string> reloaded;
  if (!cfg.Tunnels || cfg.Tunnels->empty()) {
    return reloaded;
  }
  if (console::Fatal err = engine::checkEndpoints(*cfg.Tunnels)) {
    out.end(*err);
  }
  size_t failed = 0;
  for (const config::Tunnel& t : *cfg.Tunnels) {
    engine::TlsSwap swap;
    auto sides = engine::prepareSides(t, out, swap);
    if (!sides) {
      out.end(sides.error());
    }
    if (sides->listenerError) {
      out.report(engine::tunnelNotStarted(t, *sides->listenerError));
      ++failed;
      continue;
    }
    if (swap) {
      for (std::string& f : config::reloadedFiles(t)) {
        reloaded.push_back(std::move(f));
      }
    }
  }
  if (failed == cfg.Tunnels->size()) {
    out.end(engine::noTunnelStarted());
  }
  return reloaded;
}

// The files the daemon opens as its user, each once, in the order it first opens them at a
// reload (the configuration file, then what it names), then the connection log and the PID
// file.
std::vector<launch::NamedFile> daemonFiles(const config::Config& cfg, const std::string& configPath,
                                           const std::vector<std::string>& reloaded) {
  std::vector<launch::NamedFile> files;
  const auto add = [&files](const std::string& path, launch::FileUse use) {
    const bool seen = std::any_of(files.begin(), files.end(), [&](const launch::NamedFile& f) {
      return f.path == path && f.use == use;
    });
    if (!path.empty() && !seen) {
      files.push_back(launch::NamedFile{path, use});
    }
  };
  add(configPath, launch::FileUse::Read);
  for (const std::string& file : reloaded) {
    add(file, launch::FileUse::Read);
  }
  if (cfg.Log != "-") {
    add(cfg.Log, launch::FileUse::Append);
  }
  add(cfg.PidFile, launch::FileUse::Create);
  return files;
}

// As root, for a daemon that runs as another user: tries every file the daemon opens as that
// user, in a child with the daemon's identity, and reports each one it could not open.
void checkFilesAs(const launch::Prepared& prepared, const std::vector<launch::NamedFile>& files,
                  console::Reporter& out) {
  if (files.empty()) {
    return;
  }
  auto id = launch::targetIdentity(prepared);
  auto tried = id ? launch::tryFilesAs(*id, files) : Result<std::vector<Status>>(id.error());
  if (!tried) {
    out.end(StatusLine::fatal(4, "Failed to take the identity of user %s.", {prepared.user},
                              tried.error()));
  }
  bool refused = false;
  for (size_t i = 0; i < files.size(); ++i) {
    const Status& err = (*tried)[i];
    if (!err) {
      continue;
    }
    refused = true;
    const std::string& path = files[i].path;
    switch (files[i].use) {
      case launch::FileUse::Read:
        out.warn("User %s cannot read %s at a reload.", {prepared.user, path}, err);
        break;
      case launch::FileUse::Append:
        out.warn("User %s cannot open connection log: %s.", {prepared.user, path}, err);
        break;
      case launch::FileUse::Create:
        out.warn("User %s cannot write PID file: %s.", {prepared.user, path}, err);
        break;
    }
  }
  if (refused) {
    out.end(StatusLine::fatal(2, "Some files are not accessible to user %s.", {prepared.user}));
  }
}

}  // namespace

std::string checkUsage(const std::string& program) {
  return "Usage: " + program + " [--config FILE] [--mono]\n";
}

void runCheck(int argc, char** argv) {
  // As in kavrik: children (getent, sh, stty and the one that tries the files) are waited for.
  std::signal(SIGCHLD, SIG_DFL);
  const Options o = parseCheckArgs(argc, argv);
  console::Reporter out(o.mono || noColourAsked() ? console::Colour::Off : console::Colour::On);
  out.endWithoutLineFeed();

  config::LoadedConfig read = readConfiguration(o.config, true, out);
  config::Config& cfg = read.config;
  if (console::Fatal failed = config::loadFiles(cfg, read.path, out)) {
    out.end(*failed);
  }
  auto prepared = launch::prepare(cfg);
  if (!prepared) {
    out.end(prepared.error());
  }
  const std::vector<std::string> reloaded = checkTunnels(cfg, out);
  // The child that tries the files keeps no copy of a key or a pass phrase in the places that
  // held them (and, having changed its user, cannot be traced by that user).
  if (cfg.Tunnels) {
    for (config::Tunnel& t : *cfg.Tunnels) {
      config::wipeSecrets(t);
    }
  }
  OPENSSL_cleanse(prepared->json.data(), prepared->json.size());
  prepared->json.clear();
  if (::geteuid() == 0 && prepared->uid != 0) {
    // A reload reads the file the search found, made absolute.
    auto path = util::absPath(read.path);
    checkFilesAs(*prepared, daemonFiles(cfg, path ? *path : read.path, reloaded), out);
  }
  out.end(StatusLine::fatal(0, "Configuration is valid."));
}

}  // namespace kavrik::cli

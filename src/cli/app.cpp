#include "cli/app.h"

#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "cli/build.h"
#include "cli/options.h"
#include "config/config.h"
#include "config/credentials.h"
#include "console/status.h"
#include "display/display.h"
#include "engine/engine.h"
#include "launch/launch.h"
#include "util/argv0.h"

namespace kavrik::cli {
namespace {

// Start-up: the build number and the command line. Parse errors and contradictory modes end
// the process here, before any banner.
Options startUp(int argc, char** argv) {
  // A parent may have left SIGCHLD ignored; then children are reaped by the kernel and waiting
  // for getent, sh or stty fails, which would leave the terminal without echo.
  std::signal(SIGCHLD, SIG_DFL);
  GetBuild(kRevMain);

  const std::string program = argc > 0 ? argv[0] : "kavrik";
  util::SetArgv0(program);
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    words.emplace_back(argv[i]);
  }
  ParseOutcome parsed = ParseArgs(program, words);
  if (!parsed.ok) {
    console::WriteAll(2, parsed.errText);
    ::_exit(parsed.exitCode);
  }
  const Options& o = parsed.options;
  if (ModeCount(o) > 1) {
    console::OutputError(
        true, 1, o.mono,
        "Option --foreground, --daemon, --showcfg, --help, and --version are mutually exclusive.");
  }
  for (const char* rev : {kRevConfig, kRevCommon, kRevUsage, kRevProcattr, kRevPassword}) {
    GetBuild(rev);
  }
  return parsed.options;
}

}  // namespace

int Main(int argc, char** argv) {
  const Options o = startUp(argc, argv);

  if (!o.daemon) {
    showVersion(o.mono);
  }
  console::Out("\n");

  if (o.version) {
    console::Exit(0);
  }
  if (o.help) {
    display::showUsage();
    console::Exit(0);
  }

  config::readConfig(o.config, o.mono);
  config::Config& cfg = config::Current();
  const engine::Options engineOpts{o.mono, o.showPid};

  if (o.showcfg) {
    display::showConfig(config::ConfigPath(), o.mono, o.passphrase);
    console::Exit(0);
  }
  if (o.daemon) {
    if (o.config.empty()) {
      console::OutputError(true, 1, o.mono, "The %s option is required.", {"--config"});
    }
    console::CheckError(launch::DeleteTempFiles(o.config), false, -1, o.mono,
                        "Failed to delete temporary configuration file %s.", {o.config});
    engine::runDaemon(cfg, engineOpts);
  }
  if (o.foreground) {
    config::loadFiles(cfg, config::ConfigPath(), o.mono);
    (void)launch::Prepare(cfg, o.mono);  // its failures abort as in the default mode
    engine::runDaemon(cfg, engineOpts);
  }
  config::loadFiles(cfg, config::ConfigPath(), o.mono);
  launch::Relaunch(launch::Prepare(cfg, o.mono), launch::Options{o.mono, o.showPid});
  console::Exit(0);
}

}  // namespace kavrik::cli

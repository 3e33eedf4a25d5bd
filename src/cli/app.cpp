#include "cli/app.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/build.h"
#include "cli/options.h"
#include "cli/read.h"
#include "config/credentials.h"
#include "config/read_config.h"
#include "console/status.h"
#include "display/display.h"
#include "engine/engine.h"
#include "launch/handover.h"
#include "launch/launch.h"
#include "launch/ready.h"
#include "launch/spawn.h"
#include "util/argv0.h"
#include "util/paths.h"
#include "util/process.h"

namespace kavrik::cli {
namespace {

struct StartUp {
  Options options;
  int build = 0;
  std::vector<std::string> ignored;  // the words after the options
};

// Start-up: the build number and the command line. Parse errors and contradictory modes end
// the process here, before any banner.
StartUp startUp(int argc, char** argv) {
  // A parent may have left SIGCHLD ignored; then children are reaped by the kernel and waiting
  // for getent, sh or stty fails, which would leave the terminal without echo.
  std::signal(SIGCHLD, SIG_DFL);
  int build = GetBuild(0, kRevMain);

  const std::string program = argc > 0 ? argv[0] : "kavrik";
  util::setArgv0(program);
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    words.emplace_back(argv[i]);
  }
  ParseOutcome parsed = parseArgs(program, words);
  if (!parsed.ok) {
    console::writeAll(2, parsed.errText);
    ::_exit(parsed.exitCode);
  }
  if (noColourAsked()) {
    parsed.options.mono = true;
  }
  const Options& o = parsed.options;
  if (modeCount(o) > 1) {
    console::Reporter(o.mono ? console::Colour::Off : console::Colour::On)
        .end(console::StatusLine::fatal(
            1,
            "Option --foreground, --daemon, --showcfg, --help, and --version are mutually "
            "exclusive."));
  }
  for (const char* rev : {kRevConfig, kRevCommon, kRevUsage, kRevProcattr, kRevPassword}) {
    build = GetBuild(build, rev);
  }
  return {parsed.options, build, parsed.rest};
}

// A SIGHUP reads the file at path (absolute) again; none when path is empty.
void rereadFrom(engine::Options& opts, const std::string& path) {
  if (path.empty()) {
    return;
  }
  opts.configPath = path;
  opts.reread = [path](console::Sink& out, const config::KnownPassphrases& known) {
    return rereadConfiguration(path, out, known);
  };
}

}  // namespace

void maskSignals() {
  sigset_t masked;
  sigemptyset(&masked);
  sigaddset(&masked, SIGUSR2);
  sigaddset(&masked, SIGALRM);
  // SIGUSR1 reopens the connection log of a running daemon; one that comes while the process
  // starts stays pending until the daemon waits for it, and never ends the process.
  sigaddset(&masked, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &masked, nullptr);
  ::signal(SIGUSR2, SIG_IGN);
  ::signal(SIGALRM, SIG_IGN);
}

int run(int argc, char** argv) {
  // Before anything is read: the configuration, the handover file and the keys hold secrets.
  util::keepMemoryPrivate();
  // Taken at once, so that no program this one starts sees the variable or the descriptor.
  launch::ReadyReport ready = launch::ReadyReport::take();
  const StartUp start = startUp(argc, argv);
  const Options& o = start.options;
  console::Reporter out(o.mono ? console::Colour::Off : console::Colour::On);

  if (!o.daemon) {
    showVersion(start.build, out.colour());
  }
  console::writeStdout("\n");

  if (o.version) {
    console::exitProcess(0);
  }
  if (o.help) {
    display::showUsage();
    console::exitProcess(0);
  }
  if (o.daemon) {
    // The launcher's child raised the bind capability as ambient to carry it through exec;
    // nothing this process could start is to inherit it.
    launch::shedInheritableCaps();
    // The launcher waits for the outcome of the start: an abort tells it its code.
    out.onEnd([&ready](int code) { ready.aborted(code); });
    // A status line written to a reader that is gone must fail, not end the process.
    ::signal(SIGPIPE, SIG_IGN);
  }

  // The words after the options are not read; the configuration is named with --config only.
  // Said where they would otherwise run a configuration silently: the two modes that start
  // tunnels from what the administrator typed.
  if (!start.ignored.empty() && (o.foreground || modeCount(o) == 0)) {
    out.warn(
        "Ignored command-line word %q and those after it: give the configuration file with "
        "--config.",
        {start.ignored.front()});
  }

  // The daemon's file was written by the launcher, which has warned already (and, when the
  // configuration is strict, handed over nothing that it warned about).
  config::LoadedConfig read = readConfiguration(o.config, !o.daemon, out);
  config::Config& cfg = read.config;
  const std::string& path = read.path;
  engine::Options engineOpts{o.showPid, {}, {}, {}};

  if (o.showcfg) {
    if (console::Fatal failed = display::showConfig(path, out.colour(), o.passphrase)) {
      out.end(*failed);
    }
    console::exitProcess(0);
  }
  if (o.daemon) {
    if (o.config.empty()) {
      console::OutputError(out, true, 1, "The %s option is required.", {"--config"});
    }
    // The file the launcher read, which a SIGHUP reads again.
    rereadFrom(engineOpts, launch::handoverConfigPath(o.config));
    if (!console::CheckError(out, launch::DeleteTempFiles(o.config), false, -1,
                             "Failed to delete temporary configuration file %s.", {o.config}) &&
        ::access(o.config.c_str(), F_OK) != 0 && errno == ENOENT) {
      ready.handoverGone();
    }
    engineOpts.started = [&ready] {
      // The launcher ends on the report: a caller that reads its standard output to the end
      // is then held up by nobody. Given up first, so that whoever hears of the start finds it
      // done. Started by hand, the process keeps its caller's.
      if (ready.open()) {
        launch::releasePipedOutput();
      }
      ready.started();
    };
    engine::runDaemon(cfg, engineOpts, out);
  }
  if (console::Fatal failed = config::loadFiles(cfg, path, out)) {
    out.end(*failed);
  }
  auto prepared = launch::prepare(cfg);
  if (!prepared) {
    out.end(prepared.error());
  }
  auto madeAbsolute = util::absPath(path);
  const std::string absolute = madeAbsolute ? *madeAbsolute : path;
  if (o.foreground) {
    rereadFrom(engineOpts, absolute);
    // The identity and the JSON text are not used here; their failures end the run all the
    // same, as in the default mode.
    engine::runDaemon(cfg, engineOpts, out);
  }
  prepared->json = launch::withConfigPath(prepared->json, absolute);
  auto launched = launch::relaunch(*prepared, launch::Options{o.mono, o.showPid}, out);
  if (!launched) {
    out.end(launched.error());
  }
  console::exitProcess(*launched);
}

}  // namespace kavrik::cli

#include "config/read_config.h"
#include "console/sgr.h"
#include "console/status.h"
#include "display/display.h"
#include "display/show_config.h"

namespace kavrik::display {
namespace {

using console::sgr::paint;

const std::string kProgram = paint(console::sgr::kUsageProgram, "kavrik");

std::string opt(const std::string& name) { return paint(console::sgr::kUsageOption, name); }

std::string path(const std::string& text) { return paint(console::sgr::kUsagePath, text); }

// Starts the colour but adds nothing after text to end it. The callers append kProgram directly,
// so its own colour sequence comes next.
std::string heading(const std::string& text) {
  return console::sgr::start(console::sgr::kUsageHeading) + text;
}

}  // namespace

// Composed by concatenation, never through the formatter: the directory may hold a "%".
std::string usageText(const std::optional<std::string>& dir) {
  const std::string cfg = opt("--config") + paint(console::sgr::kUsageEquals, "=") + "<" +
                          paint(console::sgr::kUsagePlaceholder, "CONFIG_FILE") + ">";
  // With the directory /opt/x the entry reads /opt/x/kavrik.json, and a second line explains it;
  // without one, the bare file name and the explanation share a line.
  const std::string dirLine =
      dir ? "      - " + path(*dir + "/kavrik.json") +
                "\n        (directory where the command is located)\n"
          : "      - " + path("kavrik.json") + " in the directory where the command is located\n";
  // Goes into sections 1 and 2. The text promises an order of search, so a change to that search
  // has to be repeated here.
  const std::string files =
      "     Specify a configuration file. By default, it uses the following files in order:\n" +
      dirLine + "      - " + path("~/kavrik.json") + "\n" + "      - " +
      path("/etc/kavrik/config.json") + "\n\n";
  const std::string mono = opt("--mono");
  const std::string fg = opt("--foreground");
  const std::string pid = opt("--show-pid");
  const std::string daemon = opt("--daemon");
  const std::string showcfg = opt("--showcfg");
  const std::string pass = opt("--passphrase");
  const std::string help = opt("--help");
  const std::string version = opt("--version");
  const std::string noColour = "     Disable to colorize the output.\n\n";

  std::string out = paint(console::sgr::kUsageHeading, "Usage:") + "\n\n";
  // Each section names its options twice, in this line and in the descriptions below it; a new
  // option needs both.
  out += heading("1. ") + kProgram + " " + cfg + " [" + mono + "] [" + fg + "] [" + pid + "] [" +
         daemon + "]\n\n";
  out += "   Run as daemon service.\n\n";
  out += "   " + cfg + "\n";
  out += files;
  out += "   " + fg + "\n";
  out += "     Running in the foreground, don't create fork process.\n\n";
  out += "   " + pid + "\n";
  out += "     Display process ID.\n\n";
  out += "   " + mono + "\n";
  out += noColour;
  out += "   " + daemon + "\n";
  out += "     Create fork process with configured user and group (internal used).\n\n";
  out += heading("2. ") + kProgram + " " + showcfg + " [" + cfg + "] [" + pass + "] [" + mono +
         "]\n\n";
  out += "   Display current configuration.\n\n";
  out += "   " + showcfg + "\n";
  out += "     Show current configuration.\n\n";
  out += "   " + cfg + "\n";
  out += files;
  out += "   " + pass + "\n";
  out += "     Whether to display pass phrase when displaying configuration.\n\n";
  out += "   " + mono + "\n";
  out += noColour;
  out += heading("3. ") + kProgram + " " + help + "\n\n";
  out += "   Display usage.\n\n";
  out += "   " + help + "\n";
  out += "     Display the usage.\n\n";
  out += heading("4. ") + kProgram + " " + version + " [" + mono + "]\n\n";
  out += "   Display version information.\n\n";
  out += "   " + version + "\n";
  out += "      Display version information.\n\n";
  out += "   " + mono + "\n";
  out += noColour;
  return out;
}

void showUsage() {
  Result<std::string> dir = config::ExecDir();
  console::writeStdout(usageText(dir ? std::optional<std::string>(*dir) : std::nullopt));
}

}  // namespace kavrik::display

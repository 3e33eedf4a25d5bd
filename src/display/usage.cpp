#include "config/config.h"
#include "console/status.h"
#include "display/display.h"
#include "display/show_config.h"

namespace kavrik::display {
namespace {

const std::string kProgram = "\x1b[0;34;1mkavrik\x1b[0m";

std::string opt(const std::string& name) { return "\x1b[31m" + name + "\x1b[0m"; }

}  // namespace

// Composed by concatenation, never through the formatter: the directory may hold a "%".
std::string usageText(const std::optional<std::string>& dir) {
  const std::string cfg = opt("--config") + "\x1b[38;5;28m=\x1b[0m<\x1b[35mCONFIG_FILE\x1b[0m>";
  const std::string dirLine =
      dir ? "      - \x1b[38;5;27m" + *dir +
                "/kavrik.json\x1b[0m\n        (directory where the command is located)\n"
          : "      - \x1b[38;5;27mkavrik.json\x1b[0m in the directory where the command is "
            "located\n";
  const std::string files =
      "     Specify a configuration file. By default, it uses the following files in order:\n" +
      dirLine + "      - \x1b[38;5;27m~/kavrik.json\x1b[0m\n" +
      "      - \x1b[38;5;27m/etc/kavrik/config.json\x1b[0m\n\n";
  const std::string mono = opt("--mono");
  const std::string fg = opt("--foreground");
  const std::string pid = opt("--show-pid");
  const std::string daemon = opt("--daemon");
  const std::string showcfg = opt("--showcfg");
  const std::string pass = opt("--passphrase");
  const std::string help = opt("--help");
  const std::string version = opt("--version");
  const std::string noColour = "     Disable to colorize the output.\n\n";

  std::string out = "\x1b[1mUsage:\x1b[0m\n\n";
  out += "\x1b[1m1. " + kProgram + " " + cfg + " [" + mono + "] [" + fg + "] [" + pid + "] [" +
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
  out +=
      "\x1b[1m2. " + kProgram + " " + showcfg + " [" + cfg + "] [" + pass + "] [" + mono + "]\n\n";
  out += "   Display current configuration.\n\n";
  out += "   " + showcfg + "\n";
  out += "     Show current configuration.\n\n";
  out += "   " + cfg + "\n";
  out += files;
  out += "   " + pass + "\n";
  out += "     Whether to display pass phrase when displaying configuration.\n\n";
  out += "   " + mono + "\n";
  out += noColour;
  out += "\x1b[1m3. " + kProgram + " " + help + "\n\n";
  out += "   Display usage.\n\n";
  out += "   " + help + "\n";
  out += "     Display the usage.\n\n";
  out += "\x1b[1m4. " + kProgram + " " + version + " [" + mono + "]\n\n";
  out += "   Display version information.\n\n";
  out += "   " + version + "\n";
  out += "      Display version information.\n\n";
  out += "   " + mono + "\n";
  out += noColour;
  return out;
}

void showUsage() {
  Result<std::string> dir = config::ExecDir();
  console::Out(usageText(dir ? std::optional<std::string>(*dir) : std::nullopt));
}

}  // namespace kavrik::display

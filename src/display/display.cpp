// Interim stubs; replaced by the display module.
#include "display/display.h"

#include "console/status.h"

namespace kavrik::display {

void showConfig(const std::string& /*configPath*/, bool /*mono*/, bool /*passphrase*/) {
  console::Out("(configuration display not built yet)\n");
}

void showUsage() { console::Out("(usage screen not built yet)\n"); }

}  // namespace kavrik::display

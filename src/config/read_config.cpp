// Interim stubs; replaced by the configuration reader.
#include "config/config.h"

namespace kavrik::config {

Config& Current() {
  static Config c;
  return c;
}
std::string& ConfigPath() {
  static std::string p;
  return p;
}

std::string Tunnel::Name() const {
  return "<" + Listen.Addr + ":" + std::to_string(Listen.Port) + " -> " + Connect.Addr + ":" +
         std::to_string(Connect.Port) + ">";
}

void readConfig(const std::string& /*configValue*/, bool /*mono*/) {}

}  // namespace kavrik::config

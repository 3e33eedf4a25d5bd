// Interim stub: the JSON codec and ExecDir come from the configuration reader; this file goes
// when that lands.
#include "config/config.h"

namespace kavrik::config {

Status DecodeJson(std::string_view /*text*/, Config& /*cfg*/, View /*view*/) {
  return Error("JSON decoder not built yet");
}
std::string EncodeJson(const Config& /*cfg*/, std::string_view /*prefix*/,
                       std::string_view /*indent*/, View /*view*/) {
  return {};
}
Result<std::string> ExecDir() { return Error("ExecDir not built yet"); }

}  // namespace kavrik::config

// Interim stub: plain JSON passes through unchanged until the line preprocessor lands.
#include "config/config.h"

namespace kavrik::config {

Result<std::string> PreprocessJson(std::string_view text, const std::string& /*path*/) {
  return std::string(text);
}

}  // namespace kavrik::config

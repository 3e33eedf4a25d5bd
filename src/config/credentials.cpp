// Interim stub; replaced by credential loading.
#include "config/credentials.h"

namespace kavrik::config {

void loadFiles(Config& /*cfg*/, const std::string& /*configPath*/, bool /*mono*/) {}

}  // namespace kavrik::config

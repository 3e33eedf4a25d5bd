// The first command-line word, as the program was invoked.
#pragma once

#include <string>

namespace kavrik::util {

void setArgv0(std::string argv0);
const std::string& argv0();

}  // namespace kavrik::util

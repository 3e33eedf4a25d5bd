// The first command-line word, as the program was invoked: set once by the entry point before
// any other thread runs (it is not locked), read where the program looks for its own file.
#pragma once

#include <string>

namespace kavrik::util {

void setArgv0(std::string argv0);
const std::string& argv0();

}  // namespace kavrik::util

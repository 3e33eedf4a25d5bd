// The program's top: the command line, the choice of one mode and the end of the process.
// The modes' work lives in config, display, launch and the engine; this only sequences it.
#pragma once

namespace kavrik::cli {

// Parses the command line, runs exactly one mode and ends the process.
int run(int argc, char** argv);

}  // namespace kavrik::cli

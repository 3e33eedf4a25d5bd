#pragma once

namespace kavrik::cli {

// Parses the command line, runs exactly one mode and ends the process.
int run(int argc, char** argv);

}  // namespace kavrik::cli

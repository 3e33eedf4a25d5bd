// kavrik-check: the configuration test. It reads the configuration as kavrik's start does,
// loads every credential file, runs every check the start runs before its listeners open and,
// as root with another configured user, tries as that user the files the daemon opens. It
// binds no port, starts no daemon and writes no file.
#pragma once

#include <string>

namespace kavrik::cli {

// Parses kavrik-check's command line, checks the configuration and ends the process: 0 with
// "Configuration is valid.", otherwise the code of the start's own failure, or 2 for a file
// that the daemon's user cannot open.
[[noreturn]] void runCheck(int argc, char** argv);

// The line --help prints on standard output.
std::string checkUsage(const std::string& program);

}  // namespace kavrik::cli

// The nine command-line options and their parser.
#pragma once

#include <string>
#include <vector>

namespace kavrik::cli {

struct Options {
  bool foreground = false;
  bool daemon = false;
  bool showPid = false;
  bool showcfg = false;
  bool passphrase = false;
  bool help = false;
  bool version = false;
  bool mono = false;
  std::string config;
};

// What parsing the words after the program name came to: options to run with, or a text for
// standard error and the exit code to end with ("-h" ends with 0 after the listing).
struct ParseOutcome {
  bool ok = false;
  Options options;
  std::string errText;  // message line(s) and the option listing
  int exitCode = 0;
  // The words that parsing did not reach, in order: from the first plain word or the first
  // "-" alone, or those after "--".
  std::vector<std::string> ignored;
};

ParseOutcome parseArgs(const std::string& program, const std::vector<std::string>& words);

// "Usage of PROGRAM:" and one entry per option in alphabetical order.
std::string optionListing(const std::string& program);

// How many of the mode options are on; more than one is refused.
int modeCount(const Options& o);

}  // namespace kavrik::cli

// The command-line options, kavrik's nine and kavrik-check's own, and their parser.
#pragma once

#include <span>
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

// One option of a command: its name, whether it is a switch, its meaning text in the option
// listing and the field a switch sets (the one option with a value sets config).
struct OptionDef {
  const char* name;
  bool isSwitch;
  const char* meaning;
  bool Options::*flag;  // switches only
};

// kavrik's nine options, in the order they are registered.
std::span<const OptionDef> kavrikOptions();
// kavrik-check's: --config, --help and --mono, with kavrik's meaning texts.
std::span<const OptionDef> checkOptions();

// What parsing the words after the program name came to: options to run with, or a text for
// standard error and the exit code to end with ("-h" ends with 0 after the listing).
struct ParseOutcome {
  bool ok = false;
  Options options;
  // The words that parsing did not reach, in order: from the first plain word or the first
  // "-" alone, or those after "--". kavrik ignores them; kavrik-check refuses them.
  std::vector<std::string> rest;
  std::string errText;  // message line(s) and the option listing
  int exitCode = 0;
};

// Parses words as kavrik's options.
ParseOutcome parseArgs(const std::string& program, const std::vector<std::string>& words);
// Parses words as the options of defs, by the same rules and with the same messages.
ParseOutcome parseArgs(std::span<const OptionDef> defs, const std::string& program,
                       const std::vector<std::string>& words);

// "Usage of PROGRAM:" and one entry per option in alphabetical order: kavrik's options, or
// those of defs.
std::string optionListing(const std::string& program);
std::string optionListing(std::span<const OptionDef> defs, const std::string& program);

// A parse error in the parser's words and layout: message, a line feed and the option listing
// of defs, for exit code 2.
ParseOutcome parseFailure(std::span<const OptionDef> defs, const std::string& program,
                          const std::string& message);

// NO_COLOR, set and not empty (the convention of no-color.org), does what --mono does, in
// every mode of kavrik and in kavrik-check; the relaunched process gets --mono for it.
bool noColourAsked();

// How many of the mode options are on; more than one is refused.
int modeCount(const Options& o);

}  // namespace kavrik::cli

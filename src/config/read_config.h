// Reading the configuration: the directory helpers, the search for the file, and readConfig.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "config/json_codec.h"
#include "config/records.h"
#include "console/status.h"
#include "util/error.h"

namespace kavrik::config {

// $HOME when set and not empty, else the home field of the user's password entry as getent
// prints it, else (no getent, or no such field) what "cd && pwd" prints in a shell.
Result<std::string> HomeDir();
// The directory of the running program: the first command-line word, found along PATH when
// it holds no "/", made absolute.
Result<std::string> ExecDir();

// The configuration in use and the path of its file: the --config value as typed (relative
// or not), or the place where the search found it. Credential file names are resolved
// against this path's directory.
struct LoadedConfig {
  Config config;
  std::string path;
  std::vector<std::string> unknownKeys;  // places of the keys that named no field
};

// The places the search looks at, passed in so that its order and its reports can be checked
// without touching the real home directory or /etc.
struct SearchPlaces {
  std::function<Result<std::string>()> homeDir = HomeDir;
  std::function<Result<std::string>()> execDir = ExecDir;
  std::function<Result<std::string>(const std::string&)> absPath;  // util::absPath when empty
  std::string fixedPath = "/etc/kavrik/config.json";
};

// Reads the file named by configValue, or else the first that exists of kavrik.json in the
// home directory, kavrik.json in the program's directory and fixedPath; one that exists but
// fails to read or decode ends the search. Warnings go to out as they arise; a failure that ends
// the run is returned.
Result<LoadedConfig, console::StatusLine> locateConfig(const std::string& configValue,
                                                       const SearchPlaces& places,
                                                       console::Sink& out);

// Names a place of the plain text of PreprocessJson(text, path) by the line and column of the
// file it came from, for decodeJson; text and path must outlive the namer.
PlaceNamer sourcePlaces(const std::string& text, const std::string& path);

// Whether a read reports what the file says but probably does not mean (config/lint.h), and,
// for a file that sets "strict", ends on it. A handover file is read with Skip: the launcher
// that wrote it has reported its findings already and, under "strict", handed over none.
enum class Lint { Report, Skip };

// locateConfig over the real places; with Lint::Report, then reviewConfig, whose abort ends
// the read before anything is loaded. Every reader of an administrator's file goes through
// here, so that all of them warn, and refuse under "strict", alike.
Result<LoadedConfig, console::StatusLine> readConfig(const std::string& configValue,
                                                     console::Sink& out, Lint lint);

}  // namespace kavrik::config

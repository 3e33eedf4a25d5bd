// Reading one configuration file, the search for it, and the directory helpers it uses.
#include "config/read_config.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "config/json_codec.h"
#include "config/lint.h"
#include "config/preprocess.h"
#include "util/argv0.h"
#include "util/file.h"
#include "util/paths.h"
#include "util/process.h"
#include "util/strings.h"

namespace kavrik::config {
namespace {

// A configuration is a few kilobytes; the cap keeps a device such as /dev/zero, named by
// mistake, from filling memory.
constexpr size_t kMaxFileSize = size_t{256} << 20;

// What a command printed, without the line ends and blanks around it.
std::string_view trimOutput(std::string_view s) { return util::trim(s, "\n\r\t "); }

// The sixth ":"-separated field of a password-file entry (split into at most seven pieces,
// the last keeping the rest), or none when there are five fields or fewer.
std::optional<std::string> homeField(std::string_view entry) {
  size_t pos = 0;
  for (int field = 0; field < 5; ++field) {
    pos = entry.find(':', pos);
    if (pos == std::string_view::npos) {
      return std::nullopt;
    }
    ++pos;
  }
  const size_t end = entry.find(':', pos);
  return std::string(entry.substr(pos, end == std::string_view::npos ? end : end - pos));
}

}  // namespace

Status Config::ReadConfigFile(const std::string& path, std::vector<std::string>* unknownKeys) {
  Result<std::string> text = util::readWholeFile(path, util::FileRule::NotDirectory, kMaxFileSize);
  if (!text) {
    return text.error();
  }
  Result<std::string> plain = PreprocessJson(*text, path);
  if (!plain) {
    return plain.error();
  }
  return decodeJson(*plain, *this, View::Full, unknownKeys, sourcePlaces(*text, path));
}

PlaceNamer sourcePlaces(const std::string& text, const std::string& path) {
  return [&text, &path](size_t offset) -> std::optional<std::string> {
    std::optional<SourcePlace> place = placeOf(text, path, readIncludeFile, offset);
    if (!place) {
      return std::nullopt;
    }
    return placeName(*place);
  };
}

Result<std::string> HomeDir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') {
    return std::string(home);
  }
  Result<std::string> entry = util::runCommand("getent", {"passwd", std::to_string(::getuid())});
  if (entry) {
    const std::string_view line = trimOutput(*entry);
    if (!line.empty()) {
      if (std::optional<std::string> dir = homeField(line)) {
        return *dir;
      }
    }
  } else if (!util::isNotFound(entry.error())) {
    return entry.error();
  }
  Result<std::string> shell = util::runCommand("sh", {"-c", "cd && pwd"});
  if (!shell) {
    return shell.error();
  }
  const std::string_view dir = trimOutput(*shell);
  if (dir.empty()) {
    return Error("Blank output when reading home directory.");
  }
  return std::string(dir);
}

Result<std::string> ExecDir() {
  Result<std::string> file = util::lookPath(util::argv0());
  if (!file) {
    return file.error();
  }
  Result<std::string> abs = util::absPath(*file);
  if (!abs) {
    return abs.error();
  }
  return util::dirName(*abs);
}

Result<LoadedConfig, console::StatusLine> locateConfig(const std::string& configValue,
                                                       const SearchPlaces& places,
                                                       console::Sink& out) {
  using console::StatusLine;
  LoadedConfig loaded;
  Config& cfg = loaded.config;
  if (!configValue.empty()) {
    // The path stays as typed: credential file names are resolved against its directory.
    loaded.path = configValue;
    Result<std::string> abs =
        places.absPath ? places.absPath(configValue) : util::absPath(configValue);
    if (!abs) {
      return StatusLine::fatal(1, "Cannot get the absolute path to configuration file: %s.",
                               {configValue}, abs.error());
    }
    if (Status err = cfg.ReadConfigFile(*abs, &loaded.unknownKeys)) {
      return StatusLine::fatal(3, "Failed to read configuration file: %s.", {*abs}, err);
    }
    return loaded;
  }

  // Reads one candidate; the outcome when the search ends there, by success or by an abort.
  // A missing file fails before decoding starts, so cfg is still empty for the next place.
  using Outcome = Result<LoadedConfig, StatusLine>;
  const auto settles = [&](const std::string& candidate) -> std::optional<Outcome> {
    Status err = cfg.ReadConfigFile(candidate, &loaded.unknownKeys);
    if (!err) {
      loaded.path = candidate;
      return Outcome(std::move(loaded));
    }
    if (err->notExist) {
      return std::nullopt;
    }
    return Outcome(
        StatusLine::fatal(3, "Failed to read configuration file: %s.", {candidate}, err));
  };

  if (Result<std::string> home = places.homeDir()) {
    if (std::optional<Outcome> end = settles(util::joinPath(*home, "kavrik.json"))) {
      return std::move(*end);
    }
  } else {
    out.warn("Failed to fetch home path.", {}, home.error());
  }
  if (Result<std::string> exec = places.execDir()) {
    if (std::optional<Outcome> end = settles(util::joinPath(*exec, "kavrik.json"))) {
      return std::move(*end);
    }
  } else {
    out.warn("Failed to fetch executable path.", {}, exec.error());
  }
  if (std::optional<Outcome> end = settles(places.fixedPath)) {
    return std::move(*end);
  }
  return StatusLine::fatal(2, "Cannot find configuration file.");
}

Result<LoadedConfig, console::StatusLine> readConfig(const std::string& configValue,
                                                     console::Sink& out, Lint lint) {
  Result<LoadedConfig, console::StatusLine> read = locateConfig(configValue, SearchPlaces{}, out);
  if (read && lint == Lint::Report) {
    if (console::Fatal strict = reviewConfig(*read, out)) {
      return std::move(*strict);
    }
  }
  return read;
}

}  // namespace kavrik::config

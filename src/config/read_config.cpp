// Reading one configuration file, the search for it, and the directory helpers it uses.
#include <unistd.h>

#include <cstdlib>

#include "config/config.h"
#include "config/search.h"
#include "console/status.h"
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
std::string_view trimOutput(std::string_view s) { return util::Trim(s, "\n\r\t "); }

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

Report abortWith(int code, std::string format, std::optional<std::string> arg, Status err) {
  return Report{true, code, std::move(format), std::move(arg), std::move(err)};
}

}  // namespace

Config& Current() {
  static Config c;
  return c;
}

std::string& ConfigPath() {
  static std::string p;
  return p;
}

Status Config::ReadConfigFile(const std::string& path) {
  Result<std::string> text = util::ReadWholeFile(path, util::FileRule::NotDirectory, kMaxFileSize);
  if (!text) {
    return text.error();
  }
  Result<std::string> plain = PreprocessJson(*text, path);
  if (!plain) {
    return plain.error();
  }
  return DecodeJson(*plain, *this, View::Full);
}

Result<std::string> HomeDir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') {
    return std::string(home);
  }
  Result<std::string> entry = util::RunCommand("getent", {"passwd", std::to_string(::getuid())});
  if (entry) {
    const std::string_view line = trimOutput(*entry);
    if (!line.empty()) {
      if (std::optional<std::string> dir = homeField(line)) {
        return *dir;
      }
    }
  } else if (!util::IsNotFound(entry.error())) {
    return entry.error();
  }
  Result<std::string> shell = util::RunCommand("sh", {"-c", "cd && pwd"});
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
  Result<std::string> file = util::LookPath(util::Argv0());
  if (!file) {
    return file.error();
  }
  Result<std::string> abs = util::AbsPath(*file);
  if (!abs) {
    return abs.error();
  }
  return util::DirName(*abs);
}

std::vector<Report> locateConfig(const std::string& configValue, Config& cfg, std::string& path,
                                 const SearchPlaces& places) {
  std::vector<Report> reports;
  if (!configValue.empty()) {
    // The path stays as typed: credential file names are resolved against its directory.
    path = configValue;
    Result<std::string> abs =
        places.absPath ? places.absPath(configValue) : util::AbsPath(configValue);
    if (!abs) {
      reports.push_back(abortWith(1, "Cannot get the absolute path to configuration file: %s.",
                                  configValue, abs.error()));
      return reports;
    }
    if (Status err = cfg.ReadConfigFile(*abs)) {
      reports.push_back(abortWith(3, "Failed to read configuration file: %s.", *abs, err));
    }
    return reports;
  }

  // Reads one candidate; true when the search ends there, by success or by an abort.
  const auto settles = [&](const std::string& candidate) {
    Status err = cfg.ReadConfigFile(candidate);
    if (!err) {
      path = candidate;
      return true;
    }
    if (err->notExist) {
      return false;
    }
    reports.push_back(abortWith(3, "Failed to read configuration file: %s.", candidate, err));
    return true;
  };

  if (Result<std::string> home = places.homeDir()) {
    if (settles(util::JoinPath(*home, "kavrik.json"))) {
      return reports;
    }
  } else {
    reports.push_back(Report{false, -1, "Failed to fetch home path.", std::nullopt, home.error()});
  }
  if (Result<std::string> exec = places.execDir()) {
    if (settles(util::JoinPath(*exec, "kavrik.json"))) {
      return reports;
    }
  } else {
    reports.push_back(
        Report{false, -1, "Failed to fetch executable path.", std::nullopt, exec.error()});
  }
  if (settles(places.fixedPath)) {
    return reports;
  }
  reports.push_back(abortWith(2, "Cannot find configuration file.", std::nullopt, std::nullopt));
  return reports;
}

void readConfig(const std::string& configValue, bool mono) {
  const std::vector<Report> reports =
      locateConfig(configValue, Current(), ConfigPath(), SearchPlaces{});
  for (const Report& r : reports) {
    if (r.err) {
      if (r.arg) {
        console::CheckError(r.err, r.abort, r.code, mono, r.format, {*r.arg});
      } else {
        console::CheckError(r.err, r.abort, r.code, mono, r.format);
      }
    } else if (r.arg) {
      console::OutputError(r.abort, r.code, mono, r.format, {*r.arg});
    } else {
      console::OutputError(r.abort, r.code, mono, r.format);
    }
  }
}

}  // namespace kavrik::config

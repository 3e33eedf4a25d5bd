// Reading one configuration file, the search for it, and the directory helpers it uses.
#include "config/read_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "config/json_codec.h"
#include "config/preprocess.h"
#include "util/argv0.h"
#include "util/paths.h"
#include "util/process.h"

namespace kavrik::config {
namespace {

// A configuration is a few kilobytes; the cap keeps a device such as /dev/zero, named by
// mistake, from filling memory.
constexpr size_t kMaxFileSize = size_t{256} << 20;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

Result<std::string> readWholeFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return SysError("open", path, errno);
  }
  std::string text;
  std::array<char, 65536> buf{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n == 0) {
      return text;
    }
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return SysError("read", path, errno);
    }
    if (text.size() + static_cast<size_t>(n) > kMaxFileSize) {
      return Error("read " + path + ": file too large");
    }
    text.append(buf.data(), static_cast<size_t>(n));
  }
}

std::string_view trimOutput(std::string_view s) {
  constexpr std::string_view ws = "\n\r\t ";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) {
    return {};
  }
  const size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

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

Status Config::ReadConfigFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return SysError("stat", path, errno);
  }
  if (S_ISDIR(st.st_mode)) {
    return Error(path + " isn't a file");
  }
  Result<std::string> text = readWholeFile(path);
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
        places.absPath ? places.absPath(configValue) : util::AbsPath(configValue);
    if (!abs) {
      return StatusLine::fatal(1, "Cannot get the absolute path to configuration file: %s.",
                               {configValue}, abs.error());
    }
    if (Status err = cfg.ReadConfigFile(*abs)) {
      return StatusLine::fatal(3, "Failed to read configuration file: %s.", {*abs}, err);
    }
    return loaded;
  }

  // Reads one candidate; the outcome when the search ends there, by success or by an abort.
  // A missing file fails before decoding starts, so cfg is still empty for the next place.
  using Outcome = Result<LoadedConfig, StatusLine>;
  const auto settles = [&](const std::string& candidate) -> std::optional<Outcome> {
    Status err = cfg.ReadConfigFile(candidate);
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
    if (std::optional<Outcome> end = settles(util::JoinPath(*home, "kavrik.json"))) {
      return std::move(*end);
    }
  } else {
    out.warn("Failed to fetch home path.", {}, home.error());
  }
  if (Result<std::string> exec = places.execDir()) {
    if (std::optional<Outcome> end = settles(util::JoinPath(*exec, "kavrik.json"))) {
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
                                                     console::Sink& out) {
  return locateConfig(configValue, SearchPlaces{}, out);
}

}  // namespace kavrik::config

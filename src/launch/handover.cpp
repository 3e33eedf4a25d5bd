#include "launch/handover.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "launch/launch.h"
#include "util/file.h"
#include "util/paths.h"
#include "util/unique_fd.h"

namespace kavrik::launch {
namespace {

constexpr int kMaxTries = 10000;

Result<uint32_t> randomNumber() {
  uint32_t v = 0;
  auto* p = reinterpret_cast<unsigned char*>(&v);
  size_t got = 0;
  while (got < sizeof v) {
    const ssize_t n = getrandom(p + got, sizeof v - got, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return sysError("getrandom", "", errno);
    }
    got += static_cast<size_t>(n);
  }
  return v;
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return sysError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

}  // namespace

std::string tempDir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') {
    return "/tmp";
  }
  return dir;
}

TempFile CreateTempByData(std::string_view data, mode_t mode, uint32_t uid, uint32_t gid,
                          const std::string& prefix) {
  std::string dir = tempDir();
  if (dir.back() != '/') {
    dir += '/';
  }
  util::UniqueFd fd;
  std::string path;
  for (int i = 0;; ++i) {
    auto r = randomNumber();
    if (!r) {
      return {"", r.error(), {}};
    }
    path = dir + prefix + std::to_string(*r);
    // Never follow a link planted under the name, and never widen the mode, not even briefly.
    const int f = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (f >= 0) {
      fd.reset(f);
      break;
    }
    if (errno != EEXIST || i + 1 >= kMaxTries) {
      return {"", sysError("open", path, errno), {}};
    }
  }
  // A second descriptor outlives the close below, which keeps its own error report.
  util::UniqueFd held(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!held) {
    return {path, sysError("open", path, errno), {}};
  }

  if (Status err = writeAll(fd.get(), data, path)) {
    return {path, err, {}};
  }
  // Mode and owner go through the descriptor, so they land on the file just written and
  // on nothing that may have taken its name meanwhile.
  Status chmodErr;
  if (::fchmod(fd.get(), mode) != 0) {
    chmodErr = sysError("chmod", path, errno);
  }
  Status chownErr;
  if (!chmodErr && ::fchown(fd.get(), uid, gid) != 0) {
    chownErr = sysError("chown", path, errno);
  }
  if (fd.close() != 0) {
    return {path, sysError("close", path, errno), {}};
  }
  if (chmodErr) {
    return {path, chmodErr, {}};
  }
  if (chownErr) {
    return {path, chownErr, {}};
  }
  return {path, std::nullopt, std::move(held)};
}

Status removeHeldFile(const std::string& path, int held) {
  struct stat mine {};
  struct stat now {};
  if (::fstat(held, &mine) != 0) {
    return sysError("stat", path, errno);
  }
  if (::lstat(path.c_str(), &now) != 0) {
    return errno == ENOENT ? std::nullopt : Status(sysError("remove", path, errno));
  }
  if (now.st_dev != mine.st_dev || now.st_ino != mine.st_ino) {
    return std::nullopt;  // another file has taken the name: not ours to remove
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return sysError("remove", path, errno);
  }
  return std::nullopt;
}

Status DeleteTempFiles(const std::string& path) {
  // The path must spell out the temporary directory itself, byte for byte: "//tmp/x" or a
  // relative name is some other caller's file, whatever it cleans to.
  std::string prefix = tempDir();
  while (!prefix.empty() && prefix.back() == '/') {
    prefix.pop_back();
  }
  prefix += '/';
  if (path.compare(0, prefix.size(), prefix) != 0) {
    return std::nullopt;
  }
  // Lexical on both sides, and the cleaned form is the one removed: a ".." behind a linked
  // sub-directory would otherwise lead the removal out of the temporary directory.
  const std::string dir = util::cleanPath(tempDir());
  const std::string clean = util::cleanPath(path);
  if (clean == dir || util::dirName(clean) != dir) {
    return std::nullopt;
  }
  if (::unlink(clean.c_str()) != 0) {
    return sysError("remove", clean, errno);
  }
  return std::nullopt;
}

std::string withConfigPath(std::string_view json, const std::string& path) {
  const size_t open = json.find('{');
  if (open == std::string_view::npos) {
    return std::string(json);
  }
  const bool empty = json.find_first_not_of(" \t\r\n", open + 1) == json.find('}', open);
  std::string out(json.substr(0, open + 1));
  out += "\n \"";
  out += kConfigPathKey;
  out += "\": ";
  out += nlohmann::json(path).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out += empty ? "\n" : ",";
  out += json.substr(open + 1);
  return out;
}

std::string handoverConfigPath(const std::string& file) {
  constexpr size_t kCap = size_t{64} << 20;
  auto text = util::readWholeFile(file, util::FileRule::RegularOnly, kCap);
  if (!text) {
    return "";
  }
  // Only the field is kept; the file's keys and pass phrases are overwritten once read.
  const auto doc = nlohmann::json::parse(
      *text,
      [](int depth, nlohmann::json::parse_event_t event, const nlohmann::json& parsed) {
        return depth != 1 || event != nlohmann::json::parse_event_t::key ||
               parsed == kConfigPathKey;
      },
      false);
  OPENSSL_cleanse(text->data(), text->size());
  if (!doc.is_object()) {
    return "";
  }
  const auto it = doc.find(kConfigPathKey);
  if (it == doc.end() || !it->is_string()) {
    return "";
  }
  std::string path = it->get<std::string>();
  return util::isAbs(path) ? path : "";
}

}  // namespace kavrik::launch

/*
 * Cleaning splits a path at its slashes into a stack of elements and joins what is left; joining,
 * dirName and absPath all end in it, so their results share one form. It works on the text alone,
 * so a symbolic link before ".." is not followed.
 */
#include "util/paths.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace kavrik {

Error sysError(const std::string& op, const std::string& path, int err) {
  std::string text = op;
  if (!path.empty()) {
    text += " " + path;
  }
  text += ": ";
  text += std::strerror(err);
  return Error(text, err == ENOENT);
}

}  // namespace kavrik

namespace kavrik::util {

bool isAbs(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string cleanPath(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) {
      j = path.size();
    }
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") {
      continue;
    }
    if (elem == "..") {
      // A ".." removes the element before it, unless that is itself a kept "..". With nothing to
      // remove it is kept in a relative path and dropped at the root: "a/../../b" gives "../b",
      // "/../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) {
      out += '/';
    }
    out += parts[k];
  }
  if (out.empty()) {
    return ".";
  }
  return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) {
    return cleanPath(b);
  }
  if (b.empty()) {
    return cleanPath(a);
  }
  std::string s(a);
  s += '/';
  s += b;
  return cleanPath(s);
}

std::string dirName(std::string_view path) {
  size_t pos = path.rfind('/');
  if (pos == std::string_view::npos) {
    return ".";
  }
  // The slash stays in, so that "/a" gives "/" and not an empty path, which would clean to ".".
  return cleanPath(path.substr(0, pos + 1));
}

Result<std::string> absPath(std::string_view path) {
  if (isAbs(path)) {
    return cleanPath(path);
  }
  std::vector<char> buf(4096);
  // ERANGE means the buffer is too small for the directory's name, so it doubles and tries again;
  // any other errno is final.
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) {
      return sysError("getwd", "", errno);
    }
    buf.resize(buf.size() * 2);
  }
  return joinPath(buf.data(), path);
}

}  // namespace kavrik::util

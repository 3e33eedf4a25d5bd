// Feeds arbitrary bytes to the preprocessor. The input is a small tree of files separated by
// "\n@@\n": the first is /f/top.json, the k-th after it /f/k, so that "%1" includes it.
// Properties: a success holds no line feed; a syntax error names one of these files and a
// line that the file has.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "config/preprocess.h"

namespace {

using kavrik::Error;
using kavrik::Result;

size_t lineCount(std::string_view s) {
  size_t n = 1;
  for (char c : s) {
    n += c == '\n' ? 1 : 0;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::map<std::string, std::string> files;
  size_t pos = 0;
  for (int k = 0;; ++k) {
    const size_t sep = input.find("\n@@\n", pos);
    const std::string name = k == 0 ? "/f/top.json" : "/f/" + std::to_string(k);
    files[name] = std::string(input.substr(pos, sep == std::string_view::npos ? sep : sep - pos));
    if (sep == std::string_view::npos) {
      break;
    }
    pos = sep + 4;
  }
  auto reader = [&](const std::string& path) -> Result<std::string> {
    if (path == "/f" || path == "/") {
      return Error(path + " isn't a file");
    }
    auto it = files.find(path);
    if (it == files.end()) {
      return Error("stat " + path + ": no such file or directory", true);
    }
    return it->second;
  };
  Result<std::string> got =
      kavrik::config::preprocessWith(files["/f/top.json"], "/f/top.json", reader);
  if (got) {
    if (got->find('\n') != std::string::npos) {
      std::abort();
    }
    return 0;
  }
  const std::string& text = got.error().text;
  if (got.error().notExist || text.ends_with(" isn't a file")) {
    return 0;
  }
  const size_t in = text.rfind(" in line ");
  const size_t of = text.rfind(" of file ");
  if (in == std::string::npos || of == std::string::npos || of < in) {
    std::abort();
  }
  const std::string number = text.substr(in + 9, of - in - 9);
  const std::string file = text.substr(of + 9);
  char* end = nullptr;
  const unsigned long line = std::strtoul(number.c_str(), &end, 10);
  auto it = files.find(file);
  if (number.empty() || *end != '\0' || it == files.end() || line < 1 ||
      line > lineCount(it->second)) {
    std::abort();
  }
  return 0;
}

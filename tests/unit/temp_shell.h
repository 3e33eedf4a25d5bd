// Test helpers: a temporary directory that removes itself, and shell commands run in it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kavrik::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kavrik-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
    }
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  // Runs a shell command in the directory and returns its standard output; a failing
  // command fails the test.
  std::string sh(const std::string& cmd) const {
    const std::string full = "cd '" + path_ + "' && { " + cmd + " ; } 2>/dev/null";
    FILE* p = ::popen(full.c_str(), "r");
    std::string out;
    if (p == nullptr) {
      ADD_FAILURE() << "popen failed: " << cmd;
      return out;
    }
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
      out.append(buf, n);
    }
    const int rc = ::pclose(p);
    EXPECT_EQ(rc, 0) << "command failed: " << cmd;
    return out;
  }

  std::string read(const std::string& name) const {
    std::ifstream f(file(name), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  void write(const std::string& name, const std::string& content) const {
    std::ofstream f(file(name), std::ios::binary);
    f << content;
  }

 private:
  std::string path_;
};

}  // namespace kavrik::testing

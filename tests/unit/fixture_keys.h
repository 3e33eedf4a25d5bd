// The private keys committed under tests/fixtures/keys, made once by tests/fixtures/make-keys.sh
// so that no test process spends its time making keys.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace kavrik::testing {

// The path of a committed key file ("rsa.pem").
inline std::string fixtureKey(const std::string& name) {
  return (std::filesystem::path(KAVRIK_TEST_KEYS) / name).string();
}

// Copies committed key files into dir under their own names.
inline void copyFixtureKeys(const std::string& dir, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    std::error_code ec;
    std::filesystem::copy_file(fixtureKey(name), std::filesystem::path(dir) / name,
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
      ADD_FAILURE() << "cannot copy the key fixture " << name << ": " << ec.message();
    }
  }
}

}  // namespace kavrik::testing

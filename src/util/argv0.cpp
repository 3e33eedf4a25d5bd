/*
 * Keeps one process-wide string that SetArgv0 replaces and Argv0 returns by reference, empty until
 * set.
 */
#include "util/argv0.h"

namespace kavrik::util {
namespace {
std::string& storage() {
  static std::string s;
  return s;
}
}  // namespace

void SetArgv0(std::string argv0) { storage() = std::move(argv0); }
const std::string& Argv0() { return storage(); }

}  // namespace kavrik::util

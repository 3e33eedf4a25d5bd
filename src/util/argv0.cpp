/*
 * Keeps one string in a function-local static, built when either accessor first runs.
 */
#include "util/argv0.h"

namespace kavrik::util {
namespace {
std::string& storage() {
  static std::string s;
  return s;
}
}  // namespace

void setArgv0(std::string argv0) { storage() = std::move(argv0); }
const std::string& argv0() { return storage(); }

}  // namespace kavrik::util

// Feeds arbitrary text to the custom settings parser and checks what it may produce: only
// known codes, only the two error forms, and entry-by-entry application equal to the whole.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tls/custom.h"

namespace {

using kavrik::tls::Settings;

void check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

bool knownVersion(uint16_t v) { return v == 0 || (v >= 0x0300 && v <= 0x0304); }

void checkValues(const Settings& s) {
  check(knownVersion(s.minVersion) && knownVersion(s.maxVersion));
  for (uint16_t c : s.curvePreferences) {
    check(c == 23 || c == 24 || c == 25 || c == 29);
  }
  for (uint16_t code : s.cipherSuites) {
    bool found = false;
    for (const auto& c : kavrik::tls::cipherTable()) {
      found = found || c.code == code;
    }
    check(found);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  Settings whole;
  auto err = kavrik::tls::applyCustom(input, whole);
  checkValues(whole);
  if (err) {
    const std::string& t = err->text;
    check(t.rfind("Invalid custom setting: \"", 0) == 0 ||
          t.rfind("Unknown custom setting: \"", 0) == 0);
    check(!t.empty() && t.back() == '"');
  }

  // Applying the entries one at a time, in order, must end in the same settings and stop at
  // the same entry: each occurrence of a key acts alone when it is reached.
  Settings stepwise;
  kavrik::Status stepErr;
  std::string_view rest = input;
  for (;;) {
    size_t at = rest.find(';');
    stepErr = kavrik::tls::applyCustom(rest.substr(0, at), stepwise);
    if (stepErr || at == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(at + 1);
  }
  check(stepwise == whole);
  check(stepErr.has_value() == err.has_value());
  if (err) {
    check(stepErr->text == err->text);
  }
  return 0;
}

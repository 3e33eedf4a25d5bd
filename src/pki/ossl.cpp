#include "pki/ossl.h"

#include <openssl/err.h>

#include <array>

namespace kavrik::pki {

std::string DrainErrors(const std::string& fallback) {
  std::string out;
  const char* data = nullptr;
  int flags = 0;
  while (unsigned long e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
    if (!out.empty()) {
      out += "; ";
    }
    const char* lib = ERR_lib_error_string(e);
    const char* reason = ERR_reason_error_string(e);
    if (lib != nullptr) {
      out += lib;
      out += ": ";
    }
    if (reason != nullptr) {
      out += reason;
    } else {
      std::array<char, 256> buf{};
      ERR_error_string_n(e, buf.data(), buf.size());
      out += buf.data();
    }
    if ((flags & ERR_TXT_STRING) != 0 && data != nullptr && *data != '\0') {
      out += " (";
      out += data;
      out += ")";
    }
  }
  return out.empty() ? fallback : out;
}

Error OsslError(const std::string& what) { return Error(what + ": " + DrainErrors()); }

}  // namespace kavrik::pki

/*
 * Turns OpenSSL's error queue into message text, and copies certificates and private keys into a
 * library context. Both copies encode to DER and decode again, which makes a new object bound to
 * lib. They clear the queue first, because osslError reports whatever it holds.
 */
#include "pki/ossl.h"

#include <openssl/err.h>

#include <array>

namespace kavrik::pki {
namespace {

// Frees what an i2d call allocated.
struct DerDeleter {
  void operator()(unsigned char* p) const noexcept { OPENSSL_free(p); }
};

// The same for the DER form of a private key, overwritten first.
struct SecretDerDeleter {
  // The deleter is handed only the pointer, so the length to overwrite travels with it.
  int len = 0;
  void operator()(unsigned char* p) const noexcept {
    OPENSSL_clear_free(p, static_cast<size_t>(len));
  }
};

}  // namespace

std::string drainErrors(const std::string& fallback) {
  std::string out;
  const char* data = nullptr;
  int flags = 0;
  // Takes entries oldest first until the queue is empty, giving parts like "library: reason
  // (detail)" joined by "; ".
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
    // data is readable text only when this flag is set.
    if ((flags & ERR_TXT_STRING) != 0 && data != nullptr && *data != '\0') {
      out += " (";
      out += data;
      out += ")";
    }
  }
  return out.empty() ? fallback : out;
}

Error osslError(const std::string& what) { return Error(what + ": " + drainErrors()); }

Result<X509Ptr> copyX509(X509* cert, OSSL_LIB_CTX* lib) {
  ERR_clear_error();
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  if (len <= 0) {
    return osslError("cannot encode a certificate");
  }
  const std::unique_ptr<unsigned char, DerDeleter> owned(der);
  // d2i_X509 fills the object made in lib, or frees it and clears the pointer when it fails.
  X509* raw = X509_new_ex(lib, nullptr);
  const unsigned char* p = der;
  if (raw == nullptr || d2i_X509(&raw, &p, len) == nullptr) {
    X509_free(raw);
    return osslError("cannot copy a certificate");
  }
  return X509Ptr(raw);
}

Result<EvpPkeyPtr> copyPrivateKey(EVP_PKEY* key, OSSL_LIB_CTX* lib) {
  ERR_clear_error();
  unsigned char* der = nullptr;
  const int len = i2d_PrivateKey(key, &der);
  if (len <= 0) {
    return osslError("cannot encode a private key");
  }
  // Made only once len is known to be positive, since it is the count of bytes overwritten. From
  // here on, each return wipes and frees the DER form.
  const std::unique_ptr<unsigned char, SecretDerDeleter> owned(der, SecretDerDeleter{len});
  const unsigned char* p = der;
  // The key type is passed along because the DER from i2d_PrivateKey may be a form that does not
  // name it.
  EvpPkeyPtr copy(d2i_PrivateKey_ex(EVP_PKEY_get_base_id(key), nullptr, &p, len, lib, nullptr));
  if (!copy) {
    return osslError("cannot copy a private key");
  }
  return copy;
}

}  // namespace kavrik::pki

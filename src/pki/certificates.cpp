#include "pki/certificates.h"

#include <openssl/err.h>

#include "pki/pem.h"

namespace kavrik::pki {
namespace {

// The certificates of the blocks of text that take accepts, in order. Malformed blocks are
// skipped as text between blocks, and blocks whose bytes are no certificate are passed over.
template <class Take>
std::vector<X509Ptr> certificatesOf(std::string_view text, Take take) {
  std::vector<X509Ptr> certs;
  std::string_view rest = text;
  while (auto block = decodePem(rest, &rest)) {
    if (!take(*block)) {
      continue;
    }
    if (auto cert = parseCertificate(block->bytes)) {
      certs.push_back(std::move(*cert));
    }
  }
  ERR_clear_error();
  return certs;
}

}  // namespace

Result<X509Ptr> parseCertificate(const util::Secret& der) {
  const unsigned char* p = der.bytes();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) {
    return osslError("x509: failed to parse certificate");
  }
  if (p != der.bytes() + der.size()) {
    return Error("x509: trailing data after certificate");
  }
  return cert;
}

std::vector<X509Ptr> parseCertificates(std::string_view text) {
  return certificatesOf(text, [](const PemBlock& b) { return b.type == "CERTIFICATE"; });
}

std::vector<X509Ptr> poolCertificates(std::string_view pem) {
  return certificatesOf(
      pem, [](const PemBlock& b) { return b.type == "CERTIFICATE" && b.headers.empty(); });
}

std::vector<X509Ptr> pinnedCertificates(std::string_view pem) {
  return certificatesOf(pem, [](const PemBlock& /*block*/) { return true; });
}

}  // namespace kavrik::pki

/*
 * Moves revocation lists between their forms: file bytes to objects, objects to PEM text, and one
 * library context to another by way of DER. Decoding goes through decodeDer, whether the bytes
 * come from a PEM block, a DER file or copyCrl, so its check for trailing bytes holds for them
 * alike. The functions that report OpenSSL errors clear the thread's error queue before they
 * start, so that old entries do not end up in the message.
 */
#include "pki/crl.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <ctime>

#include "pki/pem.h"

namespace kavrik::pki {
namespace {

constexpr std::string_view kCrlType = "X509 CRL";

// One CRL out of der, made in lib, with nothing after it.
Result<X509CrlPtr> decodeDer(const unsigned char* der, size_t size, OSSL_LIB_CTX* lib) {
  ERR_clear_error();
  // d2i_X509_CRL fills the object made in lib, or frees it and clears the pointer on failure.
  X509_CRL* raw = X509_CRL_new_ex(lib, nullptr);
  // d2i_X509_CRL advances p and leaves der in place, so the end it reached can be compared with
  // the end of the input.
  const unsigned char* p = der;
  if (raw == nullptr || d2i_X509_CRL(&raw, &p, static_cast<long>(size)) == nullptr) {
    X509_CRL_free(raw);
    return osslError("cannot parse a CRL");
  }
  X509CrlPtr crl(raw);
  if (p != der + size) {
    return Error("trailing data after a CRL");
  }
  return crl;
}

// Appends to crls the CRLs of text's "X509 CRL" PEM blocks, made in lib; *any tells whether
// text held such a block.
Status appendPemCrls(std::string_view text, OSSL_LIB_CTX* lib, bool* any,
                     std::vector<X509CrlPtr>& crls) {
  std::string_view rest = text;
  while (auto block = decodePem(rest, &rest)) {
    if (block->type != kCrlType) {
      continue;
    }
    *any = true;
    auto crl = decodeDer(block->bytes.bytes(), block->bytes.size(), lib);
    // One bad block fails the whole text rather than yielding a shorter list.
    if (!crl) {
      return crl.error();
    }
    crls.push_back(std::move(*crl));
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<X509CrlPtr>> parseCrlFile(std::string_view bytes) {
  std::vector<X509CrlPtr> crls;
  bool pem = false;
  if (Status err = appendPemCrls(bytes, nullptr, &pem, crls)) {
    return *err;
  }
  // DER is tried only when no CRL block was seen; a block that does not parse has already returned
  // its own error.
  if (!pem) {
    auto crl =
        decodeDer(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), nullptr);
    if (!crl) {
      return Error("no CRL found");
    }
    crls.push_back(std::move(*crl));
  }
  return crls;
}

Result<std::string> crlsToPem(const std::vector<X509CrlPtr>& crls) {
  ERR_clear_error();
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) {
    return osslError("cannot encode a CRL");
  }
  for (const auto& crl : crls) {
    if (PEM_write_bio_X509_CRL(bio.get(), crl.get()) != 1) {
      return osslError("cannot encode a CRL");
    }
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

Result<std::vector<X509CrlPtr>> crlsOf(std::string_view pem, OSSL_LIB_CTX* lib) {
  std::vector<X509CrlPtr> crls;
  // The flag is not looked at here: a text without CRL blocks gives an empty list, where
  // parseCrlFile gives an error.
  bool any = false;
  if (Status err = appendPemCrls(pem, lib, &any, crls)) {
    return *err;
  }
  return crls;
}

Result<X509CrlPtr> copyCrl(X509_CRL* crl, OSSL_LIB_CTX* lib) {
  ERR_clear_error();
  unsigned char* der = nullptr;
  const int len = i2d_X509_CRL(crl, &der);
  if (len <= 0) {
    return osslError("cannot encode a CRL");
  }
  auto copy = decodeDer(der, static_cast<size_t>(len), lib);
  OPENSSL_free(der);
  return copy;
}

std::optional<int64_t> nextUpdateOf(const X509_CRL* crl) {
  const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl);
  std::tm tm{};
  // Null is tested first because ASN1_TIME_to_tm takes it to mean the current time.
  if (next == nullptr || ASN1_TIME_to_tm(next, &tm) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  // timegm reads the fields as UTC, whatever the local time zone: 2030-01-01 00:00:00 gives
  // 1893456000.
  return static_cast<int64_t>(timegm(&tm));
}

std::string nameText(const X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // If ASN1_STRFLGS_ESC_MSB stayed set, "é" would come out as \C3\A9.
  if (!bio || name == nullptr ||
      X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) {
    ERR_clear_error();
    return "";
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

}  // namespace kavrik::pki

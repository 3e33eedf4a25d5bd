// Certificate revocation lists: the files that hold them (PEM or DER), their PEM form for the
// configuration record, and copies made in a library context.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pki/ossl.h"
#include "util/error.h"

namespace kavrik::pki {

using X509CrlPtr = OsslPtr<X509_CRL, X509_CRL_free>;

// The CRLs of a file's bytes: every "X509 CRL" block of a PEM text, or the one CRL of a DER
// file. None found, or a block that does not parse, is an error.
Result<std::vector<X509CrlPtr>> parseCrlFile(std::string_view bytes);

// crls as PEM blocks, one after the other.
Result<std::string> crlsToPem(const std::vector<X509CrlPtr>& crls);

// The CRLs of a PEM text (as crlsToPem writes it), made in the library context lib (null: the
// default one).
Result<std::vector<X509CrlPtr>> crlsOf(std::string_view pem, OSSL_LIB_CTX* lib = nullptr);

// A copy of crl made in lib, by way of its DER form.
Result<X509CrlPtr> copyCrl(X509_CRL* crl, OSSL_LIB_CTX* lib);

// The next-update time of crl, seconds since the epoch; none when it has none.
std::optional<int64_t> nextUpdateOf(const X509_CRL* crl);

// A name in its RFC 2253 form: "CN=Clients CA,O=Example", UTF-8 left as it is (a log escapes
// what needs it); empty for none.
std::string nameText(const X509_NAME* name);

}  // namespace kavrik::pki

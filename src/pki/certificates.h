// Certificates out of PEM texts. Each use has its own rule for which blocks count: a CA file
// is checked by its "CERTIFICATE" blocks, a CA pool takes those without headers, and pins
// take a certificate from a block of any type.
#pragma once

#include <string_view>
#include <vector>

#include "pki/ossl.h"
#include "util/error.h"
#include "util/secret.h"

namespace kavrik::pki {

// The X.509 certificate that der holds, with nothing after it.
Result<X509Ptr> parseCertificate(const util::Secret& der);

// Every "CERTIFICATE" block of text that parses as an X.509 certificate, in order; blocks of
// other types and certificates that do not parse are passed over.
std::vector<X509Ptr> parseCertificates(std::string_view text);

// The certificates of a CA pool text: every block of type "CERTIFICATE" without headers whose
// bytes parse as one X.509 certificate. Other blocks and text between blocks are skipped.
std::vector<X509Ptr> poolCertificates(std::string_view pem);

// Pinned certificates: every block of any type whose bytes parse as one X.509 certificate.
// A block that is not a certificate could never equal a presented one, so it is dropped.
std::vector<X509Ptr> pinnedCertificates(std::string_view pem);

}  // namespace kavrik::pki

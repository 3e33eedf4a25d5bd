// Certificates out of PEM texts, for CA pools and for pinned certificates.
#pragma once

#include <string_view>
#include <vector>

#include "tls/ossl.h"

namespace kavrik::tls {

// The certificates of a CA pool text: every block of type "CERTIFICATE" without headers whose
// bytes parse as one X.509 certificate. Other blocks and text between blocks are skipped.
std::vector<X509Ptr> PoolCertificates(std::string_view pem);

// Pinned certificates: every block of any type whose bytes parse as one X.509 certificate.
// A block that is not a certificate could never equal a presented one, so it is dropped.
std::vector<X509Ptr> PinnedCertificates(std::string_view pem);

}  // namespace kavrik::tls

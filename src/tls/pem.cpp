/*
 * Decodes PEM text block by block into X509 objects; the two public functions share the loop and
 * the parser and differ only in which blocks they try.
 */
#include "tls/pem.h"

#include <openssl/err.h>

#include "config/pem.h"

namespace kavrik::tls {

namespace {

X509Ptr parseWhole(const util::Secret& der) {
  const unsigned char* p = der.bytes();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves p past what it read, so a p short of the end means extra bytes after the
  // certificate, and the block is refused.
  if (!cert || p != der.bytes() + der.size()) {
    // Refusal is an ordinary skip, so nothing may stay in the thread's error queue.
    ERR_clear_error();
    return nullptr;
  }
  return cert;
}

// Every block of text in order, malformed ones skipped as text between blocks.
template <class Visit>
void forEachBlock(std::string_view text, Visit visit) {
  std::string_view rest = text;
  while (auto block = config::DecodePem(rest, &rest)) {
    visit(*block);
  }
}

}  // namespace

std::vector<X509Ptr> PoolCertificates(std::string_view pem) {
  std::vector<X509Ptr> out;
  forEachBlock(pem, [&](const config::PemBlock& block) {
    if (block.type != "CERTIFICATE" || !block.headers.empty()) {
      return;
    }
    if (auto cert = parseWhole(block.bytes)) {
      out.push_back(std::move(cert));
    }
  });
  return out;
}

std::vector<X509Ptr> PinnedCertificates(std::string_view pem) {
  std::vector<X509Ptr> out;
  forEachBlock(pem, [&](const config::PemBlock& block) {
    if (auto cert = parseWhole(block.bytes)) {
      out.push_back(std::move(cert));
    }
  });
  return out;
}

}  // namespace kavrik::tls

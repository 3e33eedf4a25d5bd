#include "tls/pem.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>
#include <cstring>

namespace kavrik::tls {

namespace {

template <class T>
struct OpenSslFree {
  void operator()(T* p) const noexcept { OPENSSL_free(p); }
};
template <class T>
using OpenSslBuf = std::unique_ptr<T, OpenSslFree<T>>;

// Calls visit(type, headers, der) for every PEM block of text, in order. A malformed block is
// skipped like text between blocks, and the scan goes on after it.
template <class Visit>
void forEachBlock(std::string_view text, Visit visit) {
  if (text.empty() || text.size() > static_cast<size_t>(INT_MAX)) {
    return;
  }
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) {
    ERR_clear_error();
    return;
  }
  for (;;) {
    const long before = BIO_pending(bio.get());
    if (before <= 0) {
      break;
    }
    char* rawName = nullptr;
    char* rawHeader = nullptr;
    unsigned char* rawData = nullptr;
    long len = 0;
    const int ok = PEM_read_bio(bio.get(), &rawName, &rawHeader, &rawData, &len);
    OpenSslBuf<char> name(rawName);
    OpenSslBuf<char> header(rawHeader);
    OpenSslBuf<unsigned char> data(rawData);
    if (ok == 1) {
      visit(std::string_view(name.get()), std::string_view(header.get()), data.get(), len);
    }
    ERR_clear_error();
    // Each attempt consumes at least one line; stop should the reader ever stand still.
    if (BIO_pending(bio.get()) >= before) {
      break;
    }
  }
}

X509Ptr parseWhole(const unsigned char* der, long len) {
  const unsigned char* p = der;
  X509Ptr cert(d2i_X509(nullptr, &p, len));
  if (!cert || p != der + len) {
    ERR_clear_error();
    return nullptr;
  }
  return cert;
}

}  // namespace

std::vector<X509Ptr> PoolCertificates(std::string_view pem) {
  std::vector<X509Ptr> out;
  forEachBlock(pem, [&](std::string_view type, std::string_view headers, const unsigned char* der,
                        long len) {
    if (type != "CERTIFICATE" || !headers.empty()) {
      return;
    }
    if (auto cert = parseWhole(der, len)) {
      out.push_back(std::move(cert));
    }
  });
  return out;
}

std::vector<X509Ptr> PinnedCertificates(std::string_view pem) {
  std::vector<X509Ptr> out;
  forEachBlock(pem, [&](std::string_view, std::string_view, const unsigned char* der, long len) {
    if (auto cert = parseWhole(der, len)) {
      out.push_back(std::move(cert));
    }
  });
  return out;
}

}  // namespace kavrik::tls

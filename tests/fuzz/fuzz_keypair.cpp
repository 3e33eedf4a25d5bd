// Any bytes as certificate text, key text and pass phrase (separated by NUL bytes) must give
// either a certificate whose key matches its leaf, or an error with a text that never holds
// the pass phrase.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pki/certificates.h"
#include "pki/pem.h"
#include "pki/x509_keypair.h"

namespace {

std::string_view next(std::string_view& in) {
  const size_t i = in.find('\0');
  std::string_view part = in.substr(0, i);
  in = i == std::string_view::npos ? std::string_view() : in.substr(i + 1);
  return part;
}

void require(bool ok) {
  if (!ok) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string_view cert = next(in);
  const std::string_view key = next(in);
  const std::string_view pass = in;

  auto pair = kavrik::pki::X509KeyPair(cert, key, pass);
  if (pair.ok()) {
    require(pair->leaf && pair->key);
    for (const auto& c : pair->chain) {
      require(c != nullptr);
    }
    require(EVP_PKEY_eq(X509_get0_pubkey(pair->leaf.get()), pair->key.get()) == 1);
  } else {
    const std::string& text = pair.error().text;
    require(!text.empty());
    // Messages are printable ASCII plus what the inputs bring, so a pass phrase with some
    // other byte can only show up in one if it leaked.
    const bool distinctive = std::any_of(pass.begin(), pass.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F;
    });
    if (distinctive && cert.find(pass) == std::string_view::npos &&
        key.find(pass) == std::string_view::npos) {
      require(text.find(pass) == std::string_view::npos);
    }
  }

  // A block found lies inside the text, and what follows it is a suffix of the text.
  std::string_view rest;
  if (auto block = kavrik::pki::decodePem(key, &rest)) {
    require(rest.data() >= key.data() && rest.data() + rest.size() == key.data() + key.size());
  } else {
    require(rest == key);
  }
  for (auto& c : kavrik::pki::parseCertificates(cert)) {
    require(c != nullptr);
  }
  return 0;
}

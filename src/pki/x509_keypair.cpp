#include "pki/x509_keypair.h"

#include <openssl/core_names.h>
#include <openssl/err.h>

#include <array>
#include <optional>
#include <string>

#include "pki/certificates.h"
#include "util/unicode.h"

namespace kavrik::pki {
namespace {

// DES-CBC lives in OpenSSL's legacy provider. The program keeps a library context of its own
// with the default and legacy providers loaded, so legacy keys open whatever the system's
// OpenSSL configuration enables.
struct LegacyContext {
  LibCtxPtr ctx;
  ProviderPtr base;
  ProviderPtr legacy;
};

OSSL_LIB_CTX* legacyContext() {
  static const LegacyContext lc = [] {
    LegacyContext c;
    c.ctx.reset(OSSL_LIB_CTX_new());
    if (c.ctx) {
      c.base.reset(OSSL_PROVIDER_load(c.ctx.get(), "default"));
      c.legacy.reset(OSSL_PROVIDER_load(c.ctx.get(), "legacy"));
    }
    ERR_clear_error();  // a missing legacy module shows when DES-CBC is fetched
    return c;
  }();
  return lc.ctx.get();
}

struct PemCipher {
  std::string_view name;
  size_t blockSize;
};

constexpr std::array<PemCipher, 5> kPemCiphers = {{
    {"DES-CBC", 8},
    {"DES-EDE3-CBC", 8},
    {"AES-128-CBC", 16},
    {"AES-192-CBC", 16},
    {"AES-256-CBC", 16},
}};

const PemCipher* findPemCipher(std::string_view name) {
  for (const auto& c : kPemCiphers) {
    if (c.name == name) {
      return &c;
    }
  }
  return nullptr;
}

// The IV of a "DEK-Info" header: an even number of hex digits.
Result<std::string> parseIv(std::string_view hex) {
  if (hex.size() % 2 != 0) {
    return Error("x509: malformed IV in DEK-Info header: odd length hex string");
  }
  std::string iv;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = util::hexValue(hex[i]);
    const int lo = util::hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      return Error("x509: malformed IV in DEK-Info header: invalid hex digit");
    }
    iv += static_cast<char>(hi * 16 + lo);
  }
  return iv;
}

// Strips the padding of RFC 1423: n bytes of value n, 1 <= n <= block size. Anything else
// comes from a wrong key, that is a wrong pass phrase.
Status unpad(util::Secret& plain, size_t blockSize) {
  if (plain.empty()) {
    return Error("x509: invalid padding");
  }
  const auto last = static_cast<size_t>(plain.bytes()[plain.size() - 1]);
  if (last == 0 || last > blockSize || last > plain.size()) {
    return Error(std::string(kWrongPassphrase));
  }
  for (size_t i = plain.size() - last; i < plain.size(); ++i) {
    if (plain.bytes()[i] != last) {
      return Error(std::string(kWrongPassphrase));
    }
  }
  plain.resize(plain.size() - last);
  return std::nullopt;
}

Result<EvpPkeyPtr> decodeKey(const util::Secret& der, const char* structure, const char* keyType) {
  EVP_PKEY* raw = nullptr;
  DecoderCtxPtr dctx(OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", structure, keyType,
                                                   EVP_PKEY_KEYPAIR, nullptr, nullptr));
  if (!dctx || OSSL_DECODER_CTX_get_num_decoders(dctx.get()) == 0) {
    return Error("no decoder");
  }
  const unsigned char* p = der.bytes();
  size_t left = der.size();
  const int ok = OSSL_DECODER_from_data(dctx.get(), &p, &left);
  EvpPkeyPtr key(raw);
  if (ok != 1 || !key) {
    return Error("not this form");
  }
  return key;
}

// OpenSSL's PrivateKeyInfo decoder also takes some keys in their own type-specific form
// (DSA, for one); only a true PKCS #8 wrapping is to be read as one.
bool isPkcs8(const util::Secret& der) {
  const unsigned char* p = der.bytes();
  Pkcs8InfoPtr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  return info != nullptr;
}

// The key forms a TLS certificate may carry: PKCS #1 RSA, unencrypted PKCS #8 (RSA, ECDSA
// or Ed25519) and SEC 1 EC, tried in that order.
Result<EvpPkeyPtr> parsePrivateKey(const util::Secret& der) {
  auto key = decodeKey(der, "type-specific", "RSA");
  if (!key && isPkcs8(der)) {
    key = decodeKey(der, "PrivateKeyInfo", nullptr);
    if (key) {
      const int id = EVP_PKEY_get_base_id(key->get());
      if (id != EVP_PKEY_RSA && id != EVP_PKEY_EC && id != EVP_PKEY_ED25519) {
        ERR_clear_error();
        return Error("tls: found unknown private key type in PKCS#8 wrapping");
      }
    }
  }
  if (!key) {
    key = decodeKey(der, "type-specific", "EC");
  }
  ERR_clear_error();
  if (!key) {
    return Error("tls: failed to parse private key");
  }
  // A damaged key (a private part that does not belong to its public part) would only fail
  // later, in the middle of a handshake.
  EvpPkeyCtxPtr pctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key->get(), nullptr));
  if (!pctx || EVP_PKEY_pairwise_check(pctx.get()) != 1) {
    return osslError("tls: invalid private key");
  }
  return key;
}

// The length of the DER value at the start of the n bytes at p, or 0 when they do not start
// with one: definite lengths in their shortest form, the contents of a constructed value
// made of whole values. Nesting deeper than any key's is refused too.
size_t derValueLength(const unsigned char* p, size_t n, int depth) {
  constexpr int kMaxDepth = 32;
  if (depth > kMaxDepth || n < 2) {
    return 0;
  }
  size_t at = 1;
  if ((p[0] & 0x1f) == 0x1f) {  // a tag number in the bytes that follow
    while (at < n && (p[at] & 0x80) != 0) {
      ++at;
    }
    ++at;
  }
  if (at >= n) {
    return 0;
  }
  const unsigned char first = p[at++];
  size_t len = first;
  if ((first & 0x80) != 0) {
    const size_t count = first & 0x7f;
    // 0x80 is the indefinite length, which DER does not allow.
    if (count == 0 || count > sizeof(size_t) || count > n - at || p[at] == 0) {
      return 0;
    }
    len = 0;
    for (size_t i = 0; i < count; ++i) {
      len = (len << 8) | p[at++];
    }
    if (len < 0x80) {
      return 0;
    }
  }
  if (len > n - at) {
    return 0;
  }
  if ((p[0] & 0x20) != 0) {
    for (size_t inner = 0; inner < len;) {
      const size_t step = derValueLength(p + at + inner, len - inner, depth + 1);
      if (step == 0) {
        return 0;
      }
      inner += step;
    }
  }
  return at + len;
}

// Whether the bytes are exactly one DER value.
bool isOneDerValue(const util::Secret& der) {
  return !der.empty() && derValueLength(der.bytes(), der.size(), 0) == der.size();
}

std::string joinTypes(const std::vector<std::string>& types) {
  std::string s = "[";
  for (size_t i = 0; i < types.size(); ++i) {
    s += (i > 0 ? " " : "") + types[i];
  }
  return s + "]";
}

// The DER bytes of every "CERTIFICATE" block of the certificate text, in order; at least one.
Result<std::vector<util::Secret>> certificateBlocks(std::string_view certPem) {
  std::vector<util::Secret> ders;
  std::vector<std::string> skipped;
  std::string_view rest = certPem;
  while (auto block = decodePem(rest, &rest)) {
    if (block->type == "CERTIFICATE") {
      ders.push_back(std::move(block->bytes));
    } else {
      skipped.push_back(block->type);
    }
  }
  if (!ders.empty()) {
    return ders;
  }
  if (skipped.empty()) {
    return Error("tls: failed to find any PEM data in certificate input");
  }
  if (skipped.size() == 1 && skipped[0].ends_with("PRIVATE KEY")) {
    return Error(
        "tls: failed to find certificate PEM data in certificate input, but did find a "
        "private key; PEM inputs may have been switched");
  }
  return Error(
      "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
      "blocks of the following types: " +
      joinTypes(skipped));
}

// The key block must say it holds a private key: "PRIVATE KEY", "RSA PRIVATE KEY", ...
Status checkKeyBlock(const std::optional<PemBlock>& block) {
  if (!block) {
    return Error("tls: failed to find any PEM data in key input");
  }
  if (block->type == "PRIVATE KEY" || block->type.ends_with(" PRIVATE KEY")) {
    return std::nullopt;
  }
  if (block->type == "CERTIFICATE") {
    return Error("tls: found a certificate rather than a key in the PEM for the private key");
  }
  return Error(
      "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
      "skipping PEM blocks of the following types: [" +
      block->type + "]");
}

// The leaf's public key and the private key must be of one supported kind, and one pair.
Status checkKeyMatchesLeaf(X509* leaf, EVP_PKEY* key) {
  EVP_PKEY* pub = X509_get0_pubkey(leaf);  // lent by the certificate
  ERR_clear_error();
  const int pubId = pub != nullptr ? EVP_PKEY_get_base_id(pub) : EVP_PKEY_NONE;
  if (pubId != EVP_PKEY_RSA && pubId != EVP_PKEY_EC && pubId != EVP_PKEY_ED25519) {
    return Error("tls: unknown public key algorithm");
  }
  if (EVP_PKEY_get_base_id(key) != pubId) {
    return Error("tls: private key type does not match public key type");
  }
  if (EVP_PKEY_eq(pub, key) != 1) {
    ERR_clear_error();
    return Error("tls: private key does not match public key");
  }
  return std::nullopt;
}

}  // namespace

Result<util::Secret> decryptPemBlock(const PemBlock& block, std::string_view passphrase) {
  const auto dek = block.header("DEK-Info");
  if (!dek) {
    return Error("x509: no DEK-Info header in block");
  }
  const size_t comma = dek->find(',');
  if (comma == std::string_view::npos) {
    return Error("x509: malformed DEK-Info header");
  }
  const PemCipher* pemCipher = findPemCipher(dek->substr(0, comma));
  if (pemCipher == nullptr) {
    return Error("x509: unknown encryption mode");
  }
  auto iv = parseIv(dek->substr(comma + 1));
  if (!iv) {
    return iv.error();
  }
  if (iv->size() != pemCipher->blockSize) {
    return Error("x509: incorrect IV size");
  }
  const size_t len = block.bytes.size();
  if (len % pemCipher->blockSize != 0) {
    return Error("x509: encrypted PEM data is not a multiple of the block size");
  }

  ERR_clear_error();
  const std::string name(pemCipher->name);
  EvpCipherPtr cipher(EVP_CIPHER_fetch(legacyContext(), name.c_str(), nullptr));
  if (!cipher) {
    return osslError("x509: cipher " + name + " is not available");
  }
  EvpMdPtr md5(EVP_MD_fetch(legacyContext(), "MD5", nullptr));
  if (!md5) {
    return osslError("x509: MD5 is not available");
  }
  const auto* ivBytes = reinterpret_cast<const unsigned char*>(iv->data());
  util::Secret key;
  key.resize(static_cast<size_t>(EVP_CIPHER_get_key_length(cipher.get())));
  // EVP_BytesToKey derives nothing at all from a null pointer, while an empty pass phrase
  // must give the key of the empty text.
  static constexpr unsigned char kNoBytes = 0;
  const auto* phrase =
      passphrase.empty() ? &kNoBytes : reinterpret_cast<const unsigned char*>(passphrase.data());
  if (EVP_BytesToKey(cipher.get(), md5.get(), ivBytes, phrase, static_cast<int>(passphrase.size()),
                     1, key.bytes(), nullptr) <= 0) {
    return osslError("x509: key derivation failed");
  }

  util::Secret out;
  out.resize(len + pemCipher->blockSize);
  EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int n1 = 0;
  int n2 = 0;
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), cipher.get(), key.bytes(), ivBytes, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.bytes(), &n1, block.bytes.bytes(), static_cast<int>(len)) !=
          1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.bytes() + n1, &n2) != 1) {
    return osslError("x509: decryption failed");
  }
  out.resize(static_cast<size_t>(n1) + static_cast<size_t>(n2));
  if (auto err = unpad(out, pemCipher->blockSize)) {
    return *err;
  }
  return out;
}

Result<TlsCertificate> X509KeyPair(std::string_view certPem, std::string_view keyPem,
                                   std::string_view passphrase) {
  ERR_clear_error();

  // The key input: the first block of the key text, decrypted when it carries a DEK-Info
  // header. Later blocks are never looked at.
  std::optional<PemBlock> keyBlock = decodePem(keyPem);
  const bool decrypted = keyBlock && keyBlock->header("DEK-Info");
  if (decrypted) {
    auto plain = decryptPemBlock(*keyBlock, passphrase);
    if (!plain) {
      return plain.error();
    }
    keyBlock->bytes = std::move(*plain);
    keyBlock->headers.clear();
  }

  auto ders = certificateBlocks(certPem);
  if (!ders) {
    return ders.error();
  }
  if (auto err = checkKeyBlock(keyBlock)) {
    return *err;
  }

  TlsCertificate out;
  for (const util::Secret& der : *ders) {
    auto cert = parseCertificate(der);
    if (!cert) {
      return cert.error();
    }
    if (!out.leaf) {
      out.leaf = std::move(*cert);
    } else {
      out.chain.push_back(std::move(*cert));
    }
  }

  auto key = parsePrivateKey(keyBlock->bytes);
  if (!key) {
    // About one wrong pass phrase in 256 decrypts to garbage that happens to end in valid
    // padding. Garbage is not one well-formed DER value, so the user is asked again rather
    // than told the key file is damaged. Well-formed DER came from the right pass phrase: a
    // key of a kind that cannot be paired (DSA, say) is reported as such.
    if (decrypted && !isOneDerValue(keyBlock->bytes)) {
      return Error(std::string(kWrongPassphrase));
    }
    // What OpenSSL 3 writes by default for an encrypted key; without a hint the user only
    // learns that the key cannot be read.
    if (keyBlock->type == "ENCRYPTED PRIVATE KEY") {
      return Error(std::string(kEncryptedPkcs8));
    }
    return key.error();
  }
  out.key = std::move(*key);

  if (auto err = checkKeyMatchesLeaf(out.leaf.get(), out.key.get())) {
    return *err;
  }
  return out;
}

Result<TlsCertificate> copyTlsCertificate(const TlsCertificate& cert, OSSL_LIB_CTX* lib) {
  TlsCertificate copy;
  auto leaf = copyX509(cert.leaf.get(), lib);
  if (!leaf) {
    return leaf.error();
  }
  copy.leaf = std::move(*leaf);
  for (const X509Ptr& c : cert.chain) {
    auto link = copyX509(c.get(), lib);
    if (!link) {
      return link.error();
    }
    copy.chain.push_back(std::move(*link));
  }
  auto key = copyPrivateKey(cert.key.get(), lib);
  if (!key) {
    return key.error();
  }
  copy.key = std::move(*key);
  return copy;
}

}  // namespace kavrik::pki

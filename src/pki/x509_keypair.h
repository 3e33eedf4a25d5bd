// Pairing a PEM certificate chain with its PEM private key, the key plain or encrypted with
// the legacy PEM encryption ("DEK-Info" header) and a pass phrase.
#pragma once

#include <string_view>
#include <vector>

#include "pki/ossl.h"
#include "pki/pem.h"
#include "util/error.h"
#include "util/secret.h"

namespace kavrik::pki {

// The text of the error for a pass phrase that does not open an encrypted key. Callers
// recognise that error by comparing the whole text with it.
inline constexpr std::string_view kWrongPassphrase = "x509: decryption password incorrect";

// The error for an encrypted PKCS #8 key ("BEGIN ENCRYPTED PRIVATE KEY"), with the commands that
// turn it into a key this program reads: a legacy-encrypted one, or an unencrypted one (the only
// form for Ed25519).
inline constexpr std::string_view kEncryptedPkcs8 =
    "tls: failed to parse private key: encrypted PKCS #8 keys are not supported; convert the key "
    "with \"openssl pkey -in KEY -traditional -aes256 -out NEW-KEY\" (RSA or ECDSA) or "
    "\"openssl pkey -in KEY -out NEW-KEY\" (unencrypted)";

// A certificate chain with its private key: what a listener presents to its clients, or a
// backend connection to its server.
struct TlsCertificate {
  X509Ptr leaf;                // the first certificate of the text: the server's or client's own
  std::vector<X509Ptr> chain;  // the certificates after it, in the order of the text
  EvpPkeyPtr key;              // matches the public key of leaf
};

// Builds the certificate from the whole certificate text and the first PEM block of the key
// text, decrypting that block with passphrase when it has a "DEK-Info" header. The key may be
// RSA, ECDSA or Ed25519, in PKCS #1, unencrypted PKCS #8 or SEC 1 form.
Result<TlsCertificate> X509KeyPair(std::string_view certPem, std::string_view keyPem,
                                   std::string_view passphrase);

// A copy of cert, its chain and its key made in the library context lib, sharing no object with
// cert (copyX509, copyPrivateKey).
Result<TlsCertificate> copyTlsCertificate(const TlsCertificate& cert, OSSL_LIB_CTX* lib);

// Decrypts a block encrypted as RFC 1423 describes: the "DEK-Info" header names the cipher
// (DES-CBC, DES-EDE3-CBC, AES-128-CBC, AES-192-CBC or AES-256-CBC) and the IV in hex; the key
// comes from passphrase and the first eight bytes of the IV by OpenSSL's MD5-based
// EVP_BytesToKey. Bad padding after decryption gives the kWrongPassphrase error.
Result<util::Secret> decryptPemBlock(const PemBlock& block, std::string_view passphrase);

}  // namespace kavrik::pki

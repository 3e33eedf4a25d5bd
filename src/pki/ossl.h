// Ownership of OpenSSL objects: one unique_ptr alias per type, each with a stateless deleter,
// so that every object the program creates is freed on every path.
//
// Only wrap what the program owns. Pointers that OpenSSL merely lends (SSL_get_peer_cert_chain,
// SSL_CTX_get_cert_store, X509_get0_pubkey, ...) stay raw. Where OpenSSL takes ownership of an
// object, call .release() at that spot, with a comment.
#pragma once

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <string>

#include "util/error.h"

namespace kavrik::pki {

template <class T, void (*Free)(T*)>
struct OsslDeleter {
  void operator()(T* p) const noexcept { Free(p); }
};

template <class T, void (*Free)(T*)>
using OsslPtr = std::unique_ptr<T, OsslDeleter<T, Free>>;

namespace detail {
// OSSL_PROVIDER_unload returns int; adapt it to the void form the deleter expects.
inline void freeProvider(OSSL_PROVIDER* p) { OSSL_PROVIDER_unload(p); }
inline void freeX509StackShallow(STACK_OF(X509) * s) { sk_X509_free(s); }
inline void freeX509Stack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
}  // namespace detail

using LibCtxPtr = OsslPtr<OSSL_LIB_CTX, OSSL_LIB_CTX_free>;
using ProviderPtr = OsslPtr<OSSL_PROVIDER, detail::freeProvider>;
using BioPtr = OsslPtr<BIO, BIO_free_all>;
using EvpCipherPtr = OsslPtr<EVP_CIPHER, EVP_CIPHER_free>;
using EvpCipherCtxPtr = OsslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using EvpMdPtr = OsslPtr<EVP_MD, EVP_MD_free>;
using EvpPkeyPtr = OsslPtr<EVP_PKEY, EVP_PKEY_free>;
using EvpPkeyCtxPtr = OsslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using DecoderCtxPtr = OsslPtr<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>;
using Pkcs8InfoPtr = OsslPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using X509Ptr = OsslPtr<X509, X509_free>;
using X509StorePtr = OsslPtr<X509_STORE, X509_STORE_free>;
using X509StoreCtxPtr = OsslPtr<X509_STORE_CTX, X509_STORE_CTX_free>;
using SslCtxPtr = OsslPtr<SSL_CTX, SSL_CTX_free>;
using SslPtr = OsslPtr<SSL, SSL_free>;

// A stack that owns only itself: freeing it leaves its certificates to their owners. The
// program keeps its own certificates as X509Ptr values and builds such a stack only to hand
// them to a call that wants a STACK_OF(X509).
using X509StackViewPtr = OsslPtr<STACK_OF(X509), detail::freeX509StackShallow>;

// A stack that owns its certificates too, as OpenSSL's get1 calls return it.
using X509StackPtr = OsslPtr<STACK_OF(X509), detail::freeX509Stack>;

// Takes every entry off this thread's OpenSSL error queue and joins their reasons with "; ".
// Returns fallback when the queue was empty.
std::string drainErrors(const std::string& fallback = "unknown OpenSSL error");

// The error of a failed OpenSSL call: "what: " and the drained queue.
Error osslError(const std::string& what);

// A copy of cert made in the library context lib (null: the default one), by way of its DER
// form, so that it shares nothing with cert: objects of different library contexts are then
// never touched by the same handshake's locks.
Result<X509Ptr> copyX509(X509* cert, OSSL_LIB_CTX* lib);

// The same for a private key.
Result<EvpPkeyPtr> copyPrivateKey(EVP_PKEY* key, OSSL_LIB_CTX* lib);

}  // namespace kavrik::pki

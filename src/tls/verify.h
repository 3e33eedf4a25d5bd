// Verification of a peer's certificate: trust anchors, pinned certificates, and the texts a
// failed handshake reports.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pki/crl.h"
#include "pki/ossl.h"
#include "util/error.h"

namespace kavrik::tls {

struct ContextState;

// A store holding certs (repeats allowed).
Result<pki::X509StorePtr> makeStore(const std::vector<pki::X509Ptr>& certs);

// Accepts when leaf is itself one of the pinned certificates (by equality, nothing else of it
// is checked), or when it verifies through the presented certificates as intermediates up to
// one of them: validity dates, CA flags and path lengths of the whole chain and purpose
// (X509_PURPOSE_SSL_CLIENT for a client's certificate, X509_PURPOSE_SSL_SERVER for a server's).
// When it accepts and matched is given, matched is the SHA-256 fingerprint (lower-case hex) of
// the pinned certificate that did: the leaf, or the one its chain ends at.
bool pinAccepts(X509_STORE* pins, X509* leaf, STACK_OF(X509) * presented, int purpose,
                std::string* matched = nullptr);

// How the peer's certificate passed the handshake of one connection: checked against the CA
// pool, or by the pin check (with the fingerprint of the pinned certificate that matched), or
// not checked at all (none sent, or one taken unchecked, or a resumed session).
struct PeerCheck {
  enum class How { None, Ca, Pin };
  How how = How::None;
  std::string pin;
};
PeerCheck peerCheckOf(const SSL* ssl);

// The certificate the identity rules refused in the handshake of ssl, or null. Lent.
X509* identityRefused(const SSL* ssl);

// Why the peer's certificate was refused in the handshake of ssl, or empty.
std::string verifyFailure(const SSL* ssl);

// The error text of a failed handshake or I/O call: the verification failure when there was
// one, else the whole OpenSSL error queue (which this drains), else fallback.
std::string sslErrorText(const SSL* ssl, const std::string& fallback);

// The trust anchors of ctx: anchors, trusted as they stand (an issuing CA named on its own,
// or a peer's certificate itself, ends a chain), or the default trust roots when none.
Status setTrust(SSL_CTX* ctx, const std::optional<std::vector<pki::X509Ptr>>& anchors);

// Adds crls to the store of ctx and turns revocation checks on: of the leaf's issuer, or of
// every CA of the chain with chain. Nothing without crls.
Status addCrls(SSL_CTX* ctx, const std::vector<pki::X509CrlPtr>& crls, bool chain);

// Whether a session that is about to be resumed still passes the checks of state: its peer
// certificate against the identity rules, and against the CRL of its issuer (there must be one,
// in force, that does not list it).
bool sessionPasses(const ContextState& state, const SSL_SESSION* session);

// Makes ctx check every session ticket it decrypts with sessionPasses: a ticket that fails is
// ignored and a full handshake follows. state belongs to ctx.
void recheckTickets(SSL_CTX* ctx, ContextState* state);

// Sets the verify mode of ctx and its verification: the library's chain verification when
// state->caVerify, then the pins of state when it has any. state belongs to ctx.
void setVerify(SSL_CTX* ctx, int mode, ContextState* state);

}  // namespace kavrik::tls

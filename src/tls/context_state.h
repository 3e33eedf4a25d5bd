// What the callbacks of one context need: certificate selection, verification and the server's
// application protocols. Owned by the context through its ex_data, so it lives exactly as long
// as the context, which connections keep alive by their own reference.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pki/crl.h"
#include "pki/ossl.h"
#include "pki/x509_keypair.h"
#include "tls/identity.h"
#include "util/error.h"

namespace kavrik::tls {

class SessionCache;
struct TicketKeyring;

struct ContextState {
  bool server = false;
  bool caVerify = false;                   // run the library's chain verification
  pki::X509StorePtr pins;                  // pinned certificates; none: no pin check
  std::vector<pki::TlsCertificate> certs;  // candidates of certificate selection
  std::vector<std::string> serverAlpn;     // server: protocols in preference order
  std::shared_ptr<SessionCache> sessions;  // server: the cache shared with its sibling contexts
  std::shared_ptr<const TicketKeyring> tickets;  // server: keys from a ticket-key file
  IdentityRules identity;                        // the peer's certificate must pass them
  // The CRLs in the context's store too: a resumed session's certificate is checked against
  // them, since a resumption verifies no chain.
  std::vector<pki::X509CrlPtr> crls;
};

// The state of a context, or of the context of a connection; null when none is attached.
ContextState* stateOf(const SSL_CTX* ctx);
ContextState* stateOf(const SSL* ssl);

// Hands state to ctx, which frees it with itself.
Status attachState(SSL_CTX* ctx, std::unique_ptr<ContextState> state);

}  // namespace kavrik::tls

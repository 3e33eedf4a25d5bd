// OpenSSL contexts for the two sides of a tunnel, assembled from certificate selection,
// verification and settings: the listener's server context and the backend's client context.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pki/crl.h"
#include "pki/ossl.h"
#include "pki/ticket_keys.h"
#include "pki/x509_keypair.h"
#include "tls/custom.h"
#include "tls/identity.h"
#include "tls/sessions.h"
#include "util/error.h"

namespace kavrik::tls {

// What a listener asks of its clients' certificates.
enum class ClientAuth {
  None,              // asks for no certificate
  Request,           // asks; none required, none verified
  RequireAny,        // requires one, not verified
  VerifyIfGiven,     // asks; one that is sent must verify against the client CA pool
  RequireAndVerify,  // requires one that verifies
};

// The policy of a client-auth value: lower-cased (not trimmed), then matched exactly.
ClientAuth parseClientAuth(std::string_view value);

struct ServerParams {
  // At least one; the first is presented when none suits.
  std::vector<pki::TlsCertificate> certs;
  ClientAuth clientAuth = ClientAuth::None;
  // Verification anchors for client certificates; none means the default trust roots.
  std::optional<std::vector<pki::X509Ptr>> clientCAs;
  // When set, a client certificate is always required and must chain to one of these.
  std::optional<std::vector<pki::X509Ptr>> pins;
  Settings settings;
  // The context the listener's sessions are bound to (policyContext); none: one drawn at random
  // for each build, so that no session outlives it.
  std::optional<SessionContext> sessionContext;
  // From the ticket-key file, as it holds them; none: keys drawn at random once per policy.
  std::vector<pki::TicketKey> ticketKeys;
  int32_t ticketLifetime = 0;  // seconds a session may be resumed; 0 or less: the library's
  // A client certificate that verified must pass them too; with any, a certificate is required.
  IdentityRules identity;
  // Revocation: the leaf's issuer must have a CRL here (every CA of the chain with crlChain).
  // With crlChain no session is kept, since a resumption could not check the chain again.
  std::vector<pki::X509CrlPtr> crls;
  bool crlChain = false;
  int verifyDepth = 0;  // the chain's maximum depth; 0: the library's default
};

struct ClientParams {
  std::vector<pki::TlsCertificate> certs;  // offered when the server asks for one
  bool skipVerify = false;  // neither chain, host name nor pins of the server are checked
  // Verification anchors for the server's chain; none means the default trust roots.
  std::optional<std::vector<pki::X509Ptr>> rootCAs;
  // When set, the server's certificate must also chain to one of these.
  std::optional<std::vector<pki::X509Ptr>> pins;
  Settings settings;
  IdentityRules identity;  // the server's certificate must pass them too
  std::vector<pki::X509CrlPtr> crls;
  bool crlChain = false;
  int verifyDepth = 0;
};

class SessionCache;

// What the server contexts of one listener share, one context per event loop, so that a
// session begun on one loop resumes on any other: the session-ID context, the keys of the
// session tickets and the session cache.
struct SharedSessions {
  SessionContext sid{};
  std::array<unsigned char, 80> ticketKeys{};  // key name, HMAC key, AES key
  std::shared_ptr<SessionCache> cache;
  // Keys derived from a ticket-key file; when there are any, they seal the tickets instead.
  std::vector<pki::TicketKey> fileKeys;

  // Fresh random ones, drawn once per build of a listener's contexts.
  static Result<SharedSessions> draw();
  // Those of the policy whose context is sid, kept across builds (policySessions), with the
  // keys of a ticket-key file derived for it.
  static Result<SharedSessions> ofPolicy(const SessionContext& sid,
                                         std::span<const pki::TicketKey> fileKeys);
  ~SharedSessions();
};

// Builds a server context in the library context lib (null: the default one); shared
// read-only by the connections of one listener on one event loop. Without shared it has a
// session context and ticket keys of its own: its sessions resume on no other context.
// The certificates and CA entries of params must belong to lib.
Result<pki::SslCtxPtr> makeServerContext(ServerParams params, OSSL_LIB_CTX* lib = nullptr,
                                         const SharedSessions* shared = nullptr);

// One server context for each of libs (at least one), each with its own copies of the
// certificates and CA entries of params, and all sharing their sessions: those of its policy
// when params has a session context, else ones drawn for this build (none shared for a
// single context). A single context in the default library context takes params as they are.
Result<std::vector<pki::SslCtxPtr>> makeServerContexts(ServerParams params,
                                                       std::span<OSSL_LIB_CTX* const> libs);

// Builds a client context for backend connections in the library context lib (null: the
// default one), which the certificates and CA entries of params must belong to. It keeps no
// sessions, so every connection made from it runs a full handshake.
Result<pki::SslCtxPtr> makeClientContext(ClientParams params, OSSL_LIB_CTX* lib = nullptr);

// One client context for each of libs (at least one), each with its own copies of the
// certificates and CA entries of params.
Result<std::vector<pki::SslCtxPtr>> makeClientContexts(ClientParams params,
                                                       std::span<OSSL_LIB_CTX* const> libs);

// The connection object of one backend connection to serverName: sent as SNI unless it is an
// IP address, and the name the server's certificate is verified against (a DNS name, or an
// IP address against the certificate's IP addresses). An empty name with verification on is
// an error rather than a connection that checks no name.
Result<pki::SslPtr> newClientSsl(SSL_CTX* ctx, const std::string& serverName);

// A new server-side connection object of a listener context.
Result<pki::SslPtr> newServerSsl(SSL_CTX* ctx);

}  // namespace kavrik::tls

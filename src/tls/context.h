// OpenSSL contexts for the two sides of a tunnel: the listener's server context and the
// backend's client context, with their verification policies, pin checks and custom settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tls/custom.h"
#include "tls/ossl.h"
#include "util/error.h"

namespace kavrik::tls {

// One certificate with the chain sent after it and its private key.
struct CertKey {
  X509Ptr leaf;
  std::vector<X509Ptr> chain;
  EvpPkeyPtr key;
};

// What a listener asks of its clients' certificates.
enum class ClientAuth {
  None,              // asks for no certificate
  Request,           // asks; none required, none verified
  RequireAny,        // requires one, not verified
  VerifyIfGiven,     // asks; one that is sent must verify against the client CA pool
  RequireAndVerify,  // requires one that verifies
};

// The policy of a client-auth value: lower-cased (not trimmed), then matched exactly.
ClientAuth ParseClientAuth(std::string_view value);

struct ServerParams {
  std::vector<CertKey> certs;  // at least one; the first is presented when none suits
  ClientAuth clientAuth = ClientAuth::None;
  // Verification anchors for client certificates; none means the default trust roots.
  std::optional<std::vector<X509Ptr>> clientCAs;
  // When set, a client certificate is always required and must chain to one of these.
  std::optional<std::vector<X509Ptr>> pins;
  Settings settings;
};

struct ClientParams {
  std::vector<CertKey> certs;  // offered when the server asks for one
  bool skipVerify = false;     // neither chain nor host name of the server is checked
  // Verification anchors for the server's chain; none means the default trust roots.
  std::optional<std::vector<X509Ptr>> rootCAs;
  // When set, the server's certificate must also chain to one of these.
  std::optional<std::vector<X509Ptr>> pins;
  Settings settings;
};

// Builds a server context; shared read-only by all connections of one listener.
Result<SslCtxPtr> MakeServerContext(ServerParams params);

// Builds a client context for backend connections. It keeps no sessions, so every connection
// made from it runs a full handshake.
Result<SslCtxPtr> MakeClientContext(ClientParams params);

// The connection object of one backend connection to serverName: sent as SNI unless it is an
// IP address, and the name the server's certificate is verified against (a DNS name, or an
// IP address against the certificate's IP addresses). An empty name with verification on is
// an error rather than a connection that checks no name.
Result<SslPtr> NewClientSsl(SSL_CTX* ctx, const std::string& serverName);

// A new server-side connection object of a listener context.
Result<SslPtr> NewServerSsl(SSL_CTX* ctx);

// Maps the program's settings onto a context: version range, TLS 1.2-and-below cipher
// list, groups, tickets and ALPN (the client offers the list; the server picks by the
// list). Fails for what the library cannot take.
Status ApplySettings(SSL_CTX* ctx, const Settings& settings, bool server);

// The OpenSSL name of a nameable suite, or empty for those the library cannot offer
// (RC4, 3DES).
std::string_view OpenSslCipherName(uint16_t code);

// A store holding certs (repeats allowed).
Result<X509StorePtr> MakeStore(const std::vector<X509Ptr>& certs);

// Accepts when leaf is itself in the store of pinned certificates, or chains up to one of
// them signature by signature through the presented certificates as intermediates. Validity
// dates are not looked at.
bool PinAccepts(X509_STORE* pins, X509* leaf, STACK_OF(X509) * presented);

// Why the peer's certificate was refused in the handshake of ssl, or empty.
std::string VerifyFailure(const SSL* ssl);

// The error text of a failed handshake or I/O call: the verification failure when there was
// one, else the whole OpenSSL error queue (which this drains), else fallback.
std::string SslErrorText(const SSL* ssl, const std::string& fallback);

}  // namespace kavrik::tls

// Which of several certificates to present in a handshake: the first that the peer can accept,
// judged when the library asks for the certificate, by then the protocol version is agreed on.
#pragma once

#include <cstdint>
#include <vector>

#include "pki/x509_keypair.h"
#include "util/error.h"

namespace kavrik::tls {

// What the peer of one handshake can accept of the certificate presented to it.
class PeerAcceptance {
 public:
  // A client, seen by the server: the version agreed on, the client's cipher suites (those the
  // listener has enabled too), its supported groups and its signature schemes.
  static PeerAcceptance ofClient(SSL* ssl);

  // A server that asks for a client certificate, seen by the client: the version agreed on, the
  // certificate types and the signature schemes of its request.
  static PeerAcceptance ofServer(SSL* ssl);

  // Whether a certificate with this key suits the peer.
  bool suits(EVP_PKEY* key) const;

 private:
  int version_ = 0;
  // Under TLS 1.2 and below: the kinds of key the cipher suites (or certificate types) allow.
  bool rsaSign_ = false;          // ECDHE_RSA suites, or the rsa_sign type
  bool rsaKeyTransport_ = false;  // suites with RSA key exchange
  bool ecdsaSign_ = false;        // ECDHE_ECDSA suites, or the ecdsa_sign type
  bool groupsSent_ = false;
  std::vector<int> groups_;  // curve identifiers of the supported groups
  bool schemesSent_ = false;
  std::vector<uint16_t> schemes_;
};

// The certificate for the client of ssl: the first whose names cover the requested server name
// and whose key suits the client, else the first whose names cover that name, else the first.
// certs is not empty.
const pki::TlsCertificate& chooseServerCert(SSL* ssl,
                                            const std::vector<pki::TlsCertificate>& certs);

// The certificate for a server that asks for one: the first whose key suits the server and that
// a CA it names has issued, else the first that suits, else the first. certs is not empty.
const pki::TlsCertificate& chooseClientCert(SSL* ssl,
                                            const std::vector<pki::TlsCertificate>& certs);

// Makes cert the certificate of ssl, or when ssl is null the one of ctx. Both keep references
// of their own; cert stays the caller's.
Status useCertificate(SSL* ssl, SSL_CTX* ctx, const pki::TlsCertificate& cert);

// Installs the certificate callback of a server or client context, which presents the
// choice of chooseServerCert or chooseClientCert among the certificates of its state.
void setCertificateSelection(SSL_CTX* ctx, bool server);

}  // namespace kavrik::tls

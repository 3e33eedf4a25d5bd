// The configuration records: what one configuration file holds, and what credential loading
// adds to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace kavrik::config {

// A list that may be absent (written as null) or present and possibly empty (written as []).
template <class T>
using List = std::optional<std::vector<T>>;

struct CertKeyPair {
  std::string CertFile;    // "cert"
  std::string KeyFile;     // "key"
  std::string CertPem;     // "cert_pem"
  std::string KeyPem;      // "key_pem"
  std::string Passphrase;  // "passphrase"
};

struct CertItem {
  std::string CertFile;  // "cert"
  std::string CertPem;   // "cert_pem"
};

struct TCPListen {
  std::string Addr;           // "address"
  int32_t Port = 0;           // "port"
  List<CertKeyPair> Certs;    // "certs"
  std::string ClientAuth;     // "client-auth"
  std::string ClientVerify;   // "client-verify"
  List<std::string> CACerts;  // "ca"
  List<CertItem> CADatas;     // "ca_pem"
  std::string Custom;         // "custom"
  // Extension keys, shown and written only when set.
  // Seconds a TLS client has to complete its handshake; 0 the default (15), a negative value
  // no limit. Unused on a plain listener.
  int32_t HandshakeTimeout = 0;  // "handshake-timeout"
  int32_t MaxConnections = 0;    // "max-connections"; 0 or negative: no limit
  // The session-ticket key file (absolute once loaded) and its text, read with the credentials.
  std::string TicketKeys;      // "ticket-keys"
  std::string TicketKeysData;  // "ticket-keys_data"
  // Seconds a session (and its ticket) may be resumed; 0 or negative: the library's 7200.
  int32_t TicketLifetime = 0;  // "ticket-lifetime"
  // Identity rules on a verified client certificate: it passes when any entry of any list
  // matches; all empty, any certificate that verified passes.
  List<std::string> AllowCN;     // "allow-cn"
  List<std::string> AllowDNS;    // "allow-dns"
  List<std::string> AllowURI;    // "allow-uri"
  List<std::string> AllowEmail;  // "allow-email"
  List<std::string> AllowIP;     // "allow-ip"
  int32_t VerifyDepth = 0;       // "verify-depth"; 0: the library's default
  List<std::string> CRLFiles;    // "crl"
  List<CertItem> CRLDatas;       // "crl_pem": each file's CRLs as PEM, filled by loading
  std::string CRLCheck;          // "crl-check": "" (the leaf's issuer) or "chain"
  // The PROXY header expected first from a load balancer: "v1", "v2", "any" or empty.
  std::string ProxyProtocol;    // "proxy-protocol"
  List<std::string> ProxyFrom;  // "proxy-from": the peers that send it; empty: every peer
  List<std::string> AllowFrom;  // "allow-from": the clients admitted; empty: every client
  List<std::string> DenyFrom;   // "deny-from": the clients refused, before allow-from
  // A UNIX socket path in place of address and port ("@name": the abstract namespace),
  // absolute once credential loading has run; and the mode it is given, octal text ("0660").
  std::string Unix;      // "unix"
  std::string UnixMode;  // "unix-mode"
  // The names of the ClientHello this tunnel is routed by, on a listen endpoint it shares
  // (tls/endpoints.h); empty or absent: none.
  List<std::string> ServerNames;  // "server-names"
};

// One more backend of a tunnel (`connect.alternates`): where it is, and the name its TLS
// certificate is verified against when it differs from the tunnel's; every other connect
// setting is the tunnel's.
struct Alternate {
  std::string Addr;        // "address"
  int32_t Port = 0;        // "port"
  std::string Unix;        // "unix": a UNIX socket path dialled in place of address and port
  std::string ServerName;  // "server-name"
};

struct TCPConnect {
  std::string Addr;           // "address"
  int32_t Port = 0;           // "port"
  int32_t Timeout = 0;        // "timeout"
  bool ConnectTLS = false;    // "tls"
  std::string ServerName;     // "server-name"
  List<CertKeyPair> Certs;    // "certs"
  std::string ServerVerify;   // "server-verify"
  List<std::string> CACerts;  // "ca"
  List<CertItem> CADatas;     // "ca_pem"
  std::string Custom;         // "custom"
  // Extension keys, shown and written only when set.
  std::string ProxyProtocol;  // "proxy-protocol": "v1", "v2" or empty
  // Identity rules on the backend's certificate, on top of its verification.
  List<std::string> VerifyCN;   // "verify-cn"
  List<std::string> VerifyDNS;  // "verify-dns"
  List<std::string> VerifyURI;  // "verify-uri"
  int32_t VerifyDepth = 0;      // "verify-depth"; 0: the library's default
  List<std::string> CRLFiles;   // "crl"
  List<CertItem> CRLDatas;      // "crl_pem": each file's CRLs as PEM, filled by loading
  std::string CRLCheck;         // "crl-check": "" (the leaf's issuer) or "chain"
  std::string Unix;             // "unix": a UNIX socket path dialled in place of address and port
  // More backends, tried after the main one when a dial fails ("prio") or in turns ("rr").
  List<Alternate> Alternates;  // "alternates"
  std::string Failover;        // "failover": "prio" (the default) or "rr"
  int32_t FailTimeout = 0;     // "fail-timeout": seconds a failed backend is skipped; 0: 10
};

struct Tunnel {
  TCPListen Listen;    // "listen"
  TCPConnect Connect;  // "connect"
  // Extension keys, shown and written only when set.
  int32_t IdleTimeout = 0;  // "idle-timeout", seconds; 0 or negative: none
  int32_t FinTimeout = 0;   // "fin-timeout", seconds; 0: the default (60), negative: none

  // "<listen-addr:port -> connect-addr:port>", addresses exactly as configured; a side on a
  // UNIX socket shows "unix:PATH" in place of "addr:port".
  std::string Name() const;
};

// The metrics endpoint; port 0 is off, an empty address 127.0.0.1.
struct MetricsListen {
  std::string Addr;  // "address"
  int32_t Port = 0;  // "port"
};

struct Config {
  std::string User;      // "user"
  std::string Group;     // "group"
  List<Tunnel> Tunnels;  // "tunnels"
  // Extension keys, shown and written only when set. File names are absolute once credential
  // loading has run.
  std::string Log;           // "log": the connection log, "-" for standard error
  MetricsListen Metrics;     // "metrics"
  int32_t DrainTimeout = 0;  // "drain-timeout", seconds; 0 or negative: stop at once
  std::string PidFile;       // "pid-file"
  // "strict": every warning about what the file says, but a listen port of 0 and an empty
  // tunnel list, ends the read (config/lint.h).
  bool Strict = false;

  // Reads, preprocesses and decodes the file at path into this record (config/read_config.cpp).
  // With unknownKeys, lists the places of the keys that matched no field (see decodeJson).
  Status ReadConfigFile(const std::string& path, std::vector<std::string>* unknownKeys = nullptr);

  // The full record as JSON, indented four blanks per level (config/json_codec.cpp).
  std::string String() const;
};

}  // namespace kavrik::config

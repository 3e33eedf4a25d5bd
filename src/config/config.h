// The configuration records, their JSON form, and the reading of the configuration file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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
};

struct Tunnel {
  TCPListen Listen;    // "listen"
  TCPConnect Connect;  // "connect"

  // "<listen-addr:port -> connect-addr:port>", addresses exactly as configured.
  std::string Name() const;
};

struct Config {
  std::string User;      // "user"
  std::string Group;     // "group"
  List<Tunnel> Tunnels;  // "tunnels"

  // Reads, preprocesses and decodes the file at path into this record.
  Status ReadConfigFile(const std::string& path);

  // The full record as JSON, indented four blanks per level.
  std::string String() const;
};

// Which records a JSON text is decoded into or encoded from: the full records, or the
// display view, which lacks the loaded fields ("cert_pem", "key_pem", "ca_pem").
enum class View { Full, Display };

// Decodes a JSON text into cfg. Keys match exactly, else without regard to letter case;
// unknown keys are ignored; null and absent keep the empty value; a later duplicate wins.
Status DecodeJson(std::string_view text, Config& cfg, View view = View::Full);

// Encodes cfg as indented JSON: every line begins with prefix, each level adds indent.
std::string EncodeJson(const Config& cfg, std::string_view prefix, std::string_view indent,
                       View view = View::Full);

// JSON string literal of a text, escaped as the encoder does.

// Turns the extended configuration syntax into plain JSON. path names the file (for messages
// and for resolving includes).
Result<std::string> PreprocessJson(std::string_view text, const std::string& path);

Result<std::string> HomeDir();
Result<std::string> ExecDir();

// The process-wide configuration and the path of the configuration file in use.
Config& Current();
std::string& ConfigPath();

// Reads the file named by configValue (or found by the search) into Current(); every
// failure ends the process with a status line.
void readConfig(const std::string& configValue, bool mono);

}  // namespace kavrik::config

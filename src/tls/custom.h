// Custom TLS setting strings: "key:value" entries separated by ";", tuning what has no
// configuration field of its own (versions, cipher suites, curves, tickets, record sizing, ALPN).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace kavrik::tls {

// TLS wire version codes.
inline constexpr uint16_t kSSL30 = 0x0300;
inline constexpr uint16_t kTLS10 = 0x0301;
inline constexpr uint16_t kTLS11 = 0x0302;
inline constexpr uint16_t kTLS12 = 0x0303;
inline constexpr uint16_t kTLS13 = 0x0304;

// TLS named-group codes of the curves that can be named.
inline constexpr uint16_t kCurveP256 = 23;
inline constexpr uint16_t kCurveP384 = 24;
inline constexpr uint16_t kCurveP521 = 25;
inline constexpr uint16_t kCurveX25519 = 29;

// The program's own TLS settings of one listener or one backend connection. Zero versions and
// empty lists leave the choice to the TLS library; the parser never produces an empty list.
struct Settings {
  uint16_t minVersion = 0;
  uint16_t maxVersion = 0;
  std::vector<uint16_t> cipherSuites;      // cipher-suite code points, in preference order
  std::vector<uint16_t> curvePreferences;  // named-group code points, in preference order
  bool sessionTicketsDisabled = false;
  bool dynamicRecordSizingDisabled = false;
  std::vector<std::string> nextProtos;  // application protocols, in preference order

  bool operator==(const Settings&) const = default;
};

// A cipher suite that a custom setting can name.
struct CipherSuite {
  std::string_view name;     // lower case, as written in a custom setting string
  uint16_t code;             // the code point on the wire
  std::string_view openssl;  // the library's name; empty for what it cannot offer (RC4, 3DES)
};

// The 22 suites that can be named, in table order.
std::span<const CipherSuite> cipherTable();

// Exact lookup of a lower-case name.
std::optional<uint16_t> lookupCipherSuite(std::string_view name);

// Parses a custom setting string into settings, entry by entry, so that the last occurrence of
// a key wins. Stops at the first invalid entry with its error; what earlier entries wrote stays.
Status applyCustom(std::string_view custom, Settings& settings);

}  // namespace kavrik::tls

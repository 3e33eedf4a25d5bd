#include "tls/custom.h"

#include <array>

#include "util/unicode.h"

namespace kavrik::tls {

namespace {

constexpr std::array<CipherSuiteName, 22> kCipherSuites = {{
    {"rsa-rc4_128_sha", 0x0005},
    {"rsa-3des_ede_cbc_sha", 0x000A},
    {"rsa-aes_128_cbc_sha", 0x002F},
    {"rsa-aes_256_cbc_sha", 0x0035},
    {"rsa-aes_128_cbc_sha256", 0x003C},
    {"rsa-aes_128_gcm_sha256", 0x009C},
    {"rsa-aes_256_gcm_sha384", 0x009D},
    {"ecdhe_ecdsa-rc4_128_sha", 0xC007},
    {"ecdhe_ecdsa-aes_128_cbc_sha", 0xC009},
    {"ecdhe_ecdsa-aes_256_cbc_sha", 0xC00A},
    {"ecdhe_rsa-rc4_128_sha", 0xC011},
    {"ecdhe_rsa-3des_ede_cbc_sha", 0xC012},
    {"ecdhe_rsa-aes_128_cbc_sha", 0xC013},
    {"ecdhe_rsa-aes_256_cbc_sha", 0xC014},
    {"ecdhe_ecdsa-aes_128_cbc_sha256", 0xC023},
    {"ecdhe_rsa-aes_128_cbc_sha256", 0xC027},
    {"ecdhe_rsa-aes_128_gcm_sha256", 0xC02F},
    {"ecdhe_ecdsa-aes_128_gcm_sha256", 0xC02B},
    {"ecdhe_rsa-aes_256_gcm_sha384", 0xC030},
    {"ecdhe_ecdsa-aes_256_gcm_sha384", 0xC02C},
    {"ecdhe_rsa-chacha20_poly1305_sha256", 0xCCA8},
    {"ecdhe_ecdsa-chacha20_poly1305_sha256", 0xCCA9},
}};

struct VersionName {
  std::string_view name;
  uint16_t code;
};

constexpr std::array<VersionName, 5> kVersions = {{
    {"ssl3.0", kSSL30},
    {"tls1.0", kTLS10},
    {"tls1.1", kTLS11},
    {"tls1.2", kTLS12},
    {"tls1.3", kTLS13},
}};

constexpr std::array<VersionName, 4> kCurves = {{
    {"p256", kCurveP256},
    {"p384", kCurveP384},
    {"p521", kCurveP521},
    {"x25519", kCurveX25519},
}};

// White space and letter case as the rest of the configuration sees them: Unicode-aware, so
// that a value typed with a no-break space or a non-ASCII capital reads the same everywhere.
std::string_view trim(std::string_view s) { return util::TrimUnicodeSpace(s); }

std::string lower(std::string_view s) { return util::LowerUnicode(s); }

// Every piece between separators, empty pieces kept ("" gives one empty piece).
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) {
      return out;
    }
    s.remove_prefix(at + 1);
  }
}

template <size_t N>
std::optional<uint16_t> find(const std::array<VersionName, N>& table, std::string_view name) {
  for (const auto& v : table) {
    if (v.name == name) {
      return v.code;
    }
  }
  return std::nullopt;
}

Error invalid(std::string_view key, std::string_view value) {
  return Error("Invalid custom setting: \"" + std::string(key) + ": " + std::string(value) + "\"");
}

// "true" or "false" exactly.
std::optional<bool> parseFlag(std::string_view value) {
  if (value == "true") {
    return true;
  }
  if (value == "false") {
    return false;
  }
  return std::nullopt;
}

}  // namespace

std::span<const CipherSuiteName> CipherTable() { return kCipherSuites; }

std::optional<uint16_t> LookupCipherSuite(std::string_view name) {
  for (const auto& c : kCipherSuites) {
    if (c.name == name) {
      return c.code;
    }
  }
  return std::nullopt;
}

Status applyCustom(std::string_view custom, Settings& settings) {
  for (std::string_view entry : split(custom, ';')) {
    size_t colon = entry.find(':');
    if (colon == std::string_view::npos) {
      continue;
    }
    const std::string key = lower(trim(entry.substr(0, colon)));
    const std::string_view value = trim(entry.substr(colon + 1));

    if (key == "maxversion" || key == "minversion") {
      auto code = find(kVersions, lower(value));
      if (!code) {
        return invalid(key == "maxversion" ? "maxVersion" : "minVersion", value);
      }
      (key == "maxversion" ? settings.maxVersion : settings.minVersion) = *code;
    } else if (key == "ciphersuites") {
      std::vector<uint16_t> suites;
      const std::string lowered = lower(value);
      for (std::string_view item : split(lowered, ',')) {
        item = trim(item);
        auto code = LookupCipherSuite(item);
        if (!code) {
          return invalid("cipherSuites", item);
        }
        suites.push_back(*code);
      }
      settings.cipherSuites = std::move(suites);
    } else if (key == "curvepreferences") {
      std::vector<uint16_t> curves;
      for (std::string_view item : split(value, ',')) {
        item = trim(item);
        auto code = find(kCurves, lower(item));
        if (!code) {
          return invalid("CurvePreferences", item);
        }
        curves.push_back(*code);
      }
      settings.curvePreferences = std::move(curves);
    } else if (key == "sessionticketsdisabled" || key == "dynamicrecordsizingdisabled") {
      auto flag = parseFlag(value);
      const bool tickets = key == "sessionticketsdisabled";
      if (!flag) {
        return invalid(tickets ? "SessionTicketsDisabled" : "DynamicRecordSizingDisabled", value);
      }
      (tickets ? settings.sessionTicketsDisabled : settings.dynamicRecordSizingDisabled) = *flag;
    } else if (key == "nextprotos") {
      std::vector<std::string> protos;
      for (std::string_view item : split(value, ',')) {
        protos.emplace_back(trim(item));
      }
      settings.nextProtos = std::move(protos);
    } else {
      return Error("Unknown custom setting: \"" + key + "\"");
    }
  }
  return std::nullopt;
}

}  // namespace kavrik::tls

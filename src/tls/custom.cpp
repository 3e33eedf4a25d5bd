#include "tls/custom.h"

#include <array>

#include "util/unicode.h"

namespace kavrik::tls {

namespace {

constexpr std::array<CipherSuite, 22> kCipherSuites = {{
    {"rsa-rc4_128_sha", 0x0005, ""},
    {"rsa-3des_ede_cbc_sha", 0x000A, ""},
    {"rsa-aes_128_cbc_sha", 0x002F, "AES128-SHA"},
    {"rsa-aes_256_cbc_sha", 0x0035, "AES256-SHA"},
    {"rsa-aes_128_cbc_sha256", 0x003C, "AES128-SHA256"},
    {"rsa-aes_128_gcm_sha256", 0x009C, "AES128-GCM-SHA256"},
    {"rsa-aes_256_gcm_sha384", 0x009D, "AES256-GCM-SHA384"},
    {"ecdhe_ecdsa-rc4_128_sha", 0xC007, ""},
    {"ecdhe_ecdsa-aes_128_cbc_sha", 0xC009, "ECDHE-ECDSA-AES128-SHA"},
    {"ecdhe_ecdsa-aes_256_cbc_sha", 0xC00A, "ECDHE-ECDSA-AES256-SHA"},
    {"ecdhe_rsa-rc4_128_sha", 0xC011, ""},
    {"ecdhe_rsa-3des_ede_cbc_sha", 0xC012, ""},
    {"ecdhe_rsa-aes_128_cbc_sha", 0xC013, "ECDHE-RSA-AES128-SHA"},
    {"ecdhe_rsa-aes_256_cbc_sha", 0xC014, "ECDHE-RSA-AES256-SHA"},
    {"ecdhe_ecdsa-aes_128_cbc_sha256", 0xC023, "ECDHE-ECDSA-AES128-SHA256"},
    {"ecdhe_rsa-aes_128_cbc_sha256", 0xC027, "ECDHE-RSA-AES128-SHA256"},
    {"ecdhe_rsa-aes_128_gcm_sha256", 0xC02F, "ECDHE-RSA-AES128-GCM-SHA256"},
    {"ecdhe_ecdsa-aes_128_gcm_sha256", 0xC02B, "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {"ecdhe_rsa-aes_256_gcm_sha384", 0xC030, "ECDHE-RSA-AES256-GCM-SHA384"},
    {"ecdhe_ecdsa-aes_256_gcm_sha384", 0xC02C, "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {"ecdhe_rsa-chacha20_poly1305_sha256", 0xCCA8, "ECDHE-RSA-CHACHA20-POLY1305"},
    {"ecdhe_ecdsa-chacha20_poly1305_sha256", 0xCCA9, "ECDHE-ECDSA-CHACHA20-POLY1305"},
}};

// A name of a custom setting value and the code it stands for.
struct NamedCode {
  std::string_view name;
  uint16_t code;
};

constexpr std::array<NamedCode, 5> kVersions = {{
    {"ssl3.0", kSSL30},
    {"tls1.0", kTLS10},
    {"tls1.1", kTLS11},
    {"tls1.2", kTLS12},
    {"tls1.3", kTLS13},
}};

constexpr std::array<NamedCode, 4> kCurves = {{
    {"p256", kCurveP256},
    {"p384", kCurveP384},
    {"p521", kCurveP521},
    {"x25519", kCurveX25519},
}};

// White space and letter case as the rest of the configuration sees them: Unicode-aware, so
// that a value typed with a no-break space or a non-ASCII capital reads the same everywhere.
std::string_view trim(std::string_view s) { return util::trimUnicodeSpace(s); }

std::string lower(std::string_view s) { return util::lowerUnicode(s); }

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
std::optional<uint16_t> find(const std::array<NamedCode, N>& table, std::string_view name) {
  for (const auto& v : table) {
    if (v.name == name) {
      return v.code;
    }
  }
  return std::nullopt;
}

// --- the keywords ------------------------------------------------------------------------

struct Keyword;

// Writes the value of one entry into the settings, or fails with the keyword's error.
using Apply = Status (*)(const Keyword& keyword, std::string_view value, Settings& settings);

struct Keyword {
  std::string_view key;    // lower case: keys match trimmed and lower-cased
  std::string_view shown;  // the key as the error about an invalid value names it
  Apply apply;
  uint16_t Settings::*version = nullptr;  // the field of a version keyword
  bool Settings::*flag = nullptr;         // the field of a flag keyword
};

// The error about an invalid value: the keyword and the value, or the item of a list that failed.
Error invalid(const Keyword& keyword, std::string_view value) {
  return Error("Invalid custom setting: \"" + std::string(keyword.shown) + ": " +
               std::string(value) + "\"");
}

// A version name, in any letter case.
Status applyVersion(const Keyword& keyword, std::string_view value, Settings& settings) {
  auto code = find(kVersions, lower(value));
  if (!code) {
    return invalid(keyword, value);
  }
  settings.*keyword.version = *code;
  return std::nullopt;
}

// Suite names separated by ",", in any letter case; the error quotes the lower-cased name.
Status applySuites(const Keyword& keyword, std::string_view value, Settings& settings) {
  std::vector<uint16_t> suites;
  const std::string lowered = lower(value);
  for (std::string_view item : split(lowered, ',')) {
    item = trim(item);
    auto code = lookupCipherSuite(item);
    if (!code) {
      return invalid(keyword, item);
    }
    suites.push_back(*code);
  }
  settings.cipherSuites = std::move(suites);
  return std::nullopt;
}

// Curve names separated by ",", in any letter case; the error quotes the name as written.
Status applyCurves(const Keyword& keyword, std::string_view value, Settings& settings) {
  std::vector<uint16_t> curves;
  for (std::string_view item : split(value, ',')) {
    item = trim(item);
    auto code = find(kCurves, lower(item));
    if (!code) {
      return invalid(keyword, item);
    }
    curves.push_back(*code);
  }
  settings.curvePreferences = std::move(curves);
  return std::nullopt;
}

// "true" or "false" exactly.
Status applyFlag(const Keyword& keyword, std::string_view value, Settings& settings) {
  if (value != "true" && value != "false") {
    return invalid(keyword, value);
  }
  settings.*keyword.flag = value == "true";
  return std::nullopt;
}

// Protocol names separated by ",", taken as written, empty ones included; never invalid.
Status applyProtocols(const Keyword& /*keyword*/, std::string_view value, Settings& settings) {
  std::vector<std::string> protos;
  for (std::string_view item : split(value, ',')) {
    protos.emplace_back(trim(item));
  }
  settings.nextProtos = std::move(protos);
  return std::nullopt;
}

constexpr std::array<Keyword, 7> kKeywords = {{
    {"maxversion", "maxVersion", applyVersion, &Settings::maxVersion},
    {"minversion", "minVersion", applyVersion, &Settings::minVersion},
    {"ciphersuites", "cipherSuites", applySuites},
    {"curvepreferences", "CurvePreferences", applyCurves},
    {"sessionticketsdisabled", "SessionTicketsDisabled", applyFlag, nullptr,
     &Settings::sessionTicketsDisabled},
    {"dynamicrecordsizingdisabled", "DynamicRecordSizingDisabled", applyFlag, nullptr,
     &Settings::dynamicRecordSizingDisabled},
    {"nextprotos", "nextProtos", applyProtocols},
}};

const Keyword* findKeyword(std::string_view key) {
  for (const auto& k : kKeywords) {
    if (k.key == key) {
      return &k;
    }
  }
  return nullptr;
}

}  // namespace

std::span<const CipherSuite> cipherTable() { return kCipherSuites; }

std::optional<uint16_t> lookupCipherSuite(std::string_view name) {
  for (const auto& c : kCipherSuites) {
    if (c.name == name) {
      return c.code;
    }
  }
  return std::nullopt;
}

Status applyCustom(std::string_view custom, Settings& settings) {
  for (std::string_view entry : split(custom, ';')) {
    const size_t colon = entry.find(':');
    if (colon == std::string_view::npos) {
      continue;  // an entry without a key is passed over
    }
    const std::string key = lower(trim(entry.substr(0, colon)));
    const Keyword* keyword = findKeyword(key);
    if (keyword == nullptr) {
      return Error("Unknown custom setting: \"" + key + "\"");
    }
    if (auto err = keyword->apply(*keyword, trim(entry.substr(colon + 1)), settings)) {
      return err;
    }
  }
  return std::nullopt;
}

}  // namespace kavrik::tls

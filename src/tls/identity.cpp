/*
 * Decides whether a peer's certificate carries an identity that the configured rules accept.
 * addRule checks the form of each rule and files it by kind. identityPasses then tries the
 * subject's common names against the cn rules, and the subject alternative names against the
 * others. A single match of any kind is enough, and names that cannot be read are passed over
 * rather than ending the search.
 */
#include "tls/identity.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <optional>

namespace kavrik::tls {
namespace {

// Folds A to Z alone, whatever the locale; other bytes compare as they are.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) {
      return false;
    }
  }
  return true;
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalFoldAscii(s.substr(0, prefix.size()), prefix);
}

// The bytes of an ASN.1 string, or none when they hold a NUL.
std::optional<std::string_view> textOf(const ASN1_STRING* s) {
  if (s == nullptr) {
    return std::nullopt;
  }
  const std::string_view v(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                           static_cast<size_t>(ASN1_STRING_length(s)));
  if (v.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  return v;
}

// A glob over a URI: "**" matches any run of characters, "*" any run without '/'.
bool glob(std::string_view p, std::string_view s) {
  if (p.empty()) {
    return s.empty();
  }
  if (p.substr(0, 2) == "**") {
    for (size_t i = 0; i <= s.size(); ++i) {
      if (glob(p.substr(2), s.substr(i))) {
        return true;
      }
    }
    return false;
  }
  if (p.front() == '*') {
    for (size_t i = 0; i <= s.size(); ++i) {
      if (glob(p.substr(1), s.substr(i))) {
        return true;
      }
      if (i < s.size() && s[i] == '/') {
        return false;
      }
    }
    return false;
  }
  return !s.empty() && p.front() == s.front() && glob(p.substr(1), s.substr(1));
}

// A SPIFFE ID carries no user, query or fragment.
bool validSpiffe(std::string_view uri) {
  constexpr std::string_view kScheme = "spiffe://";
  if (!startsWithFold(uri, kScheme)) {
    return true;
  }
  const std::string_view rest = uri.substr(kScheme.size());
  // Without a '/', find gives npos and the authority is all of rest. An '@' later in the path is
  // therefore allowed.
  const std::string_view authority = rest.substr(0, rest.find('/'));
  return authority.find('@') == std::string_view::npos &&
         uri.find_first_of("?#") == std::string_view::npos;
}

bool commonNamePasses(const std::vector<std::string>& rules, X509* cert) {
  const X509_NAME* name = X509_get_subject_name(cert);
  // The search resumes after the given index, so -1 starts at the first entry and every common
  // name gets its turn.
  for (int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1); at >= 0;
       at = X509_NAME_get_index_by_NID(name, NID_commonName, at)) {
    unsigned char* utf8 = nullptr;
    const int n =
        ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
    if (n < 0) {
      // OpenSSL's error queue belongs to the thread; an entry left here could be taken for the
      // failure of a later TLS call.
      ERR_clear_error();
      continue;
    }
    // Copied first, so that the buffer is freed before any of the exits below.
    const std::string cn(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
    if (cn.find('\0') != std::string::npos) {
      continue;
    }
    for (const std::string& r : rules) {
      if (r == cn) {
        return true;
      }
    }
  }
  return false;
}

void freeNames(GENERAL_NAMES* names) { GENERAL_NAMES_free(names); }
using NamesPtr = pki::OsslPtr<GENERAL_NAMES, freeNames>;

bool sanPasses(const IdentityRules& rules, X509* cert) {
  // Null when the extension is absent, occurs twice or does not decode; in each case no name
  // passes.
  NamesPtr names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  ERR_clear_error();
  if (!names) {
    return false;
  }
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names.get(), i);
    if (g->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* ip = g->d.iPAddress;
      for (const util::Cidr& r : rules.ip) {
        // The entry holds raw octets, 4 for IPv4 and 16 for IPv6, so it is matched with its length
        // and not as text.
        if (r.contains(ASN1_STRING_get0_data(ip), static_cast<size_t>(ASN1_STRING_length(ip)))) {
          return true;
        }
      }
      continue;
    }
    const std::vector<std::string>* list = nullptr;
    bool (*match)(std::string_view, std::string_view) = nullptr;
    const ASN1_STRING* value = nullptr;
    switch (g->type) {
      case GEN_DNS:
        list = &rules.dns;
        match = dnsMatches;
        value = g->d.dNSName;
        break;
      case GEN_URI:
        list = &rules.uri;
        match = uriMatches;
        value = g->d.uniformResourceIdentifier;
        break;
      case GEN_EMAIL:
        list = &rules.email;
        match = emailMatches;
        value = g->d.rfc822Name;
        break;
      default:
        // Continues the loop over the names, so list, match and value are all set after the
        // switch.
        continue;
    }
    const auto text = textOf(value);
    if (!text) {
      continue;
    }
    for (const std::string& r : *list) {
      if (match(r, *text)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

Status addRule(IdentityRules& rules, RuleKind kind, std::string_view text) {
  const std::string quoted = "\"" + std::string(text) + "\"";
  // An empty cn or uri rule would otherwise equal an empty name in a certificate.
  if (text.empty()) {
    return Error("an empty entry matches no certificate");
  }
  switch (kind) {
    case RuleKind::Cn:
      rules.cn.emplace_back(text);
      break;
    case RuleKind::Dns:
      // The search skips the first character only after a leading "*.": "*.a.com" passes, while
      // "*", "a*.com" and "*.*.com" are refused.
      if (text.find('*', text.substr(0, 2) == "*." ? 1 : 0) != std::string_view::npos ||
          text == "*.") {
        return Error(quoted + ": only a leading \"*.\" may stand for a label");
      }
      rules.dns.emplace_back(text);
      break;
    case RuleKind::Uri:
      rules.uri.emplace_back(text);
      break;
    case RuleKind::Email: {
      const size_t at = text.rfind('@');
      // Both sides of the last '@' must be non-empty.
      if (at == std::string_view::npos || at == 0 || at + 1 == text.size()) {
        return Error(quoted + " is no e-mail address");
      }
      rules.email.emplace_back(text);
      break;
    }
    case RuleKind::Ip: {
      const auto r = util::Cidr::parse(text);
      if (!r) {
        return Error(quoted + " is no IP address or CIDR");
      }
      rules.ip.push_back(*r);
      break;
    }
  }
  return std::nullopt;
}

bool identityPasses(const IdentityRules& rules, X509* cert) {
  // Comes before the null check: without rules, a peer that sent no certificate passes too.
  if (rules.empty()) {
    return true;
  }
  if (cert == nullptr) {
    return false;
  }
  // The alternative names are decoded only if some rule needs them.
  return (!rules.cn.empty() && commonNamePasses(rules.cn, cert)) ||
         ((!rules.dns.empty() || !rules.uri.empty() || !rules.email.empty() || !rules.ip.empty()) &&
          sanPasses(rules, cert));
}

bool dnsMatches(std::string_view rule, std::string_view name) {
  if (name.empty()) {
    return false;
  }
  if (equalFoldAscii(rule, name)) {
    return true;
  }
  if (rule.substr(0, 2) != "*.") {
    return false;
  }
  const size_t dot = name.find('.');
  // The star stands for exactly one non-empty label. For "*.a.com" and "x.a.com", dot is 1 and
  // ".a.com" equals ".a.com"; "y.x.a.com" leaves ".x.a.com" and fails. A name whose own first
  // label has a star can match only through the equality above.
  return dot != std::string_view::npos && dot > 0 &&
         name.substr(0, dot).find('*') == std::string_view::npos &&
         equalFoldAscii(rule.substr(1), name.substr(dot));
}

bool uriMatches(std::string_view rule, std::string_view uri) {
  return validSpiffe(uri) && glob(rule, uri);
}

bool emailMatches(std::string_view rule, std::string_view email) {
  // The last '@' splits the address, since a quoted local part may contain one itself.
  const size_t ra = rule.rfind('@');
  const size_t ea = email.rfind('@');
  if (ra == std::string_view::npos || ea == std::string_view::npos) {
    return false;
  }
  return rule.substr(0, ra) == email.substr(0, ea) &&
         equalFoldAscii(rule.substr(ra + 1), email.substr(ea + 1));
}

}  // namespace kavrik::tls

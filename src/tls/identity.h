// Identity rules on a peer certificate that verified: common names, DNS names, URIs (SPIFFE
// IDs), e-mail addresses and IP addresses it must show one of.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pki/ossl.h"
#include "util/cidr.h"
#include "util/error.h"

namespace kavrik::tls {

// A certificate passes when any entry of any list matches; with every list empty, every
// certificate does.
struct IdentityRules {
  std::vector<std::string> cn;     // the subject's common name, exactly
  std::vector<std::string> dns;    // DNS SANs, without regard to case; "*." one label
  std::vector<std::string> uri;    // URI SANs; "*" within one path segment, "**" across
  std::vector<std::string> email;  // e-mail SANs, the domain without regard to case
  std::vector<util::Cidr> ip;      // IP SANs, exactly or within a CIDR

  bool empty() const {
    return cn.empty() && dns.empty() && uri.empty() && email.empty() && ip.empty();
  }
};

enum class RuleKind { Cn, Dns, Uri, Email, Ip };

// Adds the rule text of kind to rules, or says why it can never match a certificate.
Status addRule(IdentityRules& rules, RuleKind kind, std::string_view text);

// Whether cert passes rules. A name with an embedded NUL never matches.
bool identityPasses(const IdentityRules& rules, X509* cert);

// The matching of one name against one rule, as identityPasses applies them (an IP SAN
// against util::Cidr::contains).
bool dnsMatches(std::string_view rule, std::string_view name);
bool uriMatches(std::string_view rule, std::string_view uri);
bool emailMatches(std::string_view rule, std::string_view email);

}  // namespace kavrik::tls

/*
 * Tables of rules and peer identities drive the DNS, URI, email and IP matching, one expectation
 * per row. The name matchers are plain functions called directly, while an address rule is first
 * parsed into an IdentityRules by addRule and then asked about raw address bytes. The last test
 * covers the other side of addRule: text it rejects must give an error and leave the rule set
 * empty.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "tls/identity.h"

namespace kavrik::tls {
namespace {

TEST(IdentityMatch, NamesAgainstRules) {
  struct Row {
    bool (*match)(std::string_view, std::string_view);
    const char* rule;
    const char* name;
    bool ok;
  };
  const Row rows[] = {
      {dnsMatches, "api.example.org", "API.Example.ORG", true},
      {dnsMatches, "*.example.org", "api.example.org", true},
      {dnsMatches, "*.example.org", "a.b.example.org", false},  // one label only
      {dnsMatches, "*.example.org", "example.org", false},
      {dnsMatches, "*.example.org", ".example.org", false},
      {dnsMatches, "*.example.org", "*.example.org", true},     // the same text
      {dnsMatches, "api.example.org", "*.example.org", false},  // a SAN's wildcard is text
      {dnsMatches, "api.example.org", "", false},
      {uriMatches, "spiffe://example.org/ns/*/sa/db", "spiffe://example.org/ns/prod/sa/db", true},
      {uriMatches, "spiffe://example.org/ns/*", "spiffe://example.org/ns/prod/sa/db", false},
      {uriMatches, "spiffe://example.org/ns/**", "spiffe://example.org/ns/prod/sa/db", true},
      {uriMatches, "spiffe://example.org/**", "spiffe://example.org/a?b", false},
      {uriMatches, "spiffe://example.org/**", "spiffe://example.org/a#b", false},
      {uriMatches, "spiffe://**", "spiffe://user@example.org/a", false},
      {uriMatches, "https://example.org/*", "https://example.org/a?b", true},  // not SPIFFE
      {uriMatches, "spiffe://example.org/a", "spiffe://example.org/a/", false},
      {emailMatches, "Alice@example.com", "Alice@EXAMPLE.com", true},
      {emailMatches, "alice@example.com", "Alice@example.com", false},
      {emailMatches, "alice@example.com", "alice@example.com.evil", false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.match(r.rule, r.name), r.ok) << r.rule << " vs " << r.name;
  }
}

TEST(IdentityMatch, AddressesAgainstRules) {
  struct Row {
    const char* rule;
    const char* addr;
    bool ok;
  };
  const Row rows[] = {
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "11.1.2.3", false},
      {"10.1.2.3", "10.1.2.3", true},
      {"10.1.2.3", "10.1.2.4", false},
      {"10.1.2.0/31", "10.1.2.1", true},
      {"10.1.2.0/31", "10.1.2.2", false},
      {"0.0.0.0/0", "192.0.2.1", true},
      {"::1", "::1", true},
      {"2001:db8::/32", "2001:db8::5", true},
      {"2001:db8::/32", "2001:db9::5", false},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},  // IPv4-mapped
      {"::1", "0.0.0.1", false},
  };
  for (const Row& r : rows) {
    IdentityRules rules;
    // A false result means that no error came back and the rule was stored, which front() below
    // relies on.
    ASSERT_FALSE(addRule(rules, RuleKind::Ip, r.rule)) << r.rule;
    std::array<unsigned char, 16> buf{};
    const bool v4 = inet_pton(AF_INET, r.addr, buf.data()) == 1;
    ASSERT_TRUE(v4 || inet_pton(AF_INET6, r.addr, buf.data()) == 1) << r.addr;
    EXPECT_EQ(rules.ip.front().contains(buf.data(), v4 ? 4 : 16), r.ok)
        << r.rule << " vs " << r.addr;
  }
}

TEST(IdentityRules, EntriesThatCanNeverMatchAreErrors) {
  struct Row {
    RuleKind kind;
    const char* text;
  };
  const Row rows[] = {
      {RuleKind::Cn, ""},
      {RuleKind::Dns, "a.*.org"},
      {RuleKind::Dns, "*"},
      {RuleKind::Dns, "*."},
      {RuleKind::Dns, "**.org"},
      {RuleKind::Email, "alice"},
      {RuleKind::Email, "@x.org"},
      {RuleKind::Email, "alice@"},
      {RuleKind::Ip, "10.0.0.0/33"},
      {RuleKind::Ip, "::/129"},
      {RuleKind::Ip, "10.0.0.0/"},
      {RuleKind::Ip, "host"},
      {RuleKind::Ip, "10.0.0.0/8x"},
  };
  for (const Row& r : rows) {
    IdentityRules rules;
    EXPECT_TRUE(addRule(rules, r.kind, r.text)) << r.text;
    // A rejected entry must not leave a half-parsed rule behind.
    EXPECT_TRUE(rules.empty()) << r.text;
  }
}

}  // namespace
}  // namespace kavrik::tls

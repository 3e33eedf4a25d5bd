/*
 * Covers the two halves of server name handling: normaliseServerName brings a written name to one
 * lower-case form without a trailing dot or says why it cannot, and RouteMatcher picks a route for
 * the name a client sends. The matcher is built from one list of names per route and refers to
 * routes by their index. A route with no names is the default. A choice carries a route, if there
 * is one, and the reason when no name matched.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tls/server_names.h"

namespace kavrik::tls {
namespace {

TEST(NormaliseServerName, OneFormForEachName) {
  struct Case {
    const char* written;
    const char* want;
  };
  // A label of digits is accepted anywhere but at the end: 123.example.c0m passes because its last
  // label has a letter, while a.123 is refused in the next test.
  const Case cases[] = {
      {"example.com", "example.com"},
      {"Example.COM", "example.com"},
      {"example.com.", "example.com"},
      {"*.Example.com.", "*.example.com"},
      {"localhost", "localhost"},
      {"a-b.x1.example", "a-b.x1.example"},
      {"1.example.com", "1.example.com"},  // a leading digit is fine
      {"xn--bcher-kva.example", "xn--bcher-kva.example"},
      {"123.example.c0m", "123.example.c0m"},
  };
  for (const Case& tc : cases) {
    auto got = normaliseServerName(tc.written);
    ASSERT_TRUE(got.ok()) << tc.written << ": " << got.error().text;
    EXPECT_EQ(*got, tc.want) << tc.written;
  }
  // DNS allows 63 characters in a label and 253 in a name. This name reaches both limits at once:
  // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253.
  const std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                              std::string(63, 'c') + "." + std::string(61, 'd');
  ASSERT_EQ(longest.size(), 253u);
  EXPECT_TRUE(normaliseServerName(longest).ok());
  EXPECT_TRUE(normaliseServerName(longest + ".").ok());  // the dot is not counted
}

TEST(NormaliseServerName, InvalidNamesSayWhy) {
  struct Case {
    std::string written;
    const char* reason;
  };
  // The row for 253 characters turns three of 250 letters into dots and adds ".abc", which makes
  // 254. Its fourth label has 69 characters and is too long as well, so the row also fixes that
  // the length of the whole name is reported first.
  const Case cases[] = {
      {"", "it is empty"},
      {".", "it is empty"},
      {"example..com", "it has an empty label"},
      {".example.com", "it has an empty label"},
      {"example.com..", "it has an empty label"},
      {"-a.example", "its label \"-a\" begins or ends with a hyphen"},
      {"a-.example", "its label \"a-\" begins or ends with a hyphen"},
      {"a_b.example", "it holds \"_\": a label has letters, digits and hyphens only"},
      {"a b.example", "it holds \" \": a label has letters, digits and hyphens only"},
      {"host:443", "it holds \":\": a label has letters, digits and hyphens only"},
      {"::1", "it holds \":\""},
      {"127.0.0.1",
       "it is an IP address or ends in a label of digits only: clients send no server name for an "
       "address"},
      {"a.123", "it is an IP address or ends in a label of digits only"},
      {"b\xc3\xbc"
       "cher.example",
       "it is not ASCII: an internationalised name is written in its \"xn--\" form"},
      {std::string(64, 'a') + ".example", "is longer than 63 characters"},
      {std::string(250, 'a').replace(60, 1, ".").replace(120, 1, ".").replace(180, 1, ".") + ".abc",
       "it is longer than 253 characters"},
      {"*", "a wildcard needs|\"*\" can only be the whole leftmost label"},
      {"*.", "\"*\" can only be the whole leftmost label"},  // the dot is a trailing one
      {"*.com", "a wildcard needs a name of two labels or more after \"*.\""},
      {"*.*.example.com",
       "after \"*.\", \"*\" can only be the whole leftmost label, followed by a name"},
      {"a.*.example.com", "\"*\" can only be the whole leftmost label"},
      {"a*.example.com", "\"*\" can only be the whole leftmost label"},
      {"*a.example.com", "\"*\" can only be the whole leftmost label"},
      {"example.*", "\"*\" can only be the whole leftmost label"},
      {"*.exa_mple.com", "after \"*.\", it holds \"_\""},
      {"*.10.0.0.1", "after \"*.\", it is an IP address"},
  };
  for (const Case& tc : cases) {
    auto got = normaliseServerName(tc.written);
    ASSERT_FALSE(got.ok()) << tc.written << " gave " << *got;
    // One of the alternatives a "|" separates is in the reason.
    const std::string reasons = tc.reason;
    bool found = false;
    // For "*" this looks for the text before the bar, then for the text after it. The value npos
    // does two jobs: as a length it makes substr take all that remains, and as a position it ends
    // the loop.
    for (size_t at = 0; at != std::string::npos;) {
      const size_t bar = reasons.find('|', at);
      const std::string one = reasons.substr(at, bar == std::string::npos ? bar : bar - at);
      found = found || got.error().text.find(one) != std::string::npos;
      at = bar == std::string::npos ? bar : bar + 1;
    }
    EXPECT_TRUE(found) << tc.written << ": " << got.error().text;
  }
}

// The routes of one endpoint, by the index a choice names.
const std::vector<std::vector<std::string>> kRoutes = {
    {"a.example.com", "*.example.com"},  // 0
    {"b.example.com"},                   // 1
    {"*.b.example.com", "other.test"},   // 2
    {},                                  // 3: the default route
    {"*.c.example.com"},                 // 4
};

TEST(RouteMatcher, ExactNamesBeforeWildcardsOneLabelDeep) {
  // The matcher gets the names already in normalised form; only the client's spelling varies in
  // the cases below.
  const RouteMatcher m(kRoutes);
  EXPECT_EQ(m.defaultRoute(), 3u);
  struct Case {
    // No value means that the client sent no name, which gives NoSni. An empty string is a name
    // that matches nothing and gives UnknownName.
    std::optional<std::string> sni;
    size_t route;
    std::optional<Refusal> missed;
  };
  // A wildcard stands for exactly one label. For x.b.example.com that leaves b.example.com, so
  // route 2 answers through *.b.example.com; for c.example.com it leaves example.com, so route 0
  // answers and *.c.example.com in route 4 does not.
  const Case cases[] = {
      {"a.example.com", 0, std::nullopt},
      {"A.Example.COM", 0, std::nullopt},   // without regard to case
      {"a.example.com.", 0, std::nullopt},  // nor to a trailing dot
      {"b.example.com", 1, std::nullopt},   // the exact name, though *.example.com answers it too
      {"x.example.com", 0, std::nullopt},   // the wildcard
      {"x.b.example.com", 2, std::nullopt},
      {"X.B.Example.Com", 2, std::nullopt},
      {"other.test", 2, std::nullopt},
      {"x.c.example.com", 4, std::nullopt},
      // Not one label more than the wildcard's name: to the default route.
      {"example.com", 3, Refusal::UnknownName},
      {"b.example.com.x", 3, Refusal::UnknownName},
      {"x.y.example.com", 3, Refusal::UnknownName},  // two labels: *.example.com does not answer
      {"c.example.com", 0, std::nullopt},            // *.example.com; *.c.example.com does not
      {"*.example.com", 3, Refusal::UnknownName},    // a client's name is no pattern
      {".example.com", 3, Refusal::UnknownName},
      {"x..example.com", 3, Refusal::UnknownName},
      {"x_y.example.com", 3, Refusal::UnknownName},
      {std::string("a.example.com\0", 14), 3, Refusal::UnknownName},
      {"a.example.com..", 3, Refusal::UnknownName},
      {"", 3, Refusal::UnknownName},
      {"nothing.test", 3, Refusal::UnknownName},
      {std::nullopt, 3, Refusal::NoSni},
  };
  for (const Case& tc : cases) {
    // The view carries its length, so the row with a zero byte after a.example.com arrives as 14
    // bytes. Cut at that byte, it would match route 0.
    const RouteChoice got = tc.sni ? m.choose(std::string_view(*tc.sni)) : m.choose(std::nullopt);
    const std::string shown = tc.sni ? *tc.sni : "(none)";
    EXPECT_EQ(got.route, tc.route) << shown;
    EXPECT_EQ(got.missed, tc.missed) << shown;
  }
  // A client that does not speak TLS has no name to match and gets the default route too. The
  // reason is still recorded, so a caller can tell this from a match by name.
  EXPECT_EQ(m.chooseNotTls().route, 3u);
  EXPECT_EQ(m.chooseNotTls().missed, Refusal::NotTls);
}

TEST(RouteMatcher, WithoutADefaultRouteTheClientIsRefused) {
  // Keeps routes 0 to 2 and so leaves out the one without names, which was the default.
  const std::vector<std::vector<std::string>> routes(kRoutes.begin(), kRoutes.begin() + 3);
  const RouteMatcher m(routes);
  EXPECT_EQ(m.defaultRoute(), std::nullopt);
  // Matching by name works the same without a default route.
  EXPECT_EQ(m.choose("x.b.example.com").route, 2u);
  struct Case {
    RouteChoice got;
    Refusal why;
    const char* logged;
  };
  const Case cases[] = {
      {m.choose(std::nullopt), Refusal::NoSni, "no-sni"},
      {m.choose("example.com"), Refusal::UnknownName, "unknown-name"},
      {m.chooseNotTls(), Refusal::NotTls, "not-tls"},
  };
  for (const Case& tc : cases) {
    // The reasons are those of the test with a default route; only the route itself is now absent.
    EXPECT_EQ(tc.got.route, std::nullopt) << tc.logged;
    EXPECT_EQ(tc.got.missed, tc.why) << tc.logged;
    // The short texts are fixed here, so rewording one in refusalName fails this test.
    EXPECT_EQ(refusalName(tc.why), tc.logged);
  }
  // No route at all, and one that is only the default.
  EXPECT_EQ(RouteMatcher().choose("a.example.com").route, std::nullopt);
  // One element, an empty list of names: a default route at index 0 and nothing else.
  const std::vector<std::vector<std::string>> onlyDefault(1);
  EXPECT_EQ(RouteMatcher(onlyDefault).choose("a.example.com").route, 0u);
  EXPECT_EQ(RouteMatcher(onlyDefault).chooseNotTls().route, 0u);
}

}  // namespace
}  // namespace kavrik::tls

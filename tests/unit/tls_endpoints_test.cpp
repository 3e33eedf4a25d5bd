/*
 * Checks how groupEndpoints gathers tunnels into listening endpoints, which combinations it
 * refuses and with what text, and how the matcher of an endpoint picks a route. Small builders
 * make the Tunnel values, and shape and grouped turn a result or an error into one string, so that
 * whole outcomes compare by plain equality. The last test takes its keys from endpointKeys()
 * rather than from a list of its own, so a key added there needs a row here as well. The tests
 * share no state: each builds its own tunnels.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tls/endpoints.h"

namespace kavrik::tls {
namespace {

using config::Tunnel;
using Names = std::vector<std::string>;

// An absent name list (nullopt) and an empty one (Names{}) stay distinct here, so that the tests
// can show both count as no names. The backend port plays no part in the grouping; the error tests
// use it to tell tunnels on one endpoint apart in the message.
Tunnel tunnel(const std::string& addr, int32_t port, std::optional<Names> names = std::nullopt,
              int32_t backend = 80) {
  Tunnel t;
  t.Listen.Addr = addr;
  t.Listen.Port = port;
  t.Listen.ServerNames = std::move(names);
  t.Connect.Addr = "backend.test";
  t.Connect.Port = backend;
  return t;
}

// Address and port stay empty and 0, which leaves the path as the only thing that tells two
// sockets apart.
Tunnel onUnix(const std::string& path, std::optional<Names> names = std::nullopt) {
  Tunnel t = tunnel("", 0, std::move(names));
  t.Listen.Unix = path;
  return t;
}

// The endpoints as "address:port=tunnel[names],tunnel[]...", one per line.
std::string shape(const std::vector<Endpoint>& endpoints) {
  std::string out;
  for (const Endpoint& e : endpoints) {
    // No brackets go round an IPv6 address, so "::" on port 443 prints as ":::443".
    out += (e.unixPath.empty() ? e.address + ":" + std::to_string(e.port) : "unix:" + e.unixPath) +
           (e.routed() ? " by name" : "") + "=";
    for (size_t k = 0; k < e.tunnels.size(); ++k) {
      // The lists tunnels and serverNames run in parallel: entry k of one belongs to entry k of
      // the other. The number printed is the tunnel's index in the input, so "2[]" is the third
      // tunnel, without names.
      out += (k > 0 ? "," : "") + std::to_string(e.tunnels[k]) + "[";
      for (size_t n = 0; n < e.serverNames[k].size(); ++n) {
        out += (n > 0 ? " " : "") + e.serverNames[k][n];
      }
      out += "]";
    }
    out += "\n";
  }
  return out;
}

std::string grouped(const std::vector<Tunnel>& tunnels) {
  auto got = groupEndpoints(tunnels);
  // An unexpected error becomes part of the compared string, so a failing row shows the message
  // instead of reading a result that is not there.
  if (!got) {
    return got.error().text(console::Colour::Off);
  }
  return shape(*got);
}

TEST(GroupEndpoints, TunnelsShareAnEndpointOnlyWhenToldApartByName) {
  struct Case {
    const char* what;
    std::vector<Tunnel> tunnels;
    const char* want;
  };
  // The expected strings fix the order too: endpoints by their first tunnel, tunnels in input
  // order. One tunnel with names is enough to join those on its endpoint, so tunnels 0, 2 and 3
  // meet on :443 although tunnel 1 on :8443 lies between. Names come out in lower case, without a
  // final dot or repeats: "A.Example." and "a.example" give a single "a.example".
  const Case cases[] = {
      {"none", {}, ""},
      {"without names, each tunnel alone, as always (the second bind fails)",
       {tunnel("127.0.0.1", 443), tunnel("127.0.0.1", 443), tunnel("127.0.0.1", 444)},
       "127.0.0.1:443=0[]\n127.0.0.1:443=1[]\n127.0.0.1:444=2[]\n"},
      {"empty and absent lists set no names",
       {tunnel("127.0.0.1", 443, Names{}), tunnel("127.0.0.1", 443)},
       "127.0.0.1:443=0[]\n127.0.0.1:443=1[]\n"},
      {"names and a default route, other endpoints between them",
       {tunnel("", 443, Names{"A.Example.", "a.example", "*.B.example"}), tunnel("", 8443),
        tunnel("", 443), tunnel("", 443, Names{"c.example"}), tunnel("::", 443, Names{"x.test"})},
       ":443 by name=0[a.example *.b.example],2[],3[c.example]\n:8443=1[]\n"
       ":::443 by name=4[x.test]\n"},
      {"the default route first",
       {tunnel("127.0.0.1", 443), tunnel("127.0.0.1", 443, Names{"a.test"})},
       "127.0.0.1:443 by name=0[],1[a.test]\n"},
      {"address texts, not addresses: each its own endpoint",
       {tunnel("127.0.0.1", 443, Names{"a.test"}), tunnel("localhost", 443, Names{"a.test"}),
        tunnel("", 443, Names{"a.test"}), tunnel("0.0.0.0", 443, Names{"a.test"})},
       "127.0.0.1:443 by name=0[a.test]\nlocalhost:443 by name=1[a.test]\n"
       ":443 by name=2[a.test]\n0.0.0.0:443 by name=3[a.test]\n"},
      {"one name on two endpoints",
       {tunnel("127.0.0.1", 443, Names{"a.test"}), tunnel("127.0.0.1", 444, Names{"a.test"})},
       "127.0.0.1:443 by name=0[a.test]\n127.0.0.1:444 by name=1[a.test]\n"},
      {"UNIX listeners: by path alone",
       {onUnix("/run/a.sock", Names{"a.test"}), onUnix("/run/b.sock", Names{"a.test"}),
        onUnix("/run/a.sock"), tunnel("", 0, Names{"a.test"})},
       "unix:/run/a.sock by name=0[a.test],2[]\nunix:/run/b.sock by name=1[a.test]\n"
       ":0 by name=3[a.test]\n"},
      {"a wildcard and a name it answers are two names",
       {tunnel("", 443, Names{"*.a.test"}), tunnel("", 443, Names{"x.a.test", "a.test"})},
       ":443 by name=0[*.a.test],1[x.a.test a.test]\n"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(grouped(tc.tunnels), tc.want) << tc.what;
  }
}

TEST(GroupEndpoints, TheMatcherOfAnEndpointKnowsItsRoutes) {
  const std::vector<Tunnel> tunnels = {tunnel("", 443, Names{"*.Example.com"}),
                                       tunnel("", 443, Names{"a.example.com"}), tunnel("", 443)};
  auto got = groupEndpoints(tunnels);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  const RouteMatcher m = got->front().matcher();
  // The exact name wins over the wildcard that also covers it, although the wildcard's tunnel
  // comes first.
  EXPECT_EQ(m.choose("a.example.com").route, 1u);
  EXPECT_EQ(m.choose("b.example.com").route, 0u);
  // The wildcard does not cover the bare domain, so this falls to the tunnel without names, as
  // does a client that sends no name.
  EXPECT_EQ(m.choose("example.com").route, 2u);
  EXPECT_EQ(m.choose(std::nullopt).route, 2u);
}

TEST(GroupEndpoints, ErrorsEndTheStartNamingTheTunnel) {
  // Stops just before the backend port, which each case supplies. The failing tunnel of a new case
  // must therefore listen on port 443 with no address.
  const std::string label = "ABORTED: Tunnel <:443 -> backend.test:";
  struct Case {
    const char* what;
    std::vector<Tunnel> tunnels;
    const char* tunnelBackend;  // the port that names the tunnel in the label
    const char* error;
  };
  // The name differs from the "a.test" it is paired with, so the setting is the only conflict left
  // to report.
  Tunnel limited = tunnel("", 443, Names{"b.test"}, 2);
  limited.Listen.MaxConnections = 5;
  Tunnel quick = tunnel("", 443, Names{"b.test"}, 2);
  quick.Listen.HandshakeTimeout = 3;
  // A conflict is reported on the later tunnel, and the message points back to the earlier one by
  // index. The last case holds two errors, a bad name on tunnel 1 and a repeated name on tunnel 2;
  // the lower index is the one reported, hence backend port 2.
  const Case cases[] = {
      {"an invalid name, on a tunnel alone",
       {tunnel("", 443, Names{"ok.test", "a..b"}, 1)},
       "1",
       R"(server name "a..b" is invalid: it has an empty label)"},
      {"an invalid name, quoted as written",
       {tunnel("", 443, Names{"caf\xc3\xa9.test\t"}, 1)},
       "1",
       "server name \"caf\xc3\xa9.test\\t\" is invalid: it is not ASCII: an internationalised "
       "name is written in its \"xn--\" form"},
      {"a name twice on one endpoint",
       {tunnel("", 443, Names{"a.test"}, 1), tunnel("", 8443),
        tunnel("", 443, Names{"b.test", "A.Test."}, 2)},
       "2",
       R"(server name "a.test" is also routed by tunnel 0)"},
      {"the same wildcard twice",
       {tunnel("", 443), tunnel("", 443, Names{"*.a.test"}, 1),
        tunnel("", 443, Names{"*.A.test"}, 2)},
       "2",
       R"(server name "*.a.test" is also routed by tunnel 1)"},
      {"two tunnels without names beside one with",
       {tunnel("", 443, Names{"a.test"}, 1), tunnel("", 443, std::nullopt, 1),
        tunnel("", 443, Names{}, 2)},
       "2",
       "tunnel 1 sets no server names either: of the tunnels sharing a listen endpoint, one at "
       "most goes without them"},
      {"max-connections differs",
       {tunnel("", 443, Names{"a.test"}, 1), limited},
       "2",
       "max-connections differs from tunnel 0's: the tunnels sharing a listen endpoint must "
       "agree on it"},
      {"handshake-timeout differs",
       {tunnel("", 443, Names{"a.test"}, 1), quick},
       "2",
       "handshake-timeout differs from tunnel 0's: the tunnels sharing a listen endpoint must "
       "agree on it"},
      {"the first tunnel in order with an error",
       {tunnel("", 443, Names{"a.test"}, 1), tunnel("", 443, Names{"-x.test"}, 2),
        tunnel("", 443, Names{"a.test"}, 3)},
       "2",
       R"(server name "-x.test" is invalid: its label "-x" begins or ends with a hyphen)"},
  };
  for (const Case& tc : cases) {
    auto got = groupEndpoints(tc.tunnels);
    ASSERT_FALSE(got.ok()) << tc.what;
    EXPECT_EQ(got.error().code, 2) << tc.what;
    // The whole text is compared, including the indentation and the closing full stop, which is
    // added here and so is left out of the table.
    EXPECT_EQ(got.error().text(console::Colour::Off),
              label + tc.tunnelBackend +
                  "> listen settings is invalid.\n         Error: " + tc.error + ".\n")
        << tc.what;
  }
}

// A setter of a list key for the table below: 0 absent, 1 empty, 2 one entry.
std::function<void(config::TCPListen&, int32_t)> listOf(
    config::List<std::string> config::TCPListen::*member) {
  return [member](config::TCPListen& l, int32_t v) {
    if (v == 0) {
      (l.*member).reset();
    } else {
      // The count is v - 1: 1 gives a list that is present but empty, 2 gives one entry. A
      // negative v would turn into a huge size.
      l.*member = std::vector<std::string>(static_cast<size_t>(v - 1), "10.0.0.0/8");
    }
  };
}

TEST(GroupEndpoints, EveryEndpointKeyMustBeEqualAsItActs) {
  // Per key: values that act alike, and a value that differs from the first of them.
  struct Row {
    std::function<void(config::TCPListen&, int32_t)> set;
    // The first value goes to tunnel 0 and each value in turn, the first included, to tunnel 1.
    std::vector<int32_t> alike;
    int32_t other;
  };
  // Zero acts like a negative number for max-connections, but differs from one for
  // handshake-timeout.
  const std::map<std::string, Row, std::less<>> rows = {
      {"max-connections",
       {[](config::TCPListen& l, int32_t v) { l.MaxConnections = v; }, {0, -1, -100}, 10}},
      {"handshake-timeout",
       {[](config::TCPListen& l, int32_t v) { l.HandshakeTimeout = v; }, {-1, -30}, 0}},
      // Texts: 0 none, 1 "v1", 2 the same written otherwise, 3 another value.
      {"proxy-protocol",
       {[](config::TCPListen& l, int32_t v) {
          // Case and surrounding spaces must not count as a difference; at() throws if a row uses
          // a number outside the table.
          l.ProxyProtocol = std::vector<std::string>{"", "v1", " V1 ", "v2"}.at(v);
        },
        {1, 2},
        3}},
      {"unix-mode",
       {[](config::TCPListen& l, int32_t v) {
          l.UnixMode = std::vector<std::string>{"", "0660", " 0660", "0600"}.at(v);
        },
        {1, 2},
        3}},
      // Lists: 0 absent, 1 empty, 2 one entry.
      {"proxy-from", {listOf(&config::TCPListen::ProxyFrom), {0, 1}, 2}},
      {"allow-from", {listOf(&config::TCPListen::AllowFrom), {0, 1}, 2}},
      {"deny-from", {listOf(&config::TCPListen::DenyFrom), {0, 1}, 2}},
  };
  std::set<std::string> keys;
  for (const EndpointKey& key : endpointKeys()) {
    keys.emplace(key.key);
    const auto row = rows.find(key.key);
    ASSERT_NE(row, rows.end()) << key.key << " has no row in this test";
    for (const int32_t a : row->second.alike) {
      // Names on the first tunnel alone make the two share an endpoint, with the second as its
      // default route. Without them nothing would be compared.
      std::vector<Tunnel> tunnels = {tunnel("", 443, Names{"a.test"}), tunnel("", 443)};
      row->second.set(tunnels[0].Listen, row->second.alike.front());
      row->second.set(tunnels[1].Listen, a);
      EXPECT_TRUE(groupEndpoints(tunnels).ok()) << key.key << " " << a;
      row->second.set(tunnels[1].Listen, row->second.other);
      auto got = groupEndpoints(tunnels);
      ASSERT_FALSE(got.ok()) << key.key;
      EXPECT_NE(got.error().cause->text.find(std::string(key.key) + " differs from tunnel 0's"),
                std::string::npos)
          << got.error().cause->text;
      // Without names the tunnels are not one endpoint, and need not agree.
      tunnels[0].Listen.ServerNames.reset();
      EXPECT_TRUE(groupEndpoints(tunnels).ok()) << key.key;
    }
  }
  // The loop shows that each key has a row; equal counts show the reverse, that no row is left for
  // a key that endpointKeys() does not list.
  EXPECT_EQ(keys.size(), rows.size());
}

}  // namespace
}  // namespace kavrik::tls

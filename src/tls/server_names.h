// The server names a tunnel is routed by on a listen endpoint it shares with others, and the
// choice of a route from the server name a client sends in its ClientHello.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace kavrik::tls {

// A configured server name in its one form: letters in lower case, a trailing dot dropped.
// An entry is a DNS host name (labels of letters, digits and inner hyphens, at most 63 bytes
// each, at most 253 in all, the last not all digits) or "*." and such a name of two labels
// or more. Fails with the reason for anything else: an IP address, an empty label, a "*"
// elsewhere than as the whole leftmost label, a byte outside ASCII (an internationalised name
// is written in its "xn--" form).
Result<std::string> normaliseServerName(std::string_view name);

// Why no route answers a client by name; without a default route, why it is refused (the
// connection log's "route:" reasons).
enum class Refusal {
  NoSni,        // its ClientHello names no server
  UnknownName,  // it names one that no route has
  NotTls,       // its first bytes are no TLS ClientHello
};
std::string_view refusalName(Refusal why);  // "no-sni", "unknown-name", "not-tls"

struct RouteChoice {
  std::optional<size_t> route;  // the index of the chosen route; none: the client is refused
  // Why no route answered by name: set when route is the default route or none.
  std::optional<Refusal> missed;
};

// The routes of one listen endpoint: route i answers the names given for it, and the one
// route given no names, if any, is the default route. An exact name is chosen over a
// wildcard; "*.example.com" answers "a.example.com", not "example.com" nor
// "a.b.example.com". Built from names normaliseServerName returned, one name for one route
// only (tls/endpoints.h checks both).
class RouteMatcher {
 public:
  RouteMatcher() = default;
  explicit RouteMatcher(std::span<const std::vector<std::string>> namesByRoute);

  // The route for the server name a client sent (none: the ClientHello had none), matched
  // without regard to letter case and to a trailing dot.
  RouteChoice choose(std::optional<std::string_view> serverName) const;
  // The route for a client whose first bytes are no TLS ClientHello: the default route.
  RouteChoice chooseNotTls() const;

  std::optional<size_t> defaultRoute() const { return default_; }

 private:
  struct Entry {
    std::string name;  // without the "*." of a wildcard
    size_t route;
  };
  std::optional<size_t> find(const std::vector<Entry>& table, std::string_view name) const;
  RouteChoice fallback(Refusal why) const;

  std::vector<Entry> exact_;     // sorted by name
  std::vector<Entry> wildcard_;  // sorted by name
  std::optional<size_t> default_;
};

}  // namespace kavrik::tls

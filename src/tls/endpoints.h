// The listen endpoints of a configuration: the tunnels whose listen address text and port are
// equal share one listening socket when they are told apart by server name (every one of them
// but at most one sets `listen.server-names`; the one without is the default route). Without
// server names on any of them, each is an endpoint of its own, as it always was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/records.h"
#include "console/status.h"
#include "tls/server_names.h"
#include "util/error.h"

namespace kavrik::tls {

// A setting that acts before a route is known, so that the tunnels of one endpoint must agree
// on it: same tells whether two tunnels' listen settings act alike for it.
struct EndpointKey {
  std::string_view key;  // as the configuration spells it under "listen"
  bool (*same)(const config::TCPListen& a, const config::TCPListen& b);
};

// Every endpoint-level key, one row each, in the order their differences are reported.
std::span<const EndpointKey> endpointKeys();

struct Endpoint {
  std::string address;   // `listen.address`, as configured
  int32_t port = 0;      // `listen.port`
  std::string unixPath;  // `listen.unix`: a UNIX listener's place is its path alone
  // The tunnels it carries, by their index in the configuration, in its order, and each one's
  // server names, normalised and without repeats (empty for the default route).
  std::vector<size_t> tunnels;
  std::vector<std::vector<std::string>> serverNames;

  // Whether a route is chosen by server name: some tunnel of it sets server names.
  bool routed() const;
  RouteMatcher matcher() const { return RouteMatcher(serverNames); }
};

// The endpoints of tunnels, in the order of their first tunnel. Fails for the first tunnel, in
// the configuration's order, that has an invalid server name, or that shares an endpoint with
// an earlier tunnel whose server names it repeats, which has no server names as it has none,
// or whose endpoint-level settings differ from its own. The failure is the start's abort
// "Tunnel %s listen settings is invalid.", exit code 2, with the reason as its error; tunnels
// are numbered from 0 in it.
Result<std::vector<Endpoint>, console::StatusLine> groupEndpoints(
    std::span<const config::Tunnel> tunnels);

}  // namespace kavrik::tls

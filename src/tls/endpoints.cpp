#include "tls/endpoints.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <tuple>
#include <utility>

#include "console/format.h"
#include "util/unicode.h"

namespace kavrik::tls {
namespace {

using config::TCPListen;

// A limit of 0 and a negative one both mean none.
bool sameLimit(int32_t a, int32_t b) { return std::max(a, 0) == std::max(b, 0); }
// Negative deadlines all mean none.
bool sameDeadline(int32_t a, int32_t b) { return (a < 0 && b < 0) || a == b; }

// One row per key; a new endpoint-level key adds its row here.
// A value compared as it is read: without white space at its ends and without regard to case.
bool sameWord(const std::string& a, const std::string& b) {
  return util::lowerUnicode(util::trimUnicodeSpace(a)) ==
         util::lowerUnicode(util::trimUnicodeSpace(b));
}

// An absent list and an empty one both mean none.
bool sameList(const config::List<std::string>& a, const config::List<std::string>& b) {
  static const std::vector<std::string> kNone;
  return (a ? *a : kNone) == (b ? *b : kNone);
}

constexpr std::array<EndpointKey, 7> kEndpointKeys{{
    {"max-connections",
     [](const TCPListen& a, const TCPListen& b) {
       return sameLimit(a.MaxConnections, b.MaxConnections);
     }},
    {"handshake-timeout",
     [](const TCPListen& a, const TCPListen& b) {
       return sameDeadline(a.HandshakeTimeout, b.HandshakeTimeout);
     }},
    {"proxy-protocol",
     [](const TCPListen& a, const TCPListen& b) {
       return sameWord(a.ProxyProtocol, b.ProxyProtocol);
     }},
    {"proxy-from",
     [](const TCPListen& a, const TCPListen& b) { return sameList(a.ProxyFrom, b.ProxyFrom); }},
    {"allow-from",
     [](const TCPListen& a, const TCPListen& b) { return sameList(a.AllowFrom, b.AllowFrom); }},
    {"deny-from",
     [](const TCPListen& a, const TCPListen& b) { return sameList(a.DenyFrom, b.DenyFrom); }},
    {"unix-mode",
     [](const TCPListen& a, const TCPListen& b) { return sameWord(a.UnixMode, b.UnixMode); }},
}};

bool setsNames(const config::Tunnel& t) {
  return t.Listen.ServerNames && !t.Listen.ServerNames->empty();
}

console::StatusLine invalid(const config::Tunnel& t, std::string reason) {
  return console::StatusLine::fatal(2, "Tunnel %s listen settings is invalid.", {t.Name()},
                                    Error(std::move(reason)));
}

// A tunnel's server names normalised, each once, in the order written; or the reason of the
// first invalid one.
Result<std::vector<std::string>> normalisedNames(const config::Tunnel& t) {
  std::vector<std::string> out;
  if (!t.Listen.ServerNames) {
    return out;
  }
  for (const std::string& written : *t.Listen.ServerNames) {
    Result<std::string> name = normaliseServerName(written);
    if (!name) {
      return Error(
          console::formatText("server name %q is invalid: %s", {written, name.error().text}));
    }
    if (std::find(out.begin(), out.end(), *name) == out.end()) {
      out.push_back(std::move(*name));
    }
  }
  return out;
}

}  // namespace

std::span<const EndpointKey> endpointKeys() { return kEndpointKeys; }

bool Endpoint::routed() const {
  return std::any_of(serverNames.begin(), serverNames.end(),
                     [](const std::vector<std::string>& n) { return !n.empty(); });
}

Result<std::vector<Endpoint>, console::StatusLine> groupEndpoints(
    std::span<const config::Tunnel> tunnels) {
  // Which listen address texts and ports are shared by server name: those where a tunnel sets
  // some.
  // A UNIX listener's place is its path alone.
  using Place = std::tuple<std::string, int32_t, std::string>;
  const auto placeOf = [](const TCPListen& l) {
    return l.Unix.empty() ? Place{l.Addr, l.Port, ""} : Place{"", 0, l.Unix};
  };
  std::map<Place, bool> byName;
  for (const config::Tunnel& t : tunnels) {
    bool& named = byName[placeOf(t.Listen)];
    named = named || setsNames(t);
  }
  std::vector<Endpoint> out;
  std::map<Place, size_t> shared;  // the endpoint of each place shared by name
  for (size_t i = 0; i < tunnels.size(); ++i) {
    const config::Tunnel& t = tunnels[i];
    auto names = normalisedNames(t);
    if (!names) {
      return invalid(t, names.error().text);
    }
    const Place place = placeOf(t.Listen);
    const auto found = shared.find(place);
    if (!byName[place] || found == shared.end()) {
      if (byName[place]) {
        shared.emplace(place, out.size());
      }
      out.push_back(
          Endpoint{t.Listen.Addr, t.Listen.Port, t.Listen.Unix, {i}, {std::move(*names)}});
      continue;
    }
    Endpoint& e = out[found->second];
    for (size_t k = 0; k < e.tunnels.size(); ++k) {
      const std::vector<std::string>& theirs = e.serverNames[k];
      for (const std::string& name : *names) {
        if (std::find(theirs.begin(), theirs.end(), name) != theirs.end()) {
          return invalid(t, console::formatText("server name %q is also routed by tunnel %d",
                                                {name, static_cast<int64_t>(e.tunnels[k])}));
        }
      }
      if (names->empty() && theirs.empty()) {
        return invalid(
            t, console::formatText("tunnel %d sets no server names either: of the tunnels "
                                   "sharing a listen endpoint, one at most goes without them",
                                   {static_cast<int64_t>(e.tunnels[k])}));
      }
    }
    const config::Tunnel& first = tunnels[e.tunnels.front()];
    for (const EndpointKey& key : kEndpointKeys) {
      if (!key.same(first.Listen, t.Listen)) {
        return invalid(
            t, console::formatText("%s differs from tunnel %d's: the tunnels sharing a listen "
                                   "endpoint must agree on it",
                                   {key.key, static_cast<int64_t>(e.tunnels.front())}));
      }
    }
    e.tunnels.push_back(i);
    e.serverNames.push_back(std::move(*names));
  }
  return out;
}

}  // namespace kavrik::tls

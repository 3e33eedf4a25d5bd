/*
 * Turns a loaded configuration into warnings on a sink and returns no verdict. The unknown keys
 * were gathered by the loader and are only printed here. The tunnels are then walked in order,
 * with one running index naming the tunnel in each message.
 */
#include "config/lint.h"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <string_view>

#include "config/credentials.h"

namespace kavrik::config {
namespace {

template <class T>
bool nonEmpty(const List<T>& list) {
  return list && !list->empty();
}

// The lookup is an exact comparison, so entries must be spelled the way normalisePolicy returns
// them.
constexpr std::array<std::string_view, 5> kClientAuth{"request", "any", "optional", "required",
                                                      "no"};
constexpr std::array<std::string_view, 1> kClientVerify{"cert"};
constexpr std::array<std::string_view, 2> kServerVerify{"skip", "cert"};

// A policy value that no policy has acts as the empty one, which is rarely what was meant.
void policy(std::string_view key, const std::string& value, std::span<const std::string_view> known,
            int index, console::Sink& out) {
  // Only the comparison uses the normalised copy; the message quotes the value as written, so it
  // can be found in the file.
  const std::string v = normalisePolicy(value);
  if (!v.empty() && std::find(known.begin(), known.end(), v) == known.end()) {
    out.warn("Unknown %s value %q in tunnel %d.", {key, value, index});
  }
}

}  // namespace

void lintConfig(const LoadedConfig& loaded, console::Sink& out) {
  for (const std::string& place : loaded.unknownKeys) {
    out.warn("Unknown configuration key %q in %s.", {place, loaded.path});
  }
  if (!loaded.config.Tunnels) {
    return;
  }
  int index = 0;
  for (const Tunnel& t : *loaded.config.Tunnels) {
    policy("client-auth", t.Listen.ClientAuth, kClientAuth, index, out);
    policy("client-verify", t.Listen.ClientVerify, kClientVerify, index, out);
    policy("server-verify", t.Connect.ServerVerify, kServerVerify, index, out);
    const TCPListen& l = t.Listen;
    // The policy texts are tested as written, so one already reported as unknown can bring a
    // second warning here.
    if (!nonEmpty(l.Certs) && (!l.ClientAuth.empty() || !l.ClientVerify.empty() ||
                               nonEmpty(l.CACerts) || !l.Custom.empty())) {
      out.warn("Tunnel %d speaks plain TCP on its listen side: its TLS settings are ignored.",
               {index});
    }
    const TCPConnect& c = t.Connect;
    // Here the ConnectTLS flag decides, not the certificates: a tunnel with Certs but no flag is
    // warned about.
    if (!c.ConnectTLS && (nonEmpty(c.Certs) || nonEmpty(c.CACerts) || !c.ServerName.empty() ||
                          !c.ServerVerify.empty() || !c.Custom.empty())) {
      out.warn("Tunnel %d speaks plain TCP on its connect side: its TLS settings are ignored.",
               {index});
    }
    if (l.Port == 0) {
      out.warn("Tunnel %d listens on port 0: the system picks a port.", {index});
    }
    // Must run for every tunnel; a continue added above would shift all later numbers.
    ++index;
  }
}

}  // namespace kavrik::config

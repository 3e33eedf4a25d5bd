#include "config/lint.h"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <string_view>

#include "config/credentials.h"
#include "util/unicode.h"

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
int policy(std::string_view key, const std::string& value, std::span<const std::string_view> known,
           int index, console::Sink& out) {
  const std::string v = normalisePolicy(value);
  if (!v.empty() && std::find(known.begin(), known.end(), v) == known.end()) {
    out.warn("Unknown %s value %q in tunnel %d.", {key, value, index});
    return 1;
  }
  return 0;
}

// The TLS settings skip an entry without a colon ("minVersion tls1.3"), so what it was meant to
// set keeps the library's default. Entries that hold nothing, between two semicolons or after
// the last one, are no entries.
int entriesWithoutColon(const std::string& custom, int index, console::Sink& out) {
  int found = 0;
  std::string_view rest = custom;
  while (true) {
    const size_t end = rest.find(';');
    const std::string_view entry = util::trimUnicodeSpace(rest.substr(0, end));
    if (!entry.empty() && entry.find(':') == std::string_view::npos) {
      out.warn("Custom TLS setting %q of tunnel %d has no colon: it is ignored.", {entry, index});
      ++found;
    }
    if (end == std::string_view::npos) {
      return found;
    }
    rest.remove_prefix(end + 1);
  }
}

}  // namespace

int lintConfig(const LoadedConfig& loaded, console::Sink& out) {
  int counted = 0;
  for (const std::string& place : loaded.unknownKeys) {
    out.warn("Unknown configuration key %q in %s.", {place, loaded.path});
    ++counted;
  }
  if (!nonEmpty(loaded.config.Tunnels)) {
    out.warn("No tunnels are configured.");
    return counted;
  }
  int index = 0;
  for (const Tunnel& t : *loaded.config.Tunnels) {
    counted += policy("client-auth", t.Listen.ClientAuth, kClientAuth, index, out);
    counted += policy("client-verify", t.Listen.ClientVerify, kClientVerify, index, out);
    counted += policy("server-verify", t.Connect.ServerVerify, kServerVerify, index, out);
    const TCPListen& l = t.Listen;
    if (!nonEmpty(l.Certs) && (!l.ClientAuth.empty() || !l.ClientVerify.empty() ||
                               nonEmpty(l.CACerts) || !l.Custom.empty())) {
      out.warn("Tunnel %d speaks plain TCP on its listen side: its TLS settings are ignored.",
               {index});
      ++counted;
    }
    const TCPConnect& c = t.Connect;
    if (!c.ConnectTLS && (nonEmpty(c.Certs) || nonEmpty(c.CACerts) || !c.ServerName.empty() ||
                          !c.ServerVerify.empty() || !c.Custom.empty())) {
      out.warn("Tunnel %d speaks plain TCP on its connect side: its TLS settings are ignored.",
               {index});
      ++counted;
    }
    if (!l.Unix.empty() && (!l.Addr.empty() || l.Port != 0)) {
      out.warn("Tunnel %d listens on a UNIX socket: its address and port are ignored.", {index});
      ++counted;
    }
    if (!c.Unix.empty() && (!c.Addr.empty() || c.Port != 0)) {
      out.warn("Tunnel %d dials a UNIX socket: its address and port are ignored.", {index});
      ++counted;
    }
    counted += entriesWithoutColon(l.Custom, index, out);
    counted += entriesWithoutColon(c.Custom, index, out);
    // Not counted: a port the system picks is a choice, if an odd one.
    if (l.Port == 0 && l.Unix.empty()) {
      out.warn("Tunnel %d listens on port 0: the system picks a port.", {index});
    }
    ++index;
  }
  return counted;
}

console::Fatal reviewConfig(const LoadedConfig& loaded, console::Sink& out) {
  const int counted = lintConfig(loaded, out);
  if (loaded.config.Strict && counted > 0) {
    return console::StatusLine::fatal(2, "Strict configuration: %d warnings.", {counted});
  }
  return std::nullopt;
}

}  // namespace kavrik::config

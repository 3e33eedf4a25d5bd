/*
 * Brings server names to one canonical form and picks a route for the name a client sends.
 * Configured names pass through normaliseServerName and client names through clientForm; both
 * lower-case the name, drop a single trailing dot and apply hostProblem, so lookups can compare
 * bytes. RouteMatcher sorts the names into an exact and a wildcard table once, and choose searches
 * the exact one first, then the wildcard one, then falls back to the default route.
 */
#include "tls/server_names.h"

#include <algorithm>

namespace kavrik::tls {
namespace {

constexpr size_t kMaxName = 253;
constexpr size_t kMaxLabel = 63;
constexpr std::string_view kWildcard = "*.";

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetterOrDigit(char c) { return (c >= 'a' && c <= 'z') || isDigit(c); }

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// Why a lower-case name without a trailing dot is no DNS host name, or none when it is one.
std::optional<std::string> hostProblem(std::string_view name) {
  if (name.empty()) {
    return "it is empty";
  }
  if (name.size() > kMaxName) {
    return "it is longer than 253 characters";
  }
  std::string_view last;
  std::string_view rest = name;
  while (true) {
    const size_t dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    // Also catches a dot at the start or the end: "a." leaves an empty rest after its dot.
    if (label.empty()) {
      return std::string("it has an empty label");
    }
    if (label.size() > kMaxLabel) {
      return "its label \"" + std::string(label) + "\" is longer than 63 characters";
    }
    for (char c : label) {
      if (c == '*') {
        return std::string("\"*\" can only be the whole leftmost label, followed by a name");
      }
      if (!isLetterOrDigit(c) && c != '-') {
        return "it holds \"" + std::string(1, c) +
               "\": a label has letters, digits and hyphens only";
      }
    }
    if (label.front() == '-' || label.back() == '-') {
      return "its label \"" + std::string(label) + "\" begins or ends with a hyphen";
    }
    last = label;
    if (dot == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(dot + 1);
  }
  if (std::all_of(last.begin(), last.end(), isDigit)) {
    return std::string(
        "it is an IP address or ends in a label of digits only: clients send no server name for "
        "an address");
  }
  return std::nullopt;
}

size_t labelCount(std::string_view name) {
  return static_cast<size_t>(std::count(name.begin(), name.end(), '.')) + 1;
}

// The client's name in the configured names' form, or none when it can match none of them.
std::optional<std::string> clientForm(std::string_view sent) {
  std::string name = lowerAscii(sent);
  if (!name.empty() && name.back() == '.') {
    name.pop_back();
  }
  // A client's literal "*.example.com" fails here because of its "*", so it cannot hit a wildcard
  // entry by its own text.
  if (hostProblem(name)) {
    return std::nullopt;
  }
  return name;
}

}  // namespace

Result<std::string> normaliseServerName(std::string_view name) {
  for (char c : name) {
    // The cast matters where char is signed: such a byte would be negative there and pass the
    // test.
    if (static_cast<unsigned char>(c) >= 0x80) {
      return Error("it is not ASCII: an internationalised name is written in its \"xn--\" form");
    }
  }
  std::string out = lowerAscii(name);
  // One dot at most is dropped: "a.com.." keeps a dot and fails on its empty label. "*." becomes
  // "*", which no longer has the wildcard prefix and is refused as a misplaced "*".
  if (!out.empty() && out.back() == '.') {
    out.pop_back();
  }
  const bool wildcard = out.starts_with(kWildcard);
  const std::string_view host = wildcard ? std::string_view(out).substr(kWildcard.size()) : out;
  if (std::optional<std::string> problem = hostProblem(host)) {
    return Error(wildcard ? "after \"*.\", " + *problem : *problem);
  }
  // "*.com" has one label after the prefix and is refused; "*.example.com" has two and is returned
  // with its "*.".
  if (wildcard && labelCount(host) < 2) {
    return Error("a wildcard needs a name of two labels or more after \"*.\"");
  }
  return out;
}

std::string_view refusalName(Refusal why) {
  switch (why) {
    case Refusal::NoSni:
      return "no-sni";
    case Refusal::UnknownName:
      return "unknown-name";
    case Refusal::NotTls:
      return "not-tls";
  }
  return "";
}

RouteMatcher::RouteMatcher(std::span<const std::vector<std::string>> namesByRoute) {
  for (size_t route = 0; route < namesByRoute.size(); ++route) {
    const std::vector<std::string>& names = namesByRoute[route];
    // The first route without names becomes the default; a later one does not replace it.
    if (names.empty() && !default_) {
      default_ = route;
    }
    for (const std::string& name : names) {
      if (name.starts_with(kWildcard)) {
        wildcard_.push_back(Entry{name.substr(kWildcard.size()), route});
      } else {
        exact_.push_back(Entry{name, route});
      }
    }
  }
  const auto byName = [](const Entry& a, const Entry& b) { return a.name < b.name; };
  // find does a binary search, so both tables must stay sorted by name; nothing adds to them after
  // this.
  std::stable_sort(exact_.begin(), exact_.end(), byName);
  std::stable_sort(wildcard_.begin(), wildcard_.end(), byName);
}

std::optional<size_t> RouteMatcher::find(const std::vector<Entry>& table,
                                         std::string_view name) const {
  const auto at = std::lower_bound(table.begin(), table.end(), name,
                                   [](const Entry& e, std::string_view n) { return e.name < n; });
  if (at == table.end() || at->name != name) {
    return std::nullopt;
  }
  return at->route;
}

RouteChoice RouteMatcher::fallback(Refusal why) const { return RouteChoice{default_, why}; }

RouteChoice RouteMatcher::choose(std::optional<std::string_view> serverName) const {
  if (!serverName) {
    return fallback(Refusal::NoSni);
  }
  const std::optional<std::string> name = clientForm(*serverName);
  if (!name) {
    return fallback(Refusal::UnknownName);
  }
  if (std::optional<size_t> route = find(exact_, *name)) {
    return RouteChoice{route, std::nullopt};
  }
  // One leftmost label, never more: the wildcard's name is what follows the first dot.
  const size_t dot = name->find('.');
  // "a.example.com" looks up "example.com" and can match "*.example.com"; "a.b.example.com" looks
  // up "b.example.com" and does not match it. A name without a dot skips the table.
  if (dot != std::string::npos) {
    if (std::optional<size_t> route = find(wildcard_, std::string_view(*name).substr(dot + 1))) {
      return RouteChoice{route, std::nullopt};
    }
  }
  return fallback(Refusal::UnknownName);
}

RouteChoice RouteMatcher::chooseNotTls() const { return fallback(Refusal::NotTls); }

}  // namespace kavrik::tls

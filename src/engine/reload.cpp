#include "engine/reload.h"

#include <fcntl.h>
#include <poll.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "config/credentials.h"
#include "engine/connection.h"
#include "engine/daemon.h"
#include "engine/tunnel.h"
#include "ops/metrics_http.h"
#include "tls/endpoints.h"

// g++ 12 misreads the sized operator delete of Asio's coroutine frames as a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace kavrik::engine {
namespace {

// The entries' pass phrases as the reloads know them, by key file.
void givePassphrases(const config::KnownPassphrases& known,
                     config::List<config::CertKeyPair>& certs) {
  if (!certs) {
    return;
  }
  for (config::CertKeyPair& e : *certs) {
    if (const util::Secret* p = known.find(e.KeyFile)) {
      e.Passphrase.assign(p->view());
    }
  }
}

// The file names of a side, without what was loaded from them.
void dropTexts(config::List<config::CertKeyPair>& certs, config::List<config::CertItem>& cas) {
  if (certs) {
    for (config::CertKeyPair& e : *certs) {
      e.CertPem.clear();
      e.CertPem.shrink_to_fit();
    }
  }
  cas.reset();
}

int openTerminal() { return ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }

// What the start would have said, as the cause of a failed reload: its line's text, without
// the full stop, and its own cause after a colon.
Error causeOf(const console::StatusLine& line) {
  std::string text = console::formatText(line.format, line.args);
  if (!text.empty() && text.back() == '.') {
    text.pop_back();
  }
  if (line.cause) {
    text += ": " + line.cause->text;
  }
  return Error(std::move(text));
}

// One tunnel of the file being reloaded, ready to serve: its route, its swap points, and the
// running endpoint it keeps or the listener it opened.
struct Staged {
  const config::Tunnel* tunnel = nullptr;
  int index = 0;
  std::string key;
  std::shared_ptr<Route> route;
  TlsSwap swap;
  std::shared_ptr<Endpoint> kept;
  std::optional<Listening> listener;
  // On an endpoint routed by server name: the tunnel's normalised names, and for its first
  // tunnel, the places in the plan of every tunnel of the endpoint (its own first). A tunnel
  // that is not its endpoint's first has no endpoint part of its own.
  bool routed = false;
  std::vector<std::string> names;
  std::vector<size_t> members;
};

// Everything a reload opens and builds before it changes anything; dropped whole on a
// failure, which closes what it opened.
struct Plan {
  std::vector<Staged> tunnels;
  bool metricsChanged = false;
  std::shared_ptr<ops::MetricsServer> metrics;
};

bool sameMetrics(const config::MetricsListen& a, const config::MetricsListen& b) {
  return a.Addr == b.Addr && a.Port == b.Port;
}

// The route a kept endpoint served the tunnel's names with (names: none for the default route,
// or an endpoint not routed by name); null when it had none.
std::shared_ptr<const Route> keptRoute(const std::shared_ptr<Endpoint>& kept,
                                       const std::vector<std::string>& names) {
  if (!kept) {
    return nullptr;
  }
  std::shared_ptr<const Route> front = kept->routes().load();
  if (!front->table) {
    return names.empty() ? front : nullptr;
  }
  const RouteTable& table = *front->table;
  for (size_t i = 0; i < table.routes.size(); ++i) {
    if (table.names[i] == names) {
      return table.routes[i];
    }
  }
  return nullptr;
}

// The backends' marks and round-robin position of a tunnel's kept route, when its new record
// names the same backends in the same order; null otherwise (a new state is made).
std::shared_ptr<BackendState> keptMarks(const std::shared_ptr<const Route>& kept,
                                        const config::Tunnel& t) {
  if (!kept) {
    return nullptr;
  }
  const std::shared_ptr<const Failover> old = kept->failover;
  if (!old) {
    return nullptr;
  }
  std::vector<BackendTarget> was;
  for (const Failover::Backend& b : old->backends) {
    was.push_back(b.target);
  }
  return was == backendTargets(t.Connect) ? old->state : nullptr;
}

Result<Plan, console::StatusLine> stage(Engine& engine, const config::Config& cfg) {
  Plan plan;
  std::set<std::string> claimed;
  if (cfg.Tunnels) {
    if (console::Fatal err = checkEndpoints(*cfg.Tunnels)) {
      return std::move(*err);
    }
    // Where each tunnel of an endpoint routed by server name sits: its endpoint's first
    // tunnel's place in the plan (the plan follows the configuration's order), and its names.
    auto endpoints = tls::groupEndpoints(*cfg.Tunnels);
    std::map<size_t, std::pair<size_t, std::vector<std::string>>> routedOf;
    for (const tls::Endpoint& e : endpoints ? *endpoints : std::vector<tls::Endpoint>{}) {
      if (e.routed()) {
        for (size_t k = 0; k < e.tunnels.size(); ++k) {
          routedOf.emplace(e.tunnels[k], std::make_pair(e.tunnels.front(), e.serverNames[k]));
        }
      }
    }
    std::shared_ptr<Endpoint> keptShared;  // the kept endpoint of the routed one being staged
    for (size_t i = 0; i < cfg.Tunnels->size(); ++i) {
      const config::Tunnel& t = (*cfg.Tunnels)[i];
      Staged st;
      st.tunnel = &t;
      st.index = static_cast<int>(i);
      st.key = endpointOf(t);
      st.swap.libs = engine.loops().libraries();
      st.swap.loops = engine.loops().size();
      auto sides = prepareSides(t, engine.out(), st.swap);
      if (!sides) {
        return sides.error();
      }
      bool member = false;  // a routed endpoint's tunnel other than its first
      if (const auto r = routedOf.find(i); r != routedOf.end()) {
        st.routed = true;
        st.names = r->second.second;
        member = r->second.first != i;
        if (member) {
          plan.tunnels.at(r->second.first).members.push_back(plan.tunnels.size());
          if (sides->listenerError) {
            return tunnelNotStarted(t, *sides->listenerError);
          }
        } else {
          st.members.push_back(plan.tunnels.size());
        }
      }
      // A second tunnel on one endpoint tries to bind it, and fails as at the start.
      if (!member && claimed.insert(st.key).second) {
        st.kept = engine.endpoint(st.key);
      }
      if (!member && st.routed) {
        keptShared = st.kept;
      }
      const std::shared_ptr<Endpoint>& keptHere = member ? keptShared : st.kept;
      if (!member && !st.kept) {
        // A UNIX socket is bound here, on the main thread, for its umask; the plan owns its
        // file, removed when the plan is dropped.
        auto opened =
            runOnLoop(engine.loops().next(), openListener(t, *sides, bindUnixListener(t)));
        if (!opened) {
          return tunnelNotStarted(t, opened.error());
        }
        st.listener.emplace(std::move(*opened));
      }
      const std::shared_ptr<const Route> was = keptRoute(keptHere, st.names);
      auto metrics =
          was ? was->metrics
              : std::make_shared<ops::TunnelMetrics>(st.index, t.Name(), engine.loops().size());
      st.swap.metrics = metrics;
      st.route = makeRoute(engine, t, st.index, *sides, std::move(metrics), keptMarks(was, t));
      plan.tunnels.push_back(std::move(st));
    }
  }
  if (!sameMetrics(cfg.Metrics, engine.settings().Metrics)) {
    plan.metricsChanged = true;
    if (cfg.Metrics.Port != 0) {
      auto server = engine.openMetrics(cfg.Metrics);
      if (!server) {
        return console::StatusLine::warning("Failed to start metrics: %s.",
                                            {metricsAddress(cfg.Metrics)}, server.error());
      }
      plan.metrics = std::move(*server);
    }
  }
  return plan;
}

// The process-wide keys: what a running process can take, and a warning for each it cannot.
void applySettings(Engine& engine, config::Config& cfg, Plan& plan) {
  console::Reporter& out = engine.out();
  config::Config& now = engine.settings();
  const std::array<std::pair<const char*, bool>, 3> fixed = {{
      {"user", cfg.User != now.User},
      {"group", cfg.Group != now.Group},
      {"pid-file", cfg.PidFile != now.PidFile},
  }};
  for (const auto& [key, changed] : fixed) {
    if (changed) {
      out.warn("Changing %s needs a restart: the running value stays.", {key});
    }
  }
  if (cfg.Log != now.Log) {
    if (Status err = engine.log().switchTo(cfg.Log)) {
      out.warn("Failed to open connection log: %s.", {cfg.Log}, *err);
    }
  } else if (Status err = engine.log().reopen()) {
    out.warn("Failed to open connection log: %s.", {cfg.Log}, *err);
  }
  if (plan.metricsChanged) {
    engine.serveMetrics(std::move(plan.metrics));
  }
  config::Config next = settingsOf(cfg);
  next.User = now.User;
  next.Group = now.Group;
  next.PidFile = now.PidFile;
  now = std::move(next);
}

// The route a routed endpoint's first tunnel first serves its endpoint with: the routes of every
// tunnel of it, in its order. The routes stay in the plan for the metrics and the log.
std::shared_ptr<Route> routedFront(Plan& plan, const Staged& first) {
  std::vector<std::shared_ptr<Route>> routes;
  std::vector<std::vector<std::string>> names;
  for (const size_t m : first.members) {
    routes.push_back(plan.tunnels.at(m).route);
    names.push_back(plan.tunnels.at(m).names);
  }
  return engine::routedFront(std::move(routes), std::move(names));
}

void applyTunnels(Engine& engine, const config::Config& cfg, Plan& plan) {
  engine.reloader().remember(cfg);
  std::map<int, std::pair<config::Tunnel, TlsSwap>> entries;
  std::vector<ops::Metrics::Entry> series;
  std::set<std::string> served;
  // Set on every route before any is served: a routed endpoint serves its tunnels' together.
  for (Staged& st : plan.tunnels) {
    st.route->log = engine.log().isOpen() ? &engine.log() : nullptr;
  }
  for (Staged& st : plan.tunnels) {
    const config::Tunnel& t = *st.tunnel;
    series.push_back(ops::Metrics::Entry{st.route->metrics, st.index, t.Name()});
    st.route->metrics->setCrls(crlUpdates(t));
    showBackends(*st.route);
    if (st.routed && st.members.empty()) {
      // Served with its endpoint's first tunnel.
    } else if (st.kept) {
      st.kept->limit(t.Listen.MaxConnections);
      std::shared_ptr<Route> route = st.routed ? routedFront(plan, st) : std::move(st.route);
      shareAdmission(*route, st.kept->sharedAdmission());
      st.kept->routes().store(std::move(route));
      served.insert(st.key);
    } else {
      if (const auto& file = st.listener->unixSocket.file) {
        engine.addSocketFile(file);
      }
      std::shared_ptr<Route> route = st.routed ? routedFront(plan, st) : std::move(st.route);
      if (serveEndpoint(engine, st.key, std::move(*st.listener), t.Listen.Unix, std::move(route),
                        t.Listen.MaxConnections)) {
        served.insert(st.key);
      }
    }
    if (st.swap) {
      entries.insert_or_assign(st.index, std::make_pair(t, std::move(st.swap)));
    }
  }
  for (const std::string& key : engine.endpointKeys()) {
    if (served.count(key) == 0) {
      engine.removeEndpoint(key);
    }
  }
  engine.metrics().replace(std::move(series));
  engine.reloader().replace(entries);
  engine.allServed();
}

void reloadCertificates(Engine& engine) {
  if (engine.reloader().reload(engine.out())) {
    console::OutputError(engine.out(), false, 0, "Certificates reloaded.");
  }
}

}  // namespace

Reloader::Entry Reloader::entryOf(const config::Tunnel& tunnel, TlsSwap swap) {
  Entry e{tunnel, std::move(swap)};
  config::wipeSecrets(e.names);
  dropTexts(e.names.Listen.Certs, e.names.Listen.CADatas);
  dropTexts(e.names.Connect.Certs, e.names.Connect.CADatas);
  e.names.Listen.CRLDatas.reset();
  e.names.Connect.CRLDatas.reset();
  return e;
}

void Reloader::remember(const config::Config& cfg) {
  std::lock_guard lock(mu_);
  known_.remember(cfg);
}

void Reloader::add(int index, const config::Tunnel& tunnel, TlsSwap swap) {
  if (!swap) {
    return;
  }
  Entry e = entryOf(tunnel, std::move(swap));
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(index, std::move(e));
}

void Reloader::replace(std::map<int, std::pair<config::Tunnel, TlsSwap>>& tunnels) {
  std::map<int, Entry> next;
  for (auto& [index, t] : tunnels) {
    next.insert_or_assign(index, entryOf(t.first, std::move(t.second)));
    config::wipeSecrets(t.first);
  }
  std::lock_guard lock(mu_);
  entries_ = std::move(next);
}

bool Reloader::reload(console::Sink& out) {
  std::lock_guard lock(mu_);
  bool all = true;
  for (auto& [index, e] : entries_) {
    config::Tunnel fresh = e.names;
    givePassphrases(known_, fresh.Listen.Certs);
    givePassphrases(known_, fresh.Connect.Certs);
    Status err = config::reloadFiles(fresh);
    if (!err) {
      err = reloadTls(e.swap, fresh);
    }
    config::wipeSecrets(fresh);
    if (err) {
      all = false;
      out.warn("Failed to reload certificates of tunnel: %s.", {fresh.Name()}, std::move(err));
    } else {
      config::warnCrls(fresh, index, out);
    }
  }
  return all;
}

void Reloader::wipe() {
  std::lock_guard lock(mu_);
  known_.wipe();
}

void reloadConfiguration(Engine& engine) {
  using namespace std::chrono_literals;
  // A signal that comes while the tunnels still open their listeners waits for them.
  while (!engine.startSettled()) {
    std::this_thread::sleep_for(1ms);
  }
  console::Reporter& out = engine.out();
  const Options& opts = engine.opts();
  if (!opts.reread) {
    if (Status err = engine.log().reopen()) {
      out.warn("Failed to open connection log: %s.", {engine.settings().Log}, *err);
    }
    reloadCertificates(engine);
    return;
  }
  Reread read = opts.reread(out, engine.reloader().known());
  std::optional<console::StatusLine> failure = read.failure;
  if (read.config) {
    auto plan = stage(engine, *read.config);
    if (plan) {
      applySettings(engine, *read.config, *plan);
      applyTunnels(engine, *read.config, *plan);
    } else {
      failure = plan.error();
    }
    if (read.config->Tunnels) {
      for (config::Tunnel& t : *read.config->Tunnels) {
        config::wipeSecrets(t);
      }
    }
  } else if (!failure) {
    failure = console::StatusLine::warning("The configuration could not be read.");
  }
  engine.metrics().reloaded(!failure);
  if (failure) {
    out.warn("Failed to reload configuration file: %s.", {opts.configPath}, causeOf(*failure));
    if (read.unreadable) {
      if (Status err = engine.log().reopen()) {
        out.warn("Failed to open connection log: %s.", {engine.settings().Log}, *err);
      }
      reloadCertificates(engine);
    }
    return;
  }
  console::OutputError(out, false, 0, "Configuration reloaded.");
}

HangUpCheck::HangUpCheck() : terminal_(openTerminal()) {}

bool HangUpCheck::hungUp() const {
  if (!terminal_) {
    return false;
  }
  if (util::UniqueFd now(openTerminal()); !now) {
    return true;
  }
  // With no events requested, poll still reports POLLHUP and POLLNVAL; the zero timeout keeps it
  // from waiting.
  pollfd p{terminal_.get(), 0, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLNVAL)) != 0;
}

}  // namespace kavrik::engine

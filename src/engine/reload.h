// Reload on SIGHUP: the configuration file read again by the start's own steps and applied
// all at once, or not at all (reloadConfiguration); and the fallback that reloads only the
// running tunnels' certificate, key and CA files, swapping their profiles (engine/sides.h,
// TlsSwap). Connections under way keep the routes and profiles they started with.
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "config/credentials.h"
#include "config/records.h"
#include "console/status.h"
#include "engine/sides.h"
#include "util/unique_fd.h"

namespace kavrik::engine {

class Engine;

// The running tunnels' credential file names and TLS swap points, and the pass phrases known
// for their keys.
class Reloader {
 public:
  // Keeps the pass phrases of cfg's entries, which opened their keys, by key file (in
  // wiped-on-drop memory): a reload opens an entry's key with its own pass phrase or with the
  // one known for its file, never with a prompt.
  void remember(const config::Config& cfg);
  const config::KnownPassphrases& known() const { return known_; }

  // Called by a tunnel's task once its listener is open, from any thread. Keeps the file
  // names of tunnel, not its loaded texts nor its pass phrases.
  void add(int index, const config::Tunnel& tunnel, TlsSwap swap);
  // A reload's tunnels in place of every one added before; their secrets are wiped.
  void replace(std::map<int, std::pair<config::Tunnel, TlsSwap>>& tunnels);

  // Reloads every tunnel added, in their order; a tunnel whose files cannot be read or do not
  // pair keeps its profiles, with a warning to out. Never prompts. True when every tunnel's
  // files loaded.
  bool reload(console::Sink& out);

  // Overwrites the pass phrases held, before the process ends.
  void wipe();

 private:
  struct Entry {
    config::Tunnel names;  // no pass phrase, no loaded text
    TlsSwap swap;
  };
  static Entry entryOf(const config::Tunnel& tunnel, TlsSwap swap);

  std::mutex mu_;
  std::map<int, Entry> entries_;
  config::KnownPassphrases known_;
};

// What SIGHUP does. With a configuration file to read (Options::reread), it is read and
// applied whole: tunnels are matched with the running ones by endpointOf (engine/tunnel.h);
// a kept endpoint's listening socket stays open and its new route serves the connections
// accepted from then on; a dropped one closes, its relays going on; a new one is bound before
// anything changes. Any failure changes nothing and is reported as "Failed to reload
// configuration file"; when the file cannot be opened at all the certificates are reloaded
// after that warning. Without a file, the certificates alone.
void reloadConfiguration(Engine& engine);

// Tells a SIGHUP that comes from a terminal hang-up from one sent to reload: true when the
// process had a controlling terminal when it was made and has lost it since (the kernel takes
// it from every process of the session at a hang-up), or the terminal reports a hang-up.
class HangUpCheck {
 public:
  HangUpCheck();
  bool hungUp() const;

 private:
  util::UniqueFd terminal_;  // the controlling terminal as it was; none in the daemon
};

}  // namespace kavrik::engine

// Reload on SIGHUP: every TLS tunnel's certificate, key and CA files are read again and its
// profiles swapped (engine/sides.h, TlsSwap); connections under way keep the profiles they
// started with.
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "config/records.h"
#include "console/status.h"
#include "engine/sides.h"
#include "util/secret.h"
#include "util/unique_fd.h"

namespace kavrik::engine {

class Reloader {
 public:
  // Called by a tunnel's task once its listener is open, from any thread. Keeps the file
  // names and the pass phrases of tunnel (in wiped-on-drop memory), not its loaded texts.
  void add(int index, const config::Tunnel& tunnel, TlsSwap swap);

  // Reloads every tunnel added, in their order; a tunnel whose files cannot be read or do not
  // pair keeps its profiles, with a warning to out. Never prompts.
  void reload(console::Sink& out);

  // Overwrites the pass phrases held, before the process ends.
  void wipe();

 private:
  struct Entry {
    config::Tunnel names;  // no pass phrase, no loaded text
    std::vector<util::Secret> listenPass;
    std::vector<util::Secret> connectPass;
    TlsSwap swap;
  };

  std::mutex mu_;
  std::map<int, Entry> entries_;
};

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

// The credential files a configuration names: loading them at start-up, with the pass-phrase
// prompts; reloading them for a running daemon; wiping the secrets once they are handed on.
// The log, PID file and socket names are made absolute here too, and the policy values normalised.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/records.h"
#include "console/status.h"
#include "util/secret.h"

namespace kavrik::config {

// Makes the connection log, PID file and UNIX socket names absolute, trimmed and taken relative to
// the configuration's directory, since the daemon may run elsewhere ("-", standard error, stays as
// it is). loadFiles calls it first.
void resolveFileNames(Config& cfg, const std::string& configPath);

// The pass phrases that opened key files, by the key file's absolute path, in wiped memory:
// what a reload opens a key with when its entry has no pass phrase of its own that does.
class KnownPassphrases {
 public:
  // Keeps the pass phrase of every entry of cfg that has one (the one that opened its key,
  // once loaded); a later one for the same file wins.
  void remember(const Config& cfg);
  void remember(const Tunnel& t);
  // The one known for the key file path (made absolute), or null.
  const util::Secret* find(const std::string& keyPath) const;
  void wipe() { known_.clear(); }

 private:
  std::map<std::string, util::Secret> known_;
};

// Resolves, reads and checks every credential file of cfg, prompting for pass phrases when
// needed, and writes the resolved names and loaded texts back into cfg. Each problem is a
// warning to out, in the order met, between the prompts; the first tunnel with one ends the run.
// With known, nothing is prompted for: a key that its entry's pass phrase does not open is
// tried with the one known for its file, and fails without.
console::Fatal loadFiles(Config& cfg, const std::string& configPath, console::Sink& out,
                         const KnownPassphrases* known = nullptr);

// Reads again every certificate, key, CA, CRL and ticket-key file that t, loaded before, names
// (its names are resolved already) and checks that each certificate pairs with its key under the
// pass phrase at hand; never prompts. On the first failure, returned with its cause, t is left
// partly refilled.
Status reloadFiles(Tunnel& t);

// The files reloadFiles reads for t, in its order: each entry's certificate and key, then the
// CA files, then the CRL files, of the listen side and its ticket-key file, then of the connect
// side when it speaks TLS.
std::vector<std::string> reloadedFiles(const Tunnel& t);

// The warnings about the CRLs t holds (tunnel index), loaded or reloaded just now: each CRL past
// its next update, each CRL whose issuer is none of the side's CA certificates, each CA
// certificate that no CRL covers (every certificate it issued is refused then).
void warnCrls(const Tunnel& t, int index, console::Sink& out);

// Overwrites the pass phrases and private key texts of t's entries, both sides, and the text of
// its ticket-key file, and empties them.
void wipeSecrets(Tunnel& t);

// A policy value (client-auth, client-verify, server-verify) as loading stores it: without
// white space at its ends, in lower case.
std::string normalisePolicy(std::string_view value);

}  // namespace kavrik::config

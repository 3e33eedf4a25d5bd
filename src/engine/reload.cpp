#include "engine/reload.h"

#include <fcntl.h>
#include <poll.h>

#include "config/credentials.h"

namespace kavrik::engine {
namespace {

std::vector<util::Secret> takePassphrases(config::List<config::CertKeyPair>& certs) {
  std::vector<util::Secret> held;
  if (certs) {
    for (config::CertKeyPair& e : *certs) {
      held.emplace_back(e.Passphrase);
    }
  }
  return held;
}

void givePassphrases(const std::vector<util::Secret>& held,
                     config::List<config::CertKeyPair>& certs) {
  if (!certs) {
    return;
  }
  for (size_t i = 0; i < certs->size() && i < held.size(); ++i) {
    (*certs)[i].Passphrase.assign(held[i].view());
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

}  // namespace

void Reloader::add(int index, const config::Tunnel& tunnel, TlsSwap swap) {
  if (!swap) {
    return;
  }
  Entry e{tunnel, {}, {}, std::move(swap)};
  e.listenPass = takePassphrases(e.names.Listen.Certs);
  e.connectPass = takePassphrases(e.names.Connect.Certs);
  config::wipeSecrets(e.names);
  dropTexts(e.names.Listen.Certs, e.names.Listen.CADatas);
  dropTexts(e.names.Connect.Certs, e.names.Connect.CADatas);
  e.names.Listen.CRLDatas.reset();
  e.names.Connect.CRLDatas.reset();
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(index, std::move(e));
}

void Reloader::reload(console::Sink& out) {
  std::lock_guard lock(mu_);
  for (auto& [index, e] : entries_) {
    config::Tunnel fresh = e.names;
    givePassphrases(e.listenPass, fresh.Listen.Certs);
    givePassphrases(e.connectPass, fresh.Connect.Certs);
    Status err = config::reloadFiles(fresh);
    if (!err) {
      err = reloadTls(e.swap, fresh);
    }
    config::wipeSecrets(fresh);
    if (err) {
      out.warn("Failed to reload certificates of tunnel: %s.", {fresh.Name()}, std::move(err));
    } else {
      config::warnCrls(fresh, index, out);
    }
  }
}

void Reloader::wipe() {
  std::lock_guard lock(mu_);
  for (auto& [index, e] : entries_) {
    e.listenPass.clear();
    e.connectPass.clear();
  }
}

HangUpCheck::HangUpCheck() : terminal_(openTerminal()) {}

bool HangUpCheck::hungUp() const {
  if (!terminal_) {
    return false;
  }
  if (util::UniqueFd now(openTerminal()); !now) {
    return true;
  }
  pollfd p{terminal_.get(), 0, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLNVAL)) != 0;
}

}  // namespace kavrik::engine

#include "display/show_config.h"

#include <unistd.h>

#include "config/json_codec.h"
#include "config/preprocess.h"
#include "config/read_config.h"
#include "console/sgr.h"
#include "display/display.h"
#include "display/render.h"

namespace kavrik::display {
namespace {

constexpr int kScreenWidth = 120;

bool blank(const std::string& s) { return s.find_first_not_of(" \t\n\v\f\r") == std::string::npos; }

// Every certificate entry, tunnel by tunnel, listen side first.
template <class Cfg, class Fn>
void eachCert(Cfg& cfg, Fn fn) {
  // Cfg is deduced with or without const, so one walk serves both hasPassphrase, which only reads,
  // and maskPassphrases, which changes the entries in place.
  if (!cfg.Tunnels) {
    return;
  }
  for (auto& t : *cfg.Tunnels) {
    for (auto* certs : {&t.Listen.Certs, &t.Connect.Certs}) {
      if (*certs) {
        for (auto& c : **certs) {
          fn(c);
        }
      }
    }
  }
}

}  // namespace

// Only absent lists are filled; lists already present keep their entries, and an absent tunnel
// list stays absent.
void fillAbsentLists(config::Config& cfg) {
  if (!cfg.Tunnels) {
    return;
  }
  for (config::Tunnel& t : *cfg.Tunnels) {
    for (auto* certs : {&t.Listen.Certs, &t.Connect.Certs}) {
      if (!*certs) {
        certs->emplace();
      }
    }
    for (auto* ca : {&t.Listen.CACerts, &t.Connect.CACerts}) {
      if (!*ca) {
        ca->emplace();
      }
    }
  }
}

bool hasPassphrase(const config::Config& cfg) {
  bool found = false;
  eachCert(cfg, [&](const config::CertKeyPair& c) { found = found || !blank(c.Passphrase); });
  return found;
}

// Uses the same blank test as hasPassphrase, so what is starred here is just what needs root to be
// shown. The length stays visible: "abc" becomes "***".
void maskPassphrases(config::Config& cfg) {
  eachCert(cfg, [](config::CertKeyPair& c) {
    if (!blank(c.Passphrase)) {
      c.Passphrase.assign(c.Passphrase.size(), '*');
    }
  });
}

std::string configHeader(const std::string& path, console::Colour colour) {
  if (colour == console::Colour::Off) {
    return "Configuration file: " + path + "\n";
  }
  return console::sgr::paint(console::sgr::kHeaderLabel, "Configuration file: ") +
         console::sgr::paint(console::sgr::kHeaderPath, path) + "\n";
}

std::string renderConfig(const config::Config& cfg, console::Colour colour) {
  // The encoder walks the records themselves and cannot fail: a text that is not UTF-8
  // comes out with replacement characters.
  const std::string json = config::encodeJson(cfg, "", "    ", config::View::Display);
  return colour == console::Colour::Off ? PlainJSON(json, kScreenWidth)
                                        : ColorJSON(json, "", kScreenWidth);
}

console::Fatal showConfig(const std::string& configPath, console::Colour colour, bool passphrase) {
  using console::StatusLine;
  Result<std::string> text = config::readIncludeFile(configPath);
  if (!text) {
    return StatusLine::fatal(3, "Failed to read configuration file: %s.", {configPath},
                             text.error());
  }
  Result<std::string> plain = config::PreprocessJson(*text, configPath);
  if (!plain) {
    return StatusLine::fatal(3, "Failed to preprocess configuration file: %s.", {configPath},
                             plain.error());
  }
  config::Config cfg;
  if (Status err = config::decodeJson(*plain, cfg, config::View::Display, nullptr,
                                      config::sourcePlaces(*text, configPath))) {
    return StatusLine::fatal(3, "Failed to parse configuration file: %s.", {configPath}, err);
  }
  fillAbsentLists(cfg);
  if (passphrase) {
    if (hasPassphrase(cfg) && ::getuid() != 0) {
      return StatusLine::fatal(3, "Displaying pass phrases requires running as root.");
    }
  } else {
    maskPassphrases(cfg);
  }
  console::writeStdout(configHeader(configPath, colour));
  console::writeStdout(renderConfig(cfg, colour));
  return std::nullopt;
}

}  // namespace kavrik::display

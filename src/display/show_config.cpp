#include "display/show_config.h"

#include <unistd.h>

#include <exception>

#include "config/preprocess.h"
#include "console/status.h"
#include "display/display.h"
#include "display/render.h"

namespace kavrik::display {
namespace {

constexpr int kScreenWidth = 120;

bool blank(const std::string& s) { return s.find_first_not_of(" \t\n\v\f\r") == std::string::npos; }

// Every certificate entry, tunnel by tunnel, listen side first.
template <class Cfg, class Fn>
void eachCert(Cfg& cfg, Fn fn) {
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

std::string listV(const config::List<std::string>& l) {
  std::string out = "[";
  if (l) {
    for (size_t i = 0; i < l->size(); ++i) {
      out += i > 0 ? " " : "";
      out += (*l)[i];
    }
  }
  return out + "]";
}

std::string certsV(const config::List<config::CertKeyPair>& l) {
  std::string out = "[";
  if (l) {
    for (size_t i = 0; i < l->size(); ++i) {
      const config::CertKeyPair& c = (*l)[i];
      out += i > 0 ? " " : "";
      out +=
          "{CertFile:" + c.CertFile + " KeyFile:" + c.KeyFile + " Passphrase:" + c.Passphrase + "}";
    }
  }
  return out + "]";
}

std::string num(int32_t v) { return std::to_string(v); }

}  // namespace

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

void maskPassphrases(config::Config& cfg) {
  eachCert(cfg, [](config::CertKeyPair& c) {
    if (!blank(c.Passphrase)) {
      c.Passphrase.assign(c.Passphrase.size(), '*');
    }
  });
}

std::string configHeader(const std::string& path, bool mono) {
  if (mono) {
    return "Configuration file: " + path + "\n";
  }
  return "\x1b[1;1mConfiguration file: \x1b[0m\x1b[38;5;19m" + path + "\x1b[0m\n";
}

std::string plusV(const config::Config& cfg) {
  std::string out = "{User:" + cfg.User + " Group:" + cfg.Group + " Tunnels:[";
  if (cfg.Tunnels) {
    for (size_t i = 0; i < cfg.Tunnels->size(); ++i) {
      const config::TCPListen& l = (*cfg.Tunnels)[i].Listen;
      const config::TCPConnect& c = (*cfg.Tunnels)[i].Connect;
      out += i > 0 ? " " : "";
      out += "{Listen:{Addr:" + l.Addr + " Port:" + num(l.Port) + " Certs:" + certsV(l.Certs) +
             " ClientAuth:" + l.ClientAuth + " ClientVerify:" + l.ClientVerify +
             " CACerts:" + listV(l.CACerts) + " Custom:" + l.Custom + "}";
      out += " Connect:{Addr:" + c.Addr + " Port:" + num(c.Port) + " Timeout:" + num(c.Timeout) +
             " ConnectTLS:" + (c.ConnectTLS ? "true" : "false") + " ServerName:" + c.ServerName +
             " Certs:" + certsV(c.Certs) + " ServerVerify:" + c.ServerVerify +
             " CACerts:" + listV(c.CACerts) + " Custom:" + c.Custom + "}}";
    }
  }
  return out + "]}";
}

std::string renderConfig(const config::Config& cfg, bool mono) {
  std::string json;
  try {
    json = config::EncodeJson(cfg, "", "    ", config::View::Display);
  } catch (const std::exception&) {
    json.clear();
  }
  // The encoder yields nothing when it cannot encode the record.
  if (json.empty()) {
    json = plusV(cfg);
  }
  return mono ? PlainJSON(json, kScreenWidth) : ColorJSON(json, "", kScreenWidth);
}

void showConfig(const std::string& configPath, bool mono, bool passphrase) {
  Result<std::string> text = config::readIncludeFile(configPath);
  console::CheckError(text.status(), true, 3, mono, "Failed to read configuration file: %s.",
                      {configPath});
  Result<std::string> plain = config::PreprocessJson(*text, configPath);
  console::CheckError(plain.status(), true, 3, mono, "Failed to preprocess configuration file: %s.",
                      {configPath});
  config::Config cfg;
  console::CheckError(config::DecodeJson(*plain, cfg, config::View::Display), true, 3, mono,
                      "Failed to parse configuration file: %s.", {configPath});
  fillAbsentLists(cfg);
  if (passphrase) {
    if (hasPassphrase(cfg) && ::getuid() != 0) {
      console::OutputError(true, 3, mono, "Displaying pass phrases requires running as root.");
    }
  } else {
    maskPassphrases(cfg);
  }
  console::Out(configHeader(configPath, mono));
  console::Out(renderConfig(cfg, mono));
}

}  // namespace kavrik::display

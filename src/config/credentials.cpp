/*
 * Fills the configuration records with the texts of the certificates, keys, CA lists, ticket keys
 * and CRLs they name, and wipes the secret ones again. loadFiles settles the file names, then runs
 * a Loader over the tunnels, which warns through the sink as it goes. reloadFiles reads one
 * tunnel's files again without warnings or prompts, stops at the first error and relies on the
 * names loadFiles has resolved. On both paths the CA certificates come before the CRLs, which are
 * checked against them.
 */
#include "config/credentials.h"

#include <openssl/err.h>

#include <array>
#include <ctime>
#include <vector>

#include "config/password.h"
#include "pki/certificates.h"
#include "pki/crl.h"
#include "pki/ticket_keys.h"
#include "pki/x509_keypair.h"
#include "util/file.h"
#include "util/paths.h"
#include "util/unicode.h"

namespace kavrik::config {
namespace {

// Far above any real certificate bundle; keeps a wrongly named file from filling memory.
constexpr size_t kMaxCredentialFile = size_t{16} << 20;

// The credential reads of loading and reloading both go through here, so the same file rule and
// the same limit of 16 MiB (16 << 20 = 16777216 bytes) hold for them.
Result<std::string> readCredentialFile(const std::string& path) {
  return util::readWholeFile(path, util::FileRule::RegularOnly, kMaxCredentialFile);
}

// Writes a new pass phrase over the old one, leaving no copy of the old one behind.
void replacePassphrase(std::string& dst, std::string_view src) {
  // Growing to the capacity brings bytes left by an earlier, longer value within reach of the
  // wipe, and does not reallocate. src must not point into dst, whose bytes are gone before assign
  // reads them.
  dst.resize(dst.capacity());
  OPENSSL_cleanse(dst.data(), dst.size());
  dst.clear();
  dst.assign(src);
}

// Key texts are wiped as well as pass phrases; certificate texts are public and stay.
void wipeEntries(List<CertKeyPair>& certs) {
  if (!certs) {
    return;
  }
  for (CertKeyPair& e : *certs) {
    replacePassphrase(e.Passphrase, "");
    replacePassphrase(e.KeyPem, "");
  }
}

// Both files of an entry are read before either field changes, so an unreadable key leaves that
// entry's old pair whole. Entries before a failing one keep their new texts.
Status reloadEntries(List<CertKeyPair>& certs) {
  if (!certs) {
    return std::nullopt;
  }
  for (CertKeyPair& e : *certs) {
    auto cert = readCredentialFile(e.CertFile);
    if (!cert) {
      return cert.error();
    }
    auto key = readCredentialFile(e.KeyFile);
    if (!key) {
      return key.error();
    }
    e.CertPem = std::move(*cert);
    replacePassphrase(e.KeyPem, *key);
    // Freeing the string would leave the key's text in memory, so the local copy is wiped once the
    // record has its own.
    replacePassphrase(*key, "");
    // The pass phrase already in the entry is used and nobody is asked: a key file now encrypted
    // with another one fails here.
    if (auto pair = pki::X509KeyPair(e.CertPem, e.KeyPem, e.Passphrase); !pair) {
      return Error(e.CertFile + ": " + pair.error().text);
    }
  }
  return std::nullopt;
}

// Works on a separate list, so an error on any file leaves datas as it was. An absent and an empty
// list of names both end with datas absent.
Status reloadCas(const List<std::string>& names, List<CertItem>& datas) {
  std::vector<CertItem> loaded;
  if (names) {
    for (const std::string& name : *names) {
      auto content = readCredentialFile(name);
      if (!content) {
        return content.error();
      }
      if (pki::parseCertificates(*content).empty()) {
        return Error("no CA certificate found in " + name);
      }
      loaded.push_back(CertItem{name, std::move(*content)});
    }
  }
  if (loaded.empty()) {
    datas.reset();
  } else {
    datas = std::move(loaded);
  }
  return std::nullopt;
}

// Reads the ticket-key file of a listener again; a file that holds no valid key list fails.
Status reloadTicketKeys(TCPListen& listen) {
  if (listen.TicketKeys.empty()) {
    return std::nullopt;
  }
  auto content = readCredentialFile(listen.TicketKeys);
  if (!content) {
    return content.error();
  }
  // The parse only validates; what the record keeps is the file's text. The local copy is wiped on
  // both ways out.
  if (auto keys = pki::parseTicketKeys(*content); !keys) {
    replacePassphrase(*content, "");
    return Error(listen.TicketKeys + ": " + keys.error().text);
  }
  replacePassphrase(listen.TicketKeysData, *content);
  replacePassphrase(*content, "");
  return std::nullopt;
}

// Why one CRL file cannot be used, with the side's CA certificates at hand: it does not parse,
// or a CRL in it names one of them as its issuer yet no such certificate's key signed it.
Status checkCrls(std::string_view content, const std::vector<pki::X509Ptr>& cas, std::string* pem) {
  auto crls = pki::parseCrlFile(content);
  if (!crls) {
    return crls.error();
  }
  // A CRL whose issuer is none of the CA certificates passes here; warnSide reports it later.
  for (const auto& crl : *crls) {
    bool named = false;
    bool signedByCa = false;
    for (const auto& ca : cas) {
      // Several CA certificates can share a name, for example after a change of key, so a
      // signature that does not verify lets the search go on to the next one.
      if (X509_NAME_cmp(X509_CRL_get_issuer(crl.get()), X509_get_subject_name(ca.get())) != 0) {
        continue;
      }
      named = true;
      EVP_PKEY* key = X509_get0_pubkey(ca.get());
      if (key != nullptr && X509_CRL_verify(crl.get(), key) == 1) {
        signedByCa = true;
        break;
      }
    }
    // Failed signature checks leave entries in OpenSSL's error queue, where a later, unrelated
    // call could take them for its own.
    ERR_clear_error();
    if (named && !signedByCa) {
      return Error("the signature of the CRL of " + pki::nameText(X509_CRL_get_issuer(crl.get())) +
                   " does not verify against its CA certificate");
    }
  }
  // The parsed CRLs are encoded again as PEM, and that text is kept rather than the file's bytes.
  // *pem is written on success only.
  auto text = pki::crlsToPem(*crls);
  if (!text) {
    return text.error();
  }
  *pem = std::move(*text);
  return std::nullopt;
}

// Parses the stored texts anew on each call, so callers fetch the list once per side, outside
// their loops.
std::vector<pki::X509Ptr> caCertificates(const List<CertItem>& datas) {
  std::vector<pki::X509Ptr> cas;
  if (datas) {
    for (const CertItem& item : *datas) {
      for (auto& c : pki::poolCertificates(item.CertPem)) {
        cas.push_back(std::move(c));
      }
    }
  }
  return cas;
}

// One CRL file, checked against the CA certificates of its side: read and used, or the
// read error (readFailed set), or why it cannot be used.
Result<CertItem> loadCrlFile(const std::string& name, const std::vector<pki::X509Ptr>& cas,
                             bool* readFailed) {
  // *readFailed is set but not cleared here, so the caller passes it in as false.
  auto content = readCredentialFile(name);
  if (!content) {
    *readFailed = true;
    return content.error();
  }
  std::string pem;
  if (Status err = checkCrls(*content, cas, &pem)) {
    return *err;
  }
  return CertItem{name, std::move(pem)};
}

// Reloads the CRL files names (resolved already) of a side: datas is replaced only when every
// one of them loaded; the first failure is returned with the file's name.
Status reloadCrls(const List<std::string>& names, const List<CertItem>& cas,
                  List<CertItem>& datas) {
  std::vector<CertItem> loaded;
  if (names) {
    const std::vector<pki::X509Ptr> pool = caCertificates(cas);
    for (const std::string& name : *names) {
      bool readFailed = false;
      auto item = loadCrlFile(name, pool, &readFailed);
      if (!item) {
        return readFailed ? item.error() : Error(name + ": " + item.error().text);
      }
      loaded.push_back(std::move(*item));
    }
  }
  // A side without CRLs must end as absent, not as an empty list: warnSide takes a present list to
  // mean that CRLs are in use and would warn about every CA certificate.
  if (loaded.empty()) {
    datas.reset();
  } else {
    datas = std::move(loaded);
  }
  return std::nullopt;
}

// 0 gives "1970-01-01 00:00:00 UTC", 23 characters, well within the buffer. If the text did not
// fit, strftime would return 0 and the result would be empty.
std::string utcText(int64_t t) {
  const auto when = static_cast<time_t>(t);
  std::tm tm{};
  gmtime_r(&when, &tm);
  std::array<char, 32> buf{};
  const size_t n = std::strftime(buf.data(), buf.size(), "%Y-%m-%d %H:%M:%S UTC", &tm);
  return {buf.data(), n};
}

// Makes two passes: over the CRLs for expiry and an unknown issuer, then over the CA certificates
// for one that no CRL covers. These are warnings; nothing fails because of them.
void warnSide(const List<CertItem>& crlDatas, const List<CertItem>& caDatas, int index,
              console::Sink& out, int64_t now) {
  if (!crlDatas) {
    return;
  }
  const std::vector<pki::X509Ptr> cas = caCertificates(caDatas);
  std::vector<pki::X509CrlPtr> crls;
  for (const CertItem& item : *crlDatas) {
    auto found = pki::crlsOf(item.CertPem);
    if (!found) {
      continue;
    }
    for (auto& crl : *found) {
      const X509_NAME* issuer = X509_CRL_get_issuer(crl.get());
      // A CRL without a next update gets no expiry warning; one whose next update is this very
      // second counts as expired.
      if (auto next = pki::nextUpdateOf(crl.get()); next && *next <= now) {
        out.warn("CRL %s of tunnel %d expired on %s.", {item.CertFile, index, utcText(*next)});
      }
      bool known = false;
      for (const auto& ca : cas) {
        known = known || X509_NAME_cmp(issuer, X509_get_subject_name(ca.get())) == 0;
      }
      if (!known) {
        out.warn("CRL %s of tunnel %d is issued by %q, which is none of its CA certificates.",
                 {item.CertFile, index, pki::nameText(issuer)});
      }
      // Expired CRLs are kept too, so the second pass warns of a CA with no CRL at all, not of one
      // whose CRL is out of date.
      crls.push_back(std::move(crl));
    }
  }
  for (const auto& ca : cas) {
    bool covered = false;
    for (const auto& crl : crls) {
      covered = covered ||
                X509_NAME_cmp(X509_CRL_get_issuer(crl.get()), X509_get_subject_name(ca.get())) == 0;
    }
    if (!covered) {
      out.warn("No CRL for CA %q in tunnel %d: its certificates will be refused.",
               {pki::nameText(X509_get_subject_name(ca.get())), index});
    }
  }
}

// A file name of the configuration, trimmed and taken relative to the configuration's
// directory unless it begins with "/".
std::string resolveFile(const std::string& dir, std::string_view name) {
  const std::string_view t = util::trimUnicodeSpace(name);
  // A blank name must stay empty: joined with dir it would look like a real path, and the checks
  // for a missing name would not see it.
  if (t.empty()) {
    return "";
  }
  if (t.front() == '/') {
    return std::string(t);
  }
  return util::joinPath(dir, t);
}

// Serves all tunnels of one load. A step that fails warns, sets failed_ and lets the next one run,
// so a single start shows as many of a tunnel's problems as possible. failed_, index_ and name_
// belong to the tunnel at hand and are set anew by tunnel(). The sink and the known pass phrases
// are borrowed and must outlive the object; known_ being null is what permits prompts.
class Loader {
 public:
  Loader(const std::string& configPath, console::Sink& out, const KnownPassphrases* known)
      : dir_(util::dirName(configPath)), out_(out), known_(known) {}

  // Runs every step of one tunnel; true when none of them failed.
  bool tunnel(Tunnel& t, int index) {
    failed_ = false;
    index_ = index;
    name_ = t.Name();

    // The normal form is stored back, so " Required " becomes "required" before the comparisons
    // below and for later readers.
    t.Listen.ClientAuth = normalisePolicy(t.Listen.ClientAuth);
    const std::string& auth = t.Listen.ClientAuth;
    if (t.Listen.Certs && !t.Listen.Certs->empty() &&
        (!t.Listen.CACerts || t.Listen.CACerts->empty()) &&
        (auth == "any" || auth == "optional" || auth == "required")) {
      out_.warn("The CA certificate is required to validate client certificates: %d:%s.",
                {index_, name_});
      failed_ = true;
    }
    t.Listen.ClientVerify = normalisePolicy(t.Listen.ClientVerify);
    t.Connect.ServerVerify = normalisePolicy(t.Connect.ServerVerify);

    entries(t.Listen.Certs, kServer);
    cas(t.Listen.CACerts, t.Listen.CADatas);
    ticketKeys(t.Listen);
    crls(t.Listen.CRLFiles, t.Listen.CADatas, t.Listen.CRLDatas);
    // Without TLS the connect side's files are neither resolved nor read; reloadFiles and
    // reloadedFiles skip them by the same test.
    if (t.Connect.ConnectTLS) {
      entries(t.Connect.Certs, kClient);
      cas(t.Connect.CACerts, t.Connect.CADatas);
      crls(t.Connect.CRLFiles, t.Connect.CADatas, t.Connect.CRLDatas);
    }
    // After a failure the CA or CRL lists may be incomplete, and the warnings would then be about
    // gaps that the failure itself made.
    if (!failed_) {
      warnCrls(t, index_, out_);
    }
    return !failed_;
  }

 private:
  // The message formats of one side. The "required" ones take the tunnel's index, its name and the
  // entry's index, the others a file name. The initialisers below are positional, so the order of
  // the fields matters.
  struct Texts {
    const char* certRequired;
    const char* certRead;
    const char* keyRequired;
    const char* keyRead;
    const char* load;
  };
  static constexpr Texts kServer = {
      "The server certificate file is required: %d:%s - %d.",
      "Failed to read server certificate file: %s.",
      "The server private file is required: %d:%s - %d.",
      "Failed to read server private key file: %s.",
      "Failed to load server certificate: %s.",
  };
  static constexpr Texts kClient = {
      "The client certificate file is required: %d:%s - %d.",
      "Failed to read client certificate file: %s.",
      "The client private file is required: %d:%s - %d.",
      "Failed to read client private key file: %s.",
      "Failed to load client certificate: %s.",
  };

  std::string resolve(std::string_view name) const { return resolveFile(dir_, name); }

  // Resolves and reads one certificate or key file of an entry into its name and text fields.
  void file(std::string& name, std::string& pem, int entry, const char* required,
            const char* readFailed) {
    const std::string path = resolve(name);
    if (path.empty()) {
      out_.warn(required, {index_, name_, entry});
      failed_ = true;
      return;
    }
    auto content = readCredentialFile(path);
    if (!content) {
      out_.warn(readFailed, {path}, content.error());
      failed_ = true;
    }
    name = path;
    // After a failed read the text is emptied, so the pair check cannot work with something the
    // field held before.
    pem = content ? std::move(*content) : std::string();
  }

  void entries(List<CertKeyPair>& certs, const Texts& texts) {
    if (!certs) {
      return;
    }
    for (size_t j = 0; j < certs->size(); ++j) {
      CertKeyPair& e = (*certs)[j];
      // file() overwrites the names with resolved paths. The copies let the prompt and the load
      // warning show the name as it was configured.
      const std::string certName = e.CertFile;
      const std::string keyName = e.KeyFile;
      const int entry = static_cast<int>(j);
      file(e.CertFile, e.CertPem, entry, texts.certRequired, texts.certRead);
      file(e.KeyFile, e.KeyPem, entry, texts.keyRequired, texts.keyRead);
      if (Status err = keyPairCheck(e, keyName)) {
        out_.warn(texts.load, {certName}, err);
        failed_ = true;
      }
    }
  }

  // Pairs the entry's certificate and key, asking for the pass phrase when the one at hand
  // does not open the key: three attempts, so two prompts, each answer tried once. When no
  // prompt could have been answered (standard input not a terminal, at its end), that is said
  // before the failure, which would otherwise blame a wrong pass phrase.
  Status keyPairCheck(CertKeyPair& e, const std::string& keyName) {
    constexpr int kAttempts = 3;
    bool unanswerable = true;  // every prompt so far met an input that had nothing left
    for (int attempt = 1;; ++attempt) {
      auto pair = pki::X509KeyPair(e.CertPem, e.KeyPem, e.Passphrase);
      if (pair) {
        return std::nullopt;
      }
      // A different pass phrase cannot mend any other error, so it ends the attempts at once.
      if (pair.error().text != pki::kWrongPassphrase) {
        return pair.error();
      }
      if (known_ != nullptr) {
        // With known pass phrases nobody is asked. The entry's own pass phrase is tried first,
        // then the remembered one; a second mismatch finds held null and returns, which ends the
        // loop. The lookup uses the resolved path in e.KeyFile, not keyName.
        const util::Secret* held = attempt == 1 ? known_->find(e.KeyFile) : nullptr;
        if (held == nullptr) {
          return pair.error();
        }
        replacePassphrase(e.Passphrase, held->view());
        continue;
      }
      if (attempt == kAttempts) {
        if (unanswerable) {
          out_.warn("No pass phrase could be read for %s: standard input is not a terminal.",
                    {keyName});
        }
        return pair.error();
      }
      auto typed = GetPassword(console::formatText("Enter %s pass phrase: ", {keyName}));
      // One prompt that could have been answered clears this for good, and a wrong pass phrase is
      // then the likelier cause.
      unanswerable = unanswerable && typed.noAnswerPossible;
      // A prompt that failed leaves the old pass phrase in place but still uses up an attempt.
      if (!typed.err) {
        replacePassphrase(e.Passphrase, typed.text.view());
      }
    }
  }

  // The names are replaced by their resolved paths in the record itself, because reloadCas later
  // opens them as they stand. A bad file is skipped and the rest are still tried.
  void cas(List<std::string>& names, List<CertItem>& datas) {
    std::vector<CertItem> loaded;
    if (names) {
      for (std::string& name : *names) {
        name = resolve(name);
        auto content = readCredentialFile(name);
        if (!content) {
          out_.warn("Failed to read CA certificate file: %s.", {name}, content.error());
          failed_ = true;
          continue;
        }
        if (pki::parseCertificates(*content).empty()) {
          out_.warn("Falied to load CA certificate file: %s.", {name});
          failed_ = true;
          continue;
        }
        loaded.push_back(CertItem{name, std::move(*content)});
      }
    }
    if (loaded.empty()) {
      datas.reset();
    } else {
      datas = std::move(loaded);
    }
  }

  void ticketKeys(TCPListen& listen) {
    listen.TicketKeys = resolve(listen.TicketKeys);
    if (listen.TicketKeys.empty()) {
      return;
    }
    auto content = readCredentialFile(listen.TicketKeys);
    if (!content) {
      out_.warn("Failed to read ticket key file: %s.", {listen.TicketKeys}, content.error());
      failed_ = true;
      return;
    }
    if (auto keys = pki::parseTicketKeys(*content); !keys) {
      out_.warn("Failed to load ticket key file: %s.", {listen.TicketKeys}, keys.error());
      failed_ = true;
    }
    // The text goes into the record even after a parse error, where wipeSecrets can reach it;
    // failed_ already keeps the tunnel from being used.
    replacePassphrase(listen.TicketKeysData, *content);
    replacePassphrase(*content, "");
  }

  void crls(List<std::string>& names, const List<CertItem>& cas, List<CertItem>& datas) {
    std::vector<CertItem> loaded;
    if (names) {
      const std::vector<pki::X509Ptr> pool = caCertificates(cas);
      for (std::string& name : *names) {
        name = resolve(name);
        bool readFailed = false;
        auto item = loadCrlFile(name, pool, &readFailed);
        if (!item) {
          out_.warn(readFailed ? "Failed to read CRL file: %s." : "Failed to load CRL file: %s.",
                    {name}, item.error());
          failed_ = true;
          continue;
        }
        loaded.push_back(std::move(*item));
      }
    }
    // Absent rather than empty, for the same reason as in reloadCrls.
    if (loaded.empty()) {
      datas.reset();
    } else {
      datas = std::move(loaded);
    }
  }

  std::string dir_;
  console::Sink& out_;
  const KnownPassphrases* known_;
  bool failed_ = false;
  int index_ = 0;
  std::string name_;
};

// Resolved like a credential file name, and made absolute: the daemon that opens it may run
// in another directory.
std::string absoluteFile(const std::string& dir, std::string_view name) {
  std::string path = resolveFile(dir, name);
  // If the absolute path cannot be found, the name stays relative to the current directory.
  if (!path.empty() && !util::isAbs(path)) {
    if (auto abs = util::absPath(path)) {
      path = std::move(*abs);
    }
  }
  return path;
}

// The key a pass phrase is known by: the key file's absolute, cleaned path.
std::string keyPlace(std::string_view name) {
  // remember and find must both build their key here: "keys/a.pem" and "keys/./a.pem" then meet in
  // one entry. A name that cannot be made absolute serves as it is.
  auto abs = util::absPath(name);
  return abs ? std::move(*abs) : std::string(name);
}

}  // namespace

void resolveFileNames(Config& cfg, const std::string& configPath) {
  const std::string dir = util::dirName(configPath);
  // "-" is not a file name; without this test it would become a file called "-" in the
  // configuration's directory.
  if (util::trimUnicodeSpace(cfg.Log) == "-") {
    cfg.Log = "-";
  } else {
    cfg.Log = absoluteFile(dir, cfg.Log);
  }
  cfg.PidFile = absoluteFile(dir, cfg.PidFile);
  if (cfg.Tunnels) {
    // Socket paths are file names too; an abstract name ("@name") is no file.
    for (Tunnel& t : *cfg.Tunnels) {
      // Collects pointers so that one loop rewrites the paths of both sides and of the alternates
      // in place. They stay valid because no list changes its size meanwhile.
      std::vector<std::string*> paths{&t.Listen.Unix, &t.Connect.Unix};
      if (t.Connect.Alternates) {
        for (Alternate& a : *t.Connect.Alternates) {
          paths.push_back(&a.Unix);
        }
      }
      for (std::string* path : paths) {
        if (!path->empty() && path->front() != '@') {
          *path = absoluteFile(dir, *path);
        }
      }
    }
  }
}

// Changes t step by step: when a later step fails, the earlier ones have already put their new
// texts in place.
Status reloadFiles(Tunnel& t) {
  if (Status err = reloadEntries(t.Listen.Certs)) {
    return err;
  }
  if (Status err = reloadCas(t.Listen.CACerts, t.Listen.CADatas)) {
    return err;
  }
  if (Status err = reloadTicketKeys(t.Listen)) {
    return err;
  }
  if (Status err = reloadCrls(t.Listen.CRLFiles, t.Listen.CADatas, t.Listen.CRLDatas)) {
    return err;
  }
  if (t.Connect.ConnectTLS) {
    if (Status err = reloadEntries(t.Connect.Certs)) {
      return err;
    }
    if (Status err = reloadCas(t.Connect.CACerts, t.Connect.CADatas)) {
      return err;
    }
    if (Status err = reloadCrls(t.Connect.CRLFiles, t.Connect.CADatas, t.Connect.CRLDatas)) {
      return err;
    }
  }
  return std::nullopt;
}

// Has to name the same files that reloadFiles opens, since the configuration check tries this list
// as the daemon's user. A new kind of credential file belongs in both. Duplicates are left in.
std::vector<std::string> reloadedFiles(const Tunnel& t) {
  std::vector<std::string> files;
  const auto side = [&files](const List<CertKeyPair>& certs, const List<std::string>& cas,
                             const List<std::string>& crls) {
    if (certs) {
      for (const CertKeyPair& e : *certs) {
        files.push_back(e.CertFile);
        files.push_back(e.KeyFile);
      }
    }
    if (cas) {
      files.insert(files.end(), cas->begin(), cas->end());
    }
    if (crls) {
      files.insert(files.end(), crls->begin(), crls->end());
    }
  };
  side(t.Listen.Certs, t.Listen.CACerts, t.Listen.CRLFiles);
  if (!t.Listen.TicketKeys.empty()) {
    files.push_back(t.Listen.TicketKeys);
  }
  if (t.Connect.ConnectTLS) {
    side(t.Connect.Certs, t.Connect.CACerts, t.Connect.CRLFiles);
  }
  return files;
}

void warnCrls(const Tunnel& t, int index, console::Sink& out) {
  // Taken once, so both sides are judged against the same moment.
  const auto now = static_cast<int64_t>(time(nullptr));
  warnSide(t.Listen.CRLDatas, t.Listen.CADatas, index, out, now);
  if (t.Connect.ConnectTLS) {
    warnSide(t.Connect.CRLDatas, t.Connect.CADatas, index, out, now);
  }
}

// The connect side is wiped whether or not it uses TLS, since the configuration can hold a pass
// phrase or key text there all the same.
void wipeSecrets(Tunnel& t) {
  wipeEntries(t.Listen.Certs);
  wipeEntries(t.Connect.Certs);
  replacePassphrase(t.Listen.TicketKeysData, "");
}

std::string normalisePolicy(std::string_view value) {
  return std::string(util::trimUnicodeSpace(util::lowerUnicode(value)));
}

void KnownPassphrases::remember(const Config& cfg) {
  if (cfg.Tunnels) {
    for (const Tunnel& t : *cfg.Tunnels) {
      remember(t);
    }
  }
}

// Must run before wipeSecrets, which empties the pass phrases it copies; those typed at a prompt
// are included, as keyPairCheck stores them in the entry. An empty pass phrase is passed over and
// so does not displace a remembered one. When two entries name the same key file, the later one
// wins.
void KnownPassphrases::remember(const Tunnel& t) {
  for (const List<CertKeyPair>* certs : {&t.Listen.Certs, &t.Connect.Certs}) {
    if (!*certs) {
      continue;
    }
    for (const CertKeyPair& e : **certs) {
      if (!e.Passphrase.empty() && !e.KeyFile.empty()) {
        known_.insert_or_assign(keyPlace(e.KeyFile), util::Secret(e.Passphrase));
      }
    }
  }
}

// The pointer refers to the secret stored in this object, which keeps ownership; null means that
// none is known for the file.
const util::Secret* KnownPassphrases::find(const std::string& keyPath) const {
  const auto it = known_.find(keyPlace(keyPath));
  return it == known_.end() ? nullptr : &it->second;
}

console::Fatal loadFiles(Config& cfg, const std::string& configPath, console::Sink& out,
                         const KnownPassphrases* known) {
  // Comes before the test for tunnels because the log and the PID file need resolving even without
  // any. Credential file names are left to the Loader.
  resolveFileNames(cfg, configPath);
  if (!cfg.Tunnels) {
    return std::nullopt;
  }
  Loader loader(configPath, out, known);
  for (size_t i = 0; i < cfg.Tunnels->size(); ++i) {
    // The first tunnel that fails ends the load, so the tunnels after it are not looked at. The
    // details have gone to out by then; the status returned is just the summary.
    if (!loader.tunnel((*cfg.Tunnels)[i], static_cast<int>(i))) {
      return console::StatusLine::fatal(2, "Failed read certiticate or private key files.");
    }
  }
  return std::nullopt;
}

}  // namespace kavrik::config

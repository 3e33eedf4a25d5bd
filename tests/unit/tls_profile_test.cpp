/*
 * Builds TLS contexts and connections from tunnel configurations, then checks both the console
 * output and how the results behave in handshakes. Listener tests go from the configuration
 * through listenerParams and buildListenerContexts to an SSL_CTX, while backend tests build a
 * BackendProfile once and ask it for each connection. A certificate or CA entry that does not load
 * costs a warning and is skipped, but an invalid custom setting found by the listener or by
 * checkConnectCustom is fatal with code 2. A console::Recorder captures the warnings so that their
 * text can be compared.
 */
#include <gtest/gtest.h>

#include "tls/profile.h"
#include "tls_fixture.h"

namespace kavrik::tls {
namespace {

using namespace kavrik::tls::testing;

// Writes the key unencrypted, as the null cipher asks. The bytes are copied into the string before
// the BIO is freed, because BIO_get_mem_data only points into memory that the BIO owns.
std::string keyPem(EVP_PKEY* key) {
  pki::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// The PEM text is given inline; the file argument is the name that the listener's warnings print,
// such as bad.pem.
config::CertKeyPair pair(const std::string& file, const std::string& cert, const std::string& key) {
  config::CertKeyPair p;
  p.CertFile = file;
  p.CertPem = cert;
  p.KeyPem = key;
  return p;
}

config::CertItem item(const std::string& file, const std::string& text) {
  config::CertItem c;
  c.CertFile = file;
  c.CertPem = text;
  return c;
}

// A base with both ends set but no certificates, policies or custom settings, which each test adds
// to its own copy.
config::Tunnel tunnel() {
  config::Tunnel t;
  t.Listen.Addr = "127.0.0.1";
  t.Listen.Port = 8443;
  t.Connect.Addr = "backend.test";
  t.Connect.Port = 443;
  t.Connect.ConnectTLS = true;
  return t;
}

// The tunnel's name as the messages spell it. It repeats the addresses and ports set in tunnel(),
// so the two must change together.
const char* const kName = "<127.0.0.1:8443 -> backend.test:443>";

// The listener's one context in the default library context, as a daemon with one event loop
// builds it.
Result<Result<pki::SslCtxPtr>, console::StatusLine> buildListenerContext(const config::Tunnel& t,
                                                                         console::Sink& out) {
  // OpenSSL takes a null library context to mean the default one. It is kept in a variable so that
  // a span of one element can point at it.
  OSSL_LIB_CTX* const defaultLib = nullptr;
  auto params = listenerParams(t, out);
  if (!params) {
    return params.error();
  }
  auto built = buildListenerContexts(std::move(*params), std::span(&defaultLib, 1));
  if (!built) {
    // This failure goes into the inner result, so the outer one still counts as a success. Only
    // the StatusLine from listenerParams fills the outer error, which lets a caller tell a fatal
    // setting from a context that could not be built.
    return Result<pki::SslCtxPtr>(built.error());
  }
  return Result<pki::SslCtxPtr>(std::move(built->front()));
}

// The listener context of a tunnel whose custom settings are valid.
Result<pki::SslCtxPtr> listenerContext(const config::Tunnel& t, console::Sink& out) {
  auto built = buildListenerContext(t, out);
  if (!built) {
    // Folds the outer error into the inner type. The prefix keeps the two kinds of failure apart
    // in a test's output.
    return Error("ended the run: " + built.error().format);
  }
  return std::move(*built);
}

TEST(ListenerProfile, WarnsForEntriesThatDoNotLoad) {
  const auto& k = pki();
  auto t = tunnel();
  // The good pair carries the intermediate after the leaf, so the server can send the chain that a
  // client trusting only the root needs.
  t.Listen.Certs = {{pair("bad.pem", "junk", "junk"),
                     pair("good.pem", pem(k.server) + pem(k.inter), keyPem(k.leafKey))}};
  t.Listen.CADatas = {{item("empty.pem", "no certificate here"), item("ca.pem", pem(k.ca))}};
  t.Listen.ClientAuth = "required";
  console::Recorder out;
  auto ctx = listenerContext(t, out);
  ASSERT_TRUE(ctx.ok()) << ctx.error().text;
  // The comparison is exact, so it also fixes the order, certificates before CA texts, and shows
  // that the entries that load print nothing.
  EXPECT_EQ(out.text(),
            "WARNING: Failed to load server certificate: bad.pem.\n"
            "         Error: tls: failed to find any PEM data in certificate input.\n"
            "WARNING: Falied to load CA certificate file: empty.pem.\n");

  // The pool from the second entry verifies clients.
  ClientParams cp;
  cp.rootCAs = certs({&k.ca});
  // ClientAuth is "required", so the server's side can succeed only if the client's certificate
  // verifies against the root from ca.pem.
  cp.certs.push_back(k.clientPair());
  auto cl = makeClientContext(std::move(cp));
  auto h = handshake(cl->get(), ctx->get(), "backend.test");
  EXPECT_TRUE(h.clientOk && h.serverOk) << h.clientError << h.serverError;
}

std::string encryptedKeyPem(EVP_PKEY* key, const std::string& pass) {
  pki::BioPtr bio(BIO_new(BIO_s_mem()));
  // The traditional writer puts the cipher and its IV in a DEK-Info header of the PEM block. As
  // the pass phrase is passed in directly, the callback and its argument can be null.
  PEM_write_bio_PrivateKey_traditional(bio.get(), key, EVP_aes_128_cbc(),
                                       reinterpret_cast<const unsigned char*>(pass.data()),
                                       static_cast<int>(pass.size()), nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// Encrypted keys open with their pass phrase and never prompt.
TEST(ListenerProfile, EncryptedKeysNeverPrompt) {
  const auto& k = pki();
  auto t = tunnel();
  const std::string key = encryptedKeyPem(k.leafKey, "secret");
  // Makes sure that the key really is encrypted. A plain key would load with either pass phrase
  // and the test would prove nothing.
  ASSERT_NE(key.find("DEK-Info"), std::string::npos);
  auto wrong = pair("wrong.pem", pem(k.server) + pem(k.inter), key);
  wrong.Passphrase = "guess";
  auto right = pair("right.pem", pem(k.server) + pem(k.inter), key);
  right.Passphrase = "secret";
  // Both entries hold the same certificate and key and differ only in pass phrase, so the single
  // warning for wrong.pem shows that each is opened with its own.
  t.Listen.Certs = {{wrong, right}};
  console::Recorder out;
  auto ctx = listenerContext(t, out);
  ASSERT_TRUE(ctx.ok()) << ctx.error().text;
  EXPECT_EQ(out.text(),
            "WARNING: Failed to load server certificate: wrong.pem.\n"
            "         Error: x509: decryption password incorrect.\n");
  // The client presents no certificate, so this handshake depends on the server having the
  // decrypted key from right.pem.
  ClientParams cp;
  cp.rootCAs = certs({&k.ca});
  auto cl = makeClientContext(std::move(cp));
  auto h = handshake(cl->get(), ctx->get(), "backend.test");
  EXPECT_TRUE(h.clientOk && h.serverOk) << h.clientError << h.serverError;
}

TEST(ListenerProfile, NoCertificateLoaded) {
  auto t = tunnel();
  t.Listen.Certs = {{pair("a.pem", "", ""), pair("b.pem", "", "")}};
  console::Recorder out;
  auto ctx = listenerContext(t, out);
  ASSERT_FALSE(ctx.ok());
  // The text lacks the "ended the run: " prefix of listenerContext, so this is the inner error:
  // having no usable pair fails the context but is not reported as a fatal setting.
  EXPECT_EQ(ctx.error().text, "no server certificate could be loaded");
  const std::string err = out.text();
  EXPECT_NE(err.find("server certificate: a.pem."), std::string::npos);
  EXPECT_NE(err.find("server certificate: b.pem."), std::string::npos);
}

TEST(ListenerProfile, PinnedClientsWhateverThePolicy) {
  const auto& k = pki();
  // None of these policies demands a client certificate by itself, yet ClientVerify "cert" must
  // still turn away a client without a pinned one.
  for (const char* policy : {"", "no", "request"}) {
    auto t = tunnel();
    t.Listen.Certs = {{pair("s.pem", pem(k.server) + pem(k.inter), keyPem(k.leafKey))}};
    t.Listen.ClientAuth = policy;
    t.Listen.ClientVerify = "cert";
    // Any block type counts for the pins, and the pool is not needed for them.
    t.Listen.CADatas = {{item("pins.pem", "text\n" + pem(k.inter))}};
    console::Recorder out;
    auto ctx = listenerContext(t, out);
    ASSERT_TRUE(ctx.ok());
    // Client 0 sends no certificate, client 1 the fixture's client pair, and client 2 the rogue
    // certificate with the pinned intermediate added to its chain. Only client 1 may pass, so just
    // sending the pinned certificate along is not enough.
    for (int who = 0; who < 3; ++who) {
      ClientParams cp;
      // With the client's own check off, a refusal comes from the server's verification, which is
      // what this test is about.
      cp.skipVerify = true;
      if (who == 1) {
        cp.certs.push_back(k.clientPair());
      } else if (who == 2) {
        cp.certs.push_back(certKey(k.rogue, k.rogueKey, {&k.inter}));
      }
      auto cl = makeClientContext(std::move(cp));
      auto h = handshake(cl->get(), ctx->get(), "backend.test");
      // The server's result is the one to read: in TLS 1.3 a client can complete its side before
      // it learns that its certificate was refused.
      EXPECT_EQ(h.serverOk, who == 1) << "policy \"" << policy << "\" client " << who;
    }
  }
}

// An invalid custom setting ends the run, after the warnings of the entries before it.
TEST(ListenerProfile, InvalidCustomEndsTheRun) {
  const auto& k = pki();
  auto t = tunnel();
  t.Listen.Certs = {
      {pair("bad.pem", "junk", "junk"), pair("s.pem", pem(k.server), keyPem(k.leafKey))}};
  // The first setting is valid and the second is unknown; one bad entry is enough to reject the
  // listener's settings.
  t.Listen.Custom = "minVersion: tls1.2; bogus: 1";
  console::Recorder out;
  // Calls buildListenerContext directly, because listenerContext would reduce the StatusLine to a
  // string and lose its code.
  auto built = buildListenerContext(t, out);
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(out.text(),
            "WARNING: Failed to load server certificate: bad.pem.\n"
            "         Error: tls: failed to find any PEM data in certificate input.\n");
  EXPECT_EQ(built.error().text(console::Colour::Off),
            "ABORTED: Tunnel <127.0.0.1:8443 -> backend.test:443> listen settings is invalid.\n"
            "         Error: Unknown custom setting: \"bogus\".\n");
  EXPECT_EQ(built.error().code, 2);
}

TEST(ConnectCheck, InvalidCustomEndsTheRun) {
  auto t = tunnel();
  t.Connect.Custom = "maxVersion: tls9";
  // The Fatal is empty when the settings are valid, so a true value means that the run has to end.
  console::Fatal invalid = checkConnectCustom(t);
  ASSERT_TRUE(invalid);
  EXPECT_EQ(invalid->code, 2);
  EXPECT_EQ(invalid->text(console::Colour::Off),
            "ABORTED: Tunnel <127.0.0.1:8443 -> backend.test:443> connect settings is invalid.\n"
            "         Error: Invalid custom setting: \"maxVersion: tls9\".\n");
  // Empty items between semicolons are ignored, so the trailing ";;" does no harm.
  t.Connect.Custom = "maxVersion: tls1.3;;";
  EXPECT_FALSE(checkConnectCustom(t));
}

TEST(BackendProfile, WarningsRepeatForEveryConnection) {
  const auto& k = pki();
  auto t = tunnel();
  t.Connect.Certs = {{pair("c.pem", pem(k.client), keyPem(k.leafKey)), pair("x.pem", "", "")}};
  t.Connect.CACerts = {{"ca.pem", "none.pem"}};
  t.Connect.CADatas = {{item("ca.pem", pem(k.ca)), item("none.pem", "")}};
  // The unknown curve is only a warning when a connection is made from the profile. The protocol
  // list comes first in the string, which is why h2 is still offered in the handshake below.
  t.Connect.Custom = "nextProtos: h2; curvePreferences: p999";
  auto profile = BackendProfile::build(t);
  // The expected order is client pairs, then CA texts, then custom settings. A client pair is
  // named by its index counted from 0, so x.pem, the second entry, appears as "- 1".
  const std::string once =
      std::string("WARNING: Failed to load client certificate and private key: ") + kName +
      " - 1.\n         Error: tls: failed to find any PEM data in certificate input.\n" +
      "WARNING: Falied to load CA certificate file: none.pem.\n" + "WARNING: Tunnel " + kName +
      " connect settings is invalid.\n"
      "         Error: Invalid custom setting: \"CurvePreferences: p999\".\n";
  auto server = makeServerContext([&] {
    ServerParams sp;
    sp.certs.push_back(k.serverPair());
    // The server has to know h2 as well, otherwise no protocol would be agreed and the ALPN check
    // below would fail.
    sp.settings.nextProtos = {"h2"};
    return sp;
  }());
  ASSERT_TRUE(server.ok());
  for (int i = 0; i < 2; ++i) {
    // A fresh Recorder for each connection: if the warnings came only at the first use of the
    // profile, the second pass would find it empty.
    console::Recorder out;
    auto ssl = profile->newConnection(out);
    EXPECT_EQ(out.text(), once);
    ASSERT_TRUE(ssl.ok());
    auto sv = newServerSsl(server->get());
    auto h = handshake(ssl->get(), sv->get());
    EXPECT_TRUE(h.clientOk && h.serverOk) << h.clientError;
    EXPECT_EQ(h.alpn, "h2") << "settings before the invalid entry stay applied";
  }
}

TEST(BackendProfile, ServerVerifyValues) {
  const auto& k = pki();
  struct Row {
    const char* verify;
    const char* serverName;  // empty: the connect address is used
    const char* address;
    bool withCa;  // `ca` names a file (the pool is on)
    const pki::X509Ptr*
        pinned;  // added to the CA text (replacing the root when it is not CA-signed)
    bool ok;
    const char* error;  // the start of the dial's error, when it fails
  };
  // ServerName takes precedence over the address as the name to verify, so other.test fails
  // although the address is backend.test. With both empty there is nothing to verify against, and
  // the dial fails unless the value is "skip".
  const Row rows[] = {
      {"", "", "backend.test", true, nullptr, true, ""},
      {"", "other.test", "backend.test", true, nullptr, false,
       "certificate verify failed: hostname mismatch"},
      {"", "", "127.0.0.1", true, nullptr, true, ""},
      {"", "", "127.0.0.9", true, nullptr, false, "certificate verify failed"},
      {"", "", "", true, nullptr, false, "no server name"},
      // ca_pem without ca file names builds no pool: the default roots do not know the CA.
      {"", "", "backend.test", false, nullptr, false,
       "certificate verify failed: unable to get local issuer"},
      {"skip", "other.test", "backend.test", false, nullptr, true, ""},
      {"skip", "", "", false, nullptr, true, ""},
      // Only "skip" itself turns verification off: the values arrive already normalised.
      {"SKIP", "other.test", "backend.test", true, nullptr, false,
       "certificate verify failed: hostname mismatch"},
      {" skip", "other.test", "backend.test", true, nullptr, false,
       "certificate verify failed: hostname mismatch"},
      {"skip ", "other.test", "backend.test", true, nullptr, false,
       "certificate verify failed: hostname mismatch"},
      {"no", "other.test", "backend.test", true, nullptr, false,
       "certificate verify failed: hostname mismatch"},
      {"none", "", "", true, nullptr, false, "no server name"},
      {"cert", "", "backend.test", true, &k.inter, true, ""},
      // Pins come from the same texts as the pool, so a chain that fails the pool fails first.
      {"cert", "", "backend.test", true, &k.rogue, false, "certificate verify failed"},
      {"cert", "other.test", "backend.test", true, &k.inter, false, "certificate verify failed"},
  };
  auto server = makeServerContext([&] {
    ServerParams sp;
    sp.certs.push_back(k.serverPair());
    return sp;
  }());
  for (const auto& row : rows) {
    auto t = tunnel();
    t.Connect.Addr = row.address;
    t.Connect.ServerName = row.serverName;
    t.Connect.ServerVerify = row.verify;
    // Compares addresses, not certificates. This works because the row points into the same object
    // that k refers to.
    const bool outsider = row.pinned == &k.rogue;
    // The text is the root alone, the root followed by the intermediate, or the rogue certificate
    // alone. In the last case the server's chain finds no root in the pool.
    t.Connect.CADatas = {
        {item("ca.pem", (outsider ? "" : pem(k.ca)) + (row.pinned ? pem(*row.pinned) : ""))}};
    if (row.withCa) {
      t.Connect.CACerts = {{"ca.pem"}};
    }
    auto profile = BackendProfile::build(t);
    console::Recorder out;
    auto ssl = profile->newConnection(out);
    std::string error;
    bool ok = false;
    // A dial can fail before the handshake, when no connection object is made, or during it. Both
    // errors end up in one string, so a row need not say at which stage it fails.
    if (ssl) {
      auto sv = newServerSsl(server->get());
      auto h = handshake(ssl->get(), sv->get());
      ok = h.clientOk;
      error = h.clientError;
    } else {
      error = ssl.error().text;
    }
    const std::string label = std::string(row.verify) + "/" + row.serverName + "/" + row.address;
    EXPECT_EQ(ok, row.ok) << label << ": " << error;
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // Rows that succeed expect an empty prefix, which matches whatever the string holds.
    EXPECT_EQ(error.rfind(row.error, 0), 0u) << label << ": " << error;
  }
}

}  // namespace
}  // namespace kavrik::tls

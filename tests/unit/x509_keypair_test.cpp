#include "pki/x509_keypair.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "fixture_keys.h"
#include "pki/certificates.h"
#include "temp_shell.h"

namespace kavrik::pki {
namespace {

using kavrik::testing::TempDir;

// The committed keys, and certificates made from them by the openssl command line, once for all
// the cases.
class KeyPairTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    kavrik::testing::copyFixtureKeys(
        dir_->path(),
        {"rsa.pem", "rsa_pkcs1.pem", "rsa_pkcs1.der", "rsa_other.pem", "rsa_des.pem",
         "rsa_des3.pem", "rsa_aes128.pem", "rsa_aes192.pem", "rsa_aes256.pem", "rsa_p8enc.pem",
         "ec_params_first.pem", "ec_sec1.pem", "ec_pkcs8.pem", "ec_aes256.pem", "ed25519.pem",
         "dsa.pem", "dsa_aes128.pem", "dsa_traditional.pem"});
    dir_->sh(
        "openssl req -x509 -new -key rsa.pem -subj /CN=rsa -days 2 -out rsa_cert.pem"
        " && openssl req -x509 -new -key ec_sec1.pem -subj /CN=ec -days 2 -out ec_cert.pem"
        " && openssl req -x509 -new -key ed25519.pem -subj /CN=ed -days 2 -out ed_cert.pem"
        " && openssl req -x509 -new -key rsa_other.pem -subj /CN=ca -days 2 -out ca_cert.pem"
        " && openssl req -new -key rsa.pem -subj /CN=leaf -out leaf.csr"
        " && openssl x509 -req -in leaf.csr -CA ca_cert.pem -CAkey rsa_other.pem -days 2"
        "    -set_serial 7 -out leaf_cert.pem"
        " && openssl x509 -in rsa_cert.pem -outform DER -out rsa_cert.der");
  }
  static void TearDownTestSuite() { dir_.reset(); }

  static std::string text(const std::string& name) { return dir_->read(name); }

  // A legacy-encrypted RSA key block made by hand: the key derived from pass by the CLI's own
  // EVP_BytesToKey ("enc -P", the first eight IV bytes as salt), then `input` (a shell command
  // writing the plaintext) encrypted with cipher ("aes-128-cbc"...) under that key and iv.
  static std::string handEncrypted(const std::string& cipher, const std::string& pass,
                                   const std::string& iv, const std::string& input) {
    const std::string b64 =
        dir_->sh("key=$(openssl enc -" + cipher + " -md md5 -pass pass:" + pass + " -S " +
                 iv.substr(0, 16) + " -P | sed -n 's/^key=//p') && " + input + " | openssl enc -" +
                 cipher + " -K $key -iv " + iv + " | openssl base64");
    std::string upper = cipher;
    for (char& c : upper) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: " + upper + "," +
           iv + "\n\n" + b64 + "-----END RSA PRIVATE KEY-----\n";
  }

  static std::unique_ptr<TempDir> dir_;
};
std::unique_ptr<TempDir> KeyPairTest::dir_;

PemBlock block(const std::string& text) {
  auto b = decodePem(text);
  EXPECT_TRUE(b.has_value());
  return b ? std::move(*b) : PemBlock{};
}

TEST_F(KeyPairTest, DecryptsEveryLegacyCipherToTheOpensslPlaintext) {
  const std::string der = text("rsa_pkcs1.der");
  ASSERT_FALSE(der.empty());
  for (const char* c : {"des", "des3", "aes128", "aes192", "aes256"}) {
    SCOPED_TRACE(c);
    const PemBlock b = block(text(std::string("rsa_") + c + ".pem"));
    auto plain = decryptPemBlock(b, "secret");
    ASSERT_TRUE(plain.ok()) << plain.error().text;
    EXPECT_EQ(plain->view(), der);

    // A wrong pass phrase gives bad padding but for about one key in 256, where the
    // plaintext is garbage instead; three tries make a false alarm vanishingly rare.
    int wrong = 0;
    for (const char* pass : {"Secret", "", "secret "}) {
      auto r = decryptPemBlock(b, pass);
      if (!r.ok()) {
        EXPECT_EQ(r.error().text, kWrongPassphrase);
        ++wrong;
      } else {
        EXPECT_NE(r->view(), der);
      }
    }
    EXPECT_GT(wrong, 0);
  }
}

TEST_F(KeyPairTest, EmptyPassPhraseIsAPassPhraseLikeAnyOther) {
  // The CLI refuses to write a key with an empty pass phrase, so it is encrypted by hand.
  const std::string pem =
      handEncrypted("aes-192-cbc", "", "00112233445566778899AABBCCDDEEFF", "cat rsa_pkcs1.der");
  // An empty view without any storage behind it is the same empty pass phrase.
  for (const std::string_view empty : {std::string_view(""), std::string_view()}) {
    SCOPED_TRACE(empty.data() == nullptr ? "null view" : "empty text");
    auto plain = decryptPemBlock(block(pem), empty);
    ASSERT_TRUE(plain.ok()) << plain.error().text;
    EXPECT_EQ(plain->view(), text("rsa_pkcs1.der"));
    EXPECT_TRUE(X509KeyPair(text("rsa_cert.pem"), pem, empty).ok());
  }
}

TEST_F(KeyPairTest, GarbageWithValidPaddingIsAWrongPassPhrase) {
  // What a wrong pass phrase decrypts to now and then: bytes with valid padding that are no
  // key. Encrypted by hand under the pass phrase "wrong", so the padding check passes.
  const std::string pem = handEncrypted("aes-128-cbc", "wrong", "0102030405060708090A0B0C0D0E0F10",
                                        "printf 'these bytes are not a private key'");
  ASSERT_TRUE(decryptPemBlock(block(pem), "wrong").ok());
  auto r = X509KeyPair(text("rsa_cert.pem"), pem, "wrong");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, kWrongPassphrase);
  // The same bytes unencrypted are a damaged key, not a pass-phrase matter.
  auto plain =
      X509KeyPair(text("rsa_cert.pem"),
                  "-----BEGIN RSA PRIVATE KEY-----\nbm8ga2V5\n-----END RSA PRIVATE KEY-----\n", "");
  ASSERT_FALSE(plain.ok());
  EXPECT_NE(plain.error().text, kWrongPassphrase);
}

TEST_F(KeyPairTest, ADecryptedBlockIsAWrongPassPhraseOnlyWhenItIsNoDerValue) {
  // One well-formed DER value can only come from the right pass phrase, so a key of a kind
  // that does not pair is reported as what it is; anything else with valid padding is what a
  // wrong pass phrase decrypts to now and then.
  const std::string iv = "8899AABBCCDDEEFF0011223344556677";
  const std::string unparsed = "tls: failed to parse private key";
  struct Case {
    const char* what;
    std::string pem;
    std::string error;
  } cases[] = {
      {"DSA key", text("dsa_aes128.pem"), unparsed},
      {"empty sequence", handEncrypted("aes-128-cbc", "secret", iv, "printf '\\060\\000'"),
       unparsed},
      {"certificate", handEncrypted("aes-256-cbc", "secret", iv, "cat rsa_cert.der"), unparsed},
      {"nothing", handEncrypted("aes-128-cbc", "secret", iv, "printf ''"),
       std::string(kWrongPassphrase)},
      {"a value and a byte more",
       handEncrypted("aes-128-cbc", "secret", iv, "printf '\\060\\000\\000'"),
       std::string(kWrongPassphrase)},
      {"two values", handEncrypted("aes-128-cbc", "secret", iv, "printf '\\060\\000\\060\\000'"),
       std::string(kWrongPassphrase)},
      {"length past the end",
       handEncrypted("aes-128-cbc", "secret", iv, "printf '\\060\\005\\002\\001\\001'"),
       std::string(kWrongPassphrase)},
      {"contents not whole values",
       handEncrypted("aes-128-cbc", "secret", iv, "printf '\\060\\003\\002\\005\\001'"),
       std::string(kWrongPassphrase)},
      {"indefinite length",
       handEncrypted("aes-128-cbc", "secret", iv, "printf '\\060\\200\\000\\000'"),
       std::string(kWrongPassphrase)},
      {"length not in its shortest form",
       handEncrypted("aes-128-cbc", "secret", iv, "printf '\\060\\201\\000'"),
       std::string(kWrongPassphrase)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(decryptPemBlock(block(c.pem), "secret").ok());
    auto r = X509KeyPair(text("rsa_cert.pem"), c.pem, "secret");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, c.error);
  }
}

TEST_F(KeyPairTest, MalformedEncryptionHeadersHaveTheirOwnErrors) {
  const std::string good = text("rsa_aes128.pem");
  const PemBlock b = block(good);
  const std::string dek(*b.header("DEK-Info"));
  const std::string iv = dek.substr(dek.find(',') + 1);
  auto with = [&](const std::string& newDek) {
    std::string t = good;
    t.replace(t.find(dek), dek.size(), newDek);
    return t;
  };
  struct Case {
    std::string pem;
    std::string error;
  } cases[] = {
      {with("AES-128-CBC" + iv), "x509: malformed DEK-Info header"},
      {with("BF-CBC," + iv), "x509: unknown encryption mode"},
      {with("aes-128-cbc," + iv), "x509: unknown encryption mode"},
      {with("AES-128-CBC," + iv.substr(1)),
       "x509: malformed IV in DEK-Info header: odd length hex string"},
      {with("AES-128-CBC,ZZ" + iv.substr(2)),
       "x509: malformed IV in DEK-Info header: invalid hex digit"},
      {with("AES-128-CBC," + iv.substr(2)), "x509: incorrect IV size"},
      {with("DES-EDE3-CBC," + iv), "x509: incorrect IV size"},
  };
  for (const auto& c : cases) {
    auto r = decryptPemBlock(block(c.pem), "secret");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, c.error);
  }

  PemBlock cut = block(good);
  cut.bytes.resize(cut.bytes.size() - 1);
  auto r = decryptPemBlock(cut, "secret");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "x509: encrypted PEM data is not a multiple of the block size");
  cut.bytes.clear();
  r = decryptPemBlock(cut, "secret");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "x509: invalid padding");
}

TEST_F(KeyPairTest, PairsEachKeyKindAndForm) {
  struct Case {
    const char* cert;
    const char* key;
    const char* pass;
  } cases[] = {
      {"rsa_cert.pem", "rsa.pem", ""},        // PKCS #8
      {"rsa_cert.pem", "rsa_pkcs1.pem", ""},  // PKCS #1
      {"rsa_cert.pem", "rsa_des.pem", "secret"},
      {"rsa_cert.pem", "rsa_aes256.pem", "secret"},
      {"ec_cert.pem", "ec_sec1.pem", ""},  // SEC 1
      {"ec_cert.pem", "ec_pkcs8.pem", ""},
      {"ec_cert.pem", "ec_aes256.pem", "secret"},
      {"ed_cert.pem", "ed25519.pem", ""},
      {"rsa_cert.pem", "rsa_pkcs1.pem", "ignored without DEK-Info"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto pair = X509KeyPair(text(c.cert), text(c.key), c.pass);
    ASSERT_TRUE(pair.ok()) << pair.error().text;
    ASSERT_TRUE(pair->leaf && pair->key);
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(pair->leaf.get()), pair->key.get()), 1);
    EXPECT_TRUE(pair->chain.empty());
  }
}

// A copy made in another library context is the same certificate, chain and key, made of
// objects of that context: its key and the certificate's public key come from that context's
// provider, not from the one the original was parsed in.
TEST_F(KeyPairTest, CopiesIntoAnotherLibraryContext) {
  LibCtxPtr lib(OSSL_LIB_CTX_new());
  const std::pair<const char*, const char*> cases[] = {
      {"rsa_cert.pem", "rsa.pem"}, {"ec_cert.pem", "ec_sec1.pem"}, {"ed_cert.pem", "ed25519.pem"}};
  for (const auto& [cert, key] : cases) {
    SCOPED_TRACE(key);
    auto pair =
        X509KeyPair(text(cert) + text("ca_cert.pem") + text("leaf_cert.pem"), text(key), "");
    ASSERT_TRUE(pair.ok()) << pair.error().text;
    auto copy = copyTlsCertificate(*pair, lib.get());
    ASSERT_TRUE(copy.ok()) << copy.error().text;
    EXPECT_NE(copy->leaf.get(), pair->leaf.get());
    EXPECT_NE(copy->key.get(), pair->key.get());
    EXPECT_EQ(X509_cmp(copy->leaf.get(), pair->leaf.get()), 0);
    ASSERT_EQ(copy->chain.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(X509_cmp(copy->chain[i].get(), pair->chain[i].get()), 0);
    }
    EXPECT_EQ(EVP_PKEY_get_base_id(copy->key.get()), EVP_PKEY_get_base_id(pair->key.get()));
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(copy->leaf.get()), copy->key.get()), 1);
    EXPECT_NE(EVP_PKEY_get0_provider(copy->key.get()), EVP_PKEY_get0_provider(pair->key.get()));
    EXPECT_EQ(EVP_PKEY_get0_provider(X509_get0_pubkey(copy->leaf.get())),
              EVP_PKEY_get0_provider(copy->key.get()));
  }
}

TEST_F(KeyPairTest, ChainIsEveryCertificateBlockInOrder) {
  const std::string certs = "junk before\n" + text("leaf_cert.pem") + text("ec_cert.pem") +
                            "-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n" +
                            text("ca_cert.pem");
  auto pair = X509KeyPair(certs, text("rsa.pem"), "");
  ASSERT_TRUE(pair.ok()) << pair.error().text;
  ASSERT_EQ(pair->chain.size(), 2u);
  auto cn = [](X509* x) {
    char buf[64] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, buf, sizeof buf);
    return std::string(buf);
  };
  EXPECT_EQ(cn(pair->leaf.get()), "leaf");
  EXPECT_EQ(cn(pair->chain[0].get()), "ec");
  EXPECT_EQ(cn(pair->chain[1].get()), "ca");
}

// The commands the encrypted PKCS #8 error names, run as written (pass phrases added for a
// run without a terminal), make keys that load.
TEST_F(KeyPairTest, EncryptedPkcs8ErrorNamesCommandsThatWork) {
  const std::string hint(kEncryptedPkcs8);
  std::vector<std::string> commands;
  for (size_t at = hint.find('"'); at != std::string::npos; at = hint.find('"', at + 1)) {
    const size_t end = hint.find('"', at + 1);
    ASSERT_NE(end, std::string::npos);
    commands.push_back(hint.substr(at + 1, end - at - 1));
    at = end;
  }
  ASSERT_EQ(commands.size(), 2u);
  struct Case {
    std::string command;
    std::string passphrase;
  };
  for (const Case& c : {Case{commands[0], "secret"}, Case{commands[1], ""}}) {
    SCOPED_TRACE(c.command);
    std::string run = c.command;
    run.replace(run.find("KEY"), 3, "rsa_p8enc.pem");
    run.replace(run.find("NEW-KEY"), 7, "converted.pem");
    dir_->sh(run + " -passin pass:secret" +
             (c.passphrase.empty() ? "" : " -passout pass:" + c.passphrase));
    auto r = X509KeyPair(text("rsa_cert.pem"), text("converted.pem"), c.passphrase);
    EXPECT_TRUE(r) << (r ? "" : r.error().text);
  }
}

TEST_F(KeyPairTest, RefusesKeysThatDoNotPair) {
  const std::string rsaPub = dir_->sh("openssl rsa -in rsa.pem -RSAPublicKey_out");
  std::string pubAsPrivate = rsaPub;
  for (const char* marker : {"BEGIN", "END"}) {
    const std::string from = std::string(marker) + " RSA PUBLIC KEY";
    pubAsPrivate.replace(pubAsPrivate.find(from), from.size(),
                         std::string(marker) + " RSA PRIVATE KEY");
  }
  struct Case {
    std::string cert;
    std::string key;
    std::string pass;
    std::string error;  // empty: any error but the wrong-pass-phrase one
  } cases[] = {
      {text("rsa_cert.pem"), text("rsa_other.pem"), "",
       "tls: private key does not match public key"},
      {text("rsa_cert.pem"), text("ec_sec1.pem"), "",
       "tls: private key type does not match public key type"},
      {text("ec_cert.pem"), text("ec_params_first.pem"), "",
       "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
       "skipping PEM blocks of the following types: [EC PARAMETERS]"},
      {text("rsa_cert.pem"), text("rsa_p8enc.pem"), "secret", std::string(kEncryptedPkcs8)},
      {text("rsa_cert.pem"), text("dsa_traditional.pem"), "", "tls: failed to parse private key"},
      {text("rsa_cert.pem"), text("dsa.pem"), "",
       "tls: found unknown private key type in PKCS#8 wrapping"},
      {text("rsa_cert.pem"), pubAsPrivate, "", ""},
      {text("rsa_cert.pem"), "", "", "tls: failed to find any PEM data in key input"},
      {text("rsa_cert.pem"), text("rsa_cert.pem"), "",
       "tls: found a certificate rather than a key in the PEM for the private key"},
      {"", text("rsa.pem"), "", "tls: failed to find any PEM data in certificate input"},
      {text("rsa.pem"), text("rsa_cert.pem"), "",
       "tls: failed to find certificate PEM data in certificate input, but did find a private "
       "key; PEM inputs may have been switched"},
      {text("rsa_cert.pem"), text("rsa_aes128.pem"), "wrong?", ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const auto& c = cases[i];
    auto pair = X509KeyPair(c.cert, c.key, c.pass);
    ASSERT_FALSE(pair.ok());
    if (c.error.empty()) {
      EXPECT_FALSE(pair.error().text.empty());
    } else {
      EXPECT_EQ(pair.error().text, c.error);
    }
    EXPECT_EQ(pair.error().text.find(c.pass.empty() ? "\x01" : c.pass), std::string::npos);
  }
}

TEST_F(KeyPairTest, OnlyTheFirstBlockOfTheKeyTextCounts) {
  // A good key after a bad first block is not looked at.
  auto pair = X509KeyPair(text("rsa_cert.pem"), text("ec_sec1.pem") + text("rsa.pem"), "");
  ASSERT_FALSE(pair.ok());
  // Text before the block is skipped.
  EXPECT_TRUE(X509KeyPair(text("rsa_cert.pem"), "comment\n" + text("rsa.pem"), "").ok());
}

// Each certificate parser has its own rule for which blocks count.
TEST_F(KeyPairTest, CertificateParsersTakeTheirOwnBlocks) {
  const std::string ca = text("ca_cert.pem");
  const std::string leaf = text("leaf_cert.pem");
  std::string renamed = leaf;
  renamed.replace(renamed.find("BEGIN CERTIFICATE"), 17, "BEGIN TRUSTED THING");
  renamed.replace(renamed.find("END CERTIFICATE"), 15, "END TRUSTED THING");
  std::string headered = ca;
  headered.insert(headered.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\n\n");
  const std::string broken = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
  const std::string noCert = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  const std::string mixed = "junk before\n" + ca + "between\n" + broken + renamed + headered +
                            noCert + text("rsa.pem") + leaf + "trailing";
  auto cns = [](const std::vector<X509Ptr>& certs) {
    std::vector<std::string> out;
    for (const auto& c : certs) {
      char buf[64] = {};
      X509_NAME_get_text_by_NID(X509_get_subject_name(c.get()), NID_commonName, buf, sizeof buf);
      out.emplace_back(buf);
    }
    return out;
  };
  using Names = std::vector<std::string>;
  struct Case {
    const char* name;
    std::vector<X509Ptr> (*parse)(std::string_view);
    Names fromMixed;
  } cases[] = {
      // A CA file: "CERTIFICATE" blocks, headers or not.
      {"ParseCertificates", parseCertificates, {"ca", "ca", "leaf"}},
      // A CA pool: "CERTIFICATE" blocks without headers.
      {"PoolCertificates", poolCertificates, {"ca", "leaf"}},
      // Pins: a certificate in a block of any type.
      {"PinnedCertificates", pinnedCertificates, {"ca", "leaf", "ca", "leaf"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cns(c.parse(mixed)), c.fromMixed);
    for (const std::string& none :
         {std::string(), std::string("no blocks at all"),
          std::string("-----BEGIN CERTIFICATE-----\nAAAA"), broken + noCert + text("rsa.pem")}) {
      EXPECT_TRUE(c.parse(none).empty()) << none;
    }
  }
}

}  // namespace
}  // namespace kavrik::pki

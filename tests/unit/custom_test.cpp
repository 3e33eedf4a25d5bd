/*
 * Feeds strings of custom TLS settings to applyCustom and compares the whole resulting Settings
 * object, or the exact error text, with a table. A string is a row of entries parted by
 * semicolons, each a name and a value parted at the first colon, and they take effect in order on
 * an object written in place. Success is an empty optional; an error ends the work but keeps what
 * earlier entries wrote. The last test checks the table of cipher suite names against its lookup
 * function.
 */
#include "tls/custom.h"

#include <gtest/gtest.h>

#include <set>

namespace kavrik::tls {
namespace {

// An empty want stands for untouched defaults, as for strings whose entries are empty or have no
// colon.
struct Case {
  const char* input;
  Settings want;
};

// Starts from default settings and applies one edit, so a row spells out just the fields that
// differ. The lambdas capture nothing, which lets them convert to a plain function pointer.
Settings with(void (*edit)(Settings&)) {
  Settings s;
  edit(s);
  return s;
}

TEST(ApplyCustom, AcceptedStrings) {
  const Case cases[] = {
      {"", {}},
      {";;;", {}},
      {"tls1.2", {}},
      {" ; bare ; ", {}},
      {"MaxVersion : TLS1.2", with([](Settings& s) { s.maxVersion = kTLS12; })},
      {"minversion:ssl3.0", with([](Settings& s) { s.minVersion = kSSL30; })},
      {"minVersion:\ttls1.0\n", with([](Settings& s) { s.minVersion = kTLS10; })},
      {"minVersion:tls1.1;maxVersion:tls1.3", with([](Settings& s) {
         s.minVersion = kTLS11;
         s.maxVersion = kTLS13;
       })},
      {"cipherSuites: ECDHE_RSA-AES_128_GCM_SHA256",
       with([](Settings& s) { s.cipherSuites = {0xC02F}; })},
      {"ciphersuites: rsa-rc4_128_sha , ecdhe_ecdsa-chacha20_poly1305_sha256,rsa-rc4_128_sha",
       with([](Settings& s) {
         // Order and repeats are kept: a suite named first and third is stored first and third.
         s.cipherSuites = {0x0005, 0xCCA9, 0x0005};
       })},
      {"curvePreferences: X25519, p256", with([](Settings& s) {
         // Curve names are matched without regard to case, and the order given is the order
         // stored.
         s.curvePreferences = {kCurveX25519, kCurveP256};
       })},
      {"CURVEPREFERENCES:p384,P521,p384", with([](Settings& s) {
         s.curvePreferences = {kCurveP384, kCurveP521, kCurveP384};
       })},
      {"sessionTicketsDisabled: true", with([](Settings& s) { s.sessionTicketsDisabled = true; })},
      {"sessionTicketsDisabled: true; sessionticketsdisabled:false", {}},
      {"DynamicRecordSizingDisabled:true",
       with([](Settings& s) { s.dynamicRecordSizingDisabled = true; })},
      {"nextProtos: h2, h3", with([](Settings& s) {
         s.nextProtos = {"h2", "h3"};
       })},
      {"nextProtos: a:b", with([](Settings& s) { s.nextProtos = {"a:b"}; })},
      {"nextProtos:", with([](Settings& s) { s.nextProtos = {""}; })},
      {"nextProtos: H2,,http/1.1 ,", with([](Settings& s) {
         // Empty items are protocols too: three commas make four items, the last one empty after
         // the trailing comma. Case is kept, unlike in setting names.
         s.nextProtos = {"H2", "", "http/1.1", ""};
       })},
      // Later occurrences replace whole lists, never merge into them.
      {"nextProtos: a, b; nextProtos: c", with([](Settings& s) { s.nextProtos = {"c"}; })},
      {"cipherSuites: rsa-aes_128_cbc_sha, rsa-aes_256_cbc_sha; cipherSuites: rsa-aes_256_cbc_sha",
       with([](Settings& s) { s.cipherSuites = {0x0035}; })},
      {"maxVersion: tls1.3; maxVersion: tls1.1", with([](Settings& s) { s.maxVersion = kTLS11; })},
      // White space and case are Unicode's: no-break and ideographic spaces are trimmed, the
      // Kelvin sign lower-cases to "k".
      {"\xc2\xa0MaxVersion\xe2\x80\x83:\xe3\x80\x80TLS1.2\xc2\xa0",
       with([](Settings& s) { s.maxVersion = kTLS12; })},
      {"sessionTic\xe2\x84\xaa"
       "etsDisabled: true",
       with([](Settings& s) { s.sessionTicketsDisabled = true; })},
      {"nextProtos: h2\xc2\xa0,\xc2\xa0h3", with([](Settings& s) {
         s.nextProtos = {"h2", "h3"};
       })},
      {"minVersion: tls1.2; cipherSuites: ecdhe_rsa-aes_128_gcm_sha256, "
       "ecdhe_rsa-aes_256_gcm_sha384; nextProtos: h2, h3",
       with([](Settings& s) {
         // Entries for different settings add up in one object; a later entry replaces only the
         // setting it names.
         s.minVersion = kTLS12;
         s.cipherSuites = {0xC02F, 0xC030};
         s.nextProtos = {"h2", "h3"};
       })},
  };
  for (const auto& c : cases) {
    // A fresh object for each row, compared as a whole, also catches a write to a setting the
    // string did not name.
    Settings got;
    EXPECT_EQ(applyCustom(c.input, got), std::nullopt) << c.input;
    EXPECT_EQ(got, c.want) << c.input;
  }
}

TEST(ApplyCustom, ErrorTexts) {
  // The message spells a known setting in its own fixed way, whatever the input: MAXVERSION
  // becomes maxVersion, and curvePreferences becomes CurvePreferences. Unknown names are quoted in
  // lower case. For a list only the first bad item is quoted, so Bogus goes unmentioned after the
  // TLS 1.3 suite; cipher names come back in lower case, while versions, curves and booleans keep
  // theirs. Booleans must be exactly true or false, so True is refused.
  const std::pair<const char*, const char*> cases[] = {
      {"maxVersion: tls1.4", R"(Invalid custom setting: "maxVersion: tls1.4")"},
      {"MAXVERSION:", R"(Invalid custom setting: "maxVersion: ")"},
      {"minversion: TLS 1.2 ", R"(Invalid custom setting: "minVersion: TLS 1.2")"},
      {"minVersion: SSL3", R"(Invalid custom setting: "minVersion: SSL3")"},
      {"cipherSuites: ECDHE_RSA-AES_128_GCM_SHA256,",
       R"(Invalid custom setting: "cipherSuites: ")"},
      {"cipherSuites: rsa-aes_128_cbc_sha, TLS_AES_128_GCM_SHA256, Bogus",
       R"(Invalid custom setting: "cipherSuites: tls_aes_128_gcm_sha256")"},
      {"cipherSuites:", R"(Invalid custom setting: "cipherSuites: ")"},
      {"curvePreferences: P-256", R"(Invalid custom setting: "CurvePreferences: P-256")"},
      {"curvePreferences: x25519, , p256", R"(Invalid custom setting: "CurvePreferences: ")"},
      {"curvePreferences: x448", R"(Invalid custom setting: "CurvePreferences: x448")"},
      {"sessionTicketsDisabled: True", R"(Invalid custom setting: "SessionTicketsDisabled: True")"},
      {"sessionTicketsDisabled: 1", R"(Invalid custom setting: "SessionTicketsDisabled: 1")"},
      {"dynamicRecordSizingDisabled: yes ",
       R"(Invalid custom setting: "DynamicRecordSizingDisabled: yes")"},
      {"dynamicRecordSizingDisabled:",
       R"(Invalid custom setting: "DynamicRecordSizingDisabled: ")"},
      {"frobnicate: 1", R"(Unknown custom setting: "frobnicate")"},
      {"Max Version: tls1.2", R"(Unknown custom setting: "max version")"},
      {":tls1.2", R"(Unknown custom setting: "")"},
      {"  NextProto : h2", R"(Unknown custom setting: "nextproto")"},
      {"\xc3\x84rger: 1", "Unknown custom setting: \"\xc3\xa4rger\""},
      {"minVersion: tls1.4\xc2\xa0", R"(Invalid custom setting: "minVersion: tls1.4")"},
      {"curvePreferences: X25519,\xc2\xa0P\xc3\x9c",
       "Invalid custom setting: \"CurvePreferences: P\xc3\x9c\""},
      {"cipherSuites: RSA-\xc3\x84", "Invalid custom setting: \"cipherSuites: rsa-\xc3\xa4\""},
  };
  for (const auto& [input, text] : cases) {
    Settings got;
    auto err = applyCustom(input, got);
    // The text is read through the optional below, so a row that wrongly succeeds has to stop
    // here.
    ASSERT_TRUE(err.has_value()) << input;
    EXPECT_EQ(err->text, text) << input;
  }
}

TEST(ApplyCustom, EarlierEntriesStayWrittenAfterAnError) {
  Settings got;
  auto err = applyCustom("minVersion: tls1.2; frobnicate: 1; maxVersion: tls1.3", got);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text, R"(Unknown custom setting: "frobnicate")");
  EXPECT_EQ(got.minVersion, kTLS12);
  // Still the default: the entry after the failing one is not reached.
  EXPECT_EQ(got.maxVersion, 0);

  // A failing list leaves the list of an earlier entry in place.
  Settings lists;
  err =
      applyCustom("cipherSuites: rsa-aes_128_cbc_sha; cipherSuites: rsa-aes_256_cbc_sha, x", lists);
  ASSERT_TRUE(err.has_value());
  // The second list starts with a valid suite, 0x0035, but fails at x. None of it is stored, so a
  // list is written only once all its items are known.
  EXPECT_EQ(lists.cipherSuites, std::vector<uint16_t>{0x002F});

  // The settings object is written in place: values set before the call survive untouched keys.
  Settings pre;
  pre.nextProtos = {"h2"};
  EXPECT_EQ(applyCustom("maxVersion: tls1.2", pre), std::nullopt);
  EXPECT_EQ(pre.nextProtos, std::vector<std::string>{"h2"});
}

TEST(CipherTable, NamesAndCodes) {
  auto table = cipherTable();
  // The count is fixed here and again below, so adding or removing a suite means changing all
  // three numbers.
  ASSERT_EQ(table.size(), 22u);
  // The sets drop duplicates: a name or code that occurred twice would leave fewer than 22
  // entries.
  std::set<std::string_view> names;
  std::set<uint16_t> codes;
  for (const auto& c : table) {
    names.insert(c.name);
    codes.insert(c.code);
    // Each name must lead back to its own code, which ties the lookup to the same data as the
    // table.
    EXPECT_EQ(lookupCipherSuite(c.name), c.code);
    // TLS 1.3 suites (0x13xx) are not nameable.
    EXPECT_NE(c.code >> 8, 0x13) << c.name;
  }
  EXPECT_EQ(names.size(), 22u);
  EXPECT_EQ(codes.size(), 22u);
  // applyCustom accepts this very spelling, so folding the case is not the lookup's work; a direct
  // caller has to pass lower case.
  EXPECT_EQ(lookupCipherSuite("ECDHE_RSA-AES_128_GCM_SHA256"), std::nullopt);  // exact match only
  EXPECT_EQ(lookupCipherSuite("rsa-rc4_128_sha"), 0x0005);
  EXPECT_EQ(lookupCipherSuite("ecdhe_ecdsa-chacha20_poly1305_sha256"), 0xCCA9);
}

}  // namespace
}  // namespace kavrik::tls

/*
 * Builds small signed CRLs in memory and runs them as PEM and DER through crlsToPem, parseCrlFile
 * and crlsOf, then tells the parsed CRLs apart by their issuer text. The two readers agree on text
 * that holds CRL blocks, good or broken, and differ when there is none: parseCrlFile reports an
 * error where crlsOf returns an empty list. The issuer text comes from nameText, which is also
 * checked by itself.
 */
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "pki/crl.h"
#include "tls_fixture.h"

namespace kavrik::pki {
namespace {

// A CRL issued by the name O=Example, CN=cn, signed with a committed key.
X509CrlPtr makeCrl(const std::string& cn) {
  X509CrlPtr crl(X509_CRL_new());
  X509_CRL_set_version(crl.get(), 1);
  OsslPtr<X509_NAME, X509_NAME_free> name(X509_NAME_new());
  // CN is appended before O, and nameText prints the entries in reverse, which is why the expected
  // texts begin with O=Example.
  X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name.get(), "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Example"), -1, -1, 0);
  X509_CRL_set_issuer_name(crl.get(), name.get());
  // Passing nullptr makes ASN1_TIME_set allocate; the set1 call copies the value, so now still
  // frees its own object.
  OsslPtr<ASN1_TIME, ASN1_TIME_free> now(ASN1_TIME_set(nullptr, 1700000000));
  X509_CRL_set1_lastUpdate(crl.get(), now.get());
  X509_CRL_sign(crl.get(), tls::testing::sharedKey(tls::testing::KeyKind::Ec), EVP_sha256());
  return crl;
}

std::string der(const X509CrlPtr& crl) {
  unsigned char* out = nullptr;
  // With out null, i2d_X509_CRL allocates the buffer itself, so it has to be released with
  // OPENSSL_free once the bytes are copied.
  const int n = i2d_X509_CRL(crl.get(), &out);
  std::string bytes(reinterpret_cast<const char*>(out), static_cast<size_t>(n > 0 ? n : 0));
  OPENSSL_free(out);
  return bytes;
}

std::string issuerOf(const X509CrlPtr& crl) { return nameText(X509_CRL_get_issuer(crl.get())); }

TEST(CrlFile, EveryPemBlockOrTheOneDerCrl) {
  std::vector<X509CrlPtr> two;
  two.push_back(makeCrl("First CA"));
  two.push_back(makeCrl("Second CA"));
  const auto pem = crlsToPem(two);
  ASSERT_TRUE(pem.ok()) << pem.error().text;
  const std::string other = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  const std::string mixed = "notes\n" + other + *pem + other;
  for (const auto& got : {parseCrlFile(mixed), crlsOf(mixed)}) {
    ASSERT_TRUE(got.ok()) << got.error().text;
    ASSERT_EQ(got->size(), 2U);
    EXPECT_EQ(issuerOf(got->at(0)), "O=Example,CN=First CA");
    EXPECT_EQ(issuerOf(got->at(1)), "O=Example,CN=Second CA");
  }

  const auto one = parseCrlFile(der(two[1]));
  ASSERT_TRUE(one.ok()) << one.error().text;
  ASSERT_EQ(one->size(), 1U);
  EXPECT_EQ(issuerOf(one->at(0)), "O=Example,CN=Second CA");

  // A PEM text without a CRL block is no CRL file, and holds no CRLs for the record.
  const auto none = parseCrlFile(other);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text, "no CRL found");
  const auto empty = crlsOf(other);
  ASSERT_TRUE(empty.ok()) << empty.error().text;
  EXPECT_TRUE(empty->empty());
  // A single byte after the DER structure is enough to have the file refused.
  const auto trailing = parseCrlFile(der(two[0]) + "x");
  ASSERT_FALSE(trailing.ok());
  EXPECT_EQ(trailing.error().text, "no CRL found");
}

TEST(CrlFile, ABlockThatDoesNotParseIsTheError) {
  std::vector<X509CrlPtr> one;
  one.push_back(makeCrl("First CA"));
  const auto pem = crlsToPem(one);
  ASSERT_TRUE(pem.ok()) << pem.error().text;
  const std::string broken = "-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n";
  // The good first block does not rescue the call: one broken block fails it whole.
  for (const auto& got : {parseCrlFile(*pem + broken), crlsOf(*pem + broken)}) {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text.rfind("cannot parse a CRL", 0), 0U) << got.error().text;
  }
}

TEST(NameText, Rfc2253WithUtf8AsItIs) {
  EXPECT_EQ(issuerOf(makeCrl("Zürich CA")), "O=Example,CN=Zürich CA");
  EXPECT_EQ(nameText(nullptr), "");
}

}  // namespace
}  // namespace kavrik::pki

/*
 * Feeds the ticket key parser base64 text built from counting bytes, so a byte's value reveals its
 * offset in the key. One test checks how 80 bytes are split and which blanks are tolerated, the
 * other the exact error text for each kind of bad input.
 */
#include "pki/ticket_keys.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace kavrik::pki {
namespace {

std::string base64(const std::vector<unsigned char>& raw) {
  // Four characters per started group of three bytes: 80 bytes give 4 * 27 = 108. EVP_EncodeBlock
  // also writes a closing NUL, which falls on the string's own terminator.
  std::string out(4 * ((raw.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), raw.data(),
                  static_cast<int>(raw.size()));
  return out;
}

// size bytes counting up from first.
std::vector<unsigned char> bytes(size_t size, unsigned char first) {
  std::vector<unsigned char> raw(size);
  for (size_t i = 0; i < size; ++i) {
    raw[i] = static_cast<unsigned char>(first + i);
  }
  return raw;
}

TEST(ParseTicketKeys, SplitsEachLineIntoNameAesAndHmac) {
  const std::string text = base64(bytes(80, 0)) + "\r\n\n  " + base64(bytes(80, 100)) + " \n";
  auto keys = parseTicketKeys(text);
  ASSERT_TRUE(keys.ok()) << keys.error().text;
  ASSERT_EQ(keys->size(), 2U);
  EXPECT_EQ((*keys)[0].name[0], 0);
  EXPECT_EQ((*keys)[0].aes[0], 16);
  EXPECT_EQ((*keys)[0].hmac[0], 48);
  EXPECT_EQ((*keys)[0].hmac[31], 79);
  EXPECT_EQ((*keys)[1].name[0], 100);
  // The AES key covers offsets 16 to 47, so its last byte is 100 + 47 = 147.
  EXPECT_EQ((*keys)[1].aes[31], 147);
}

TEST(ParseTicketKeys, RefusesWhatIsNotAnEightyByteKey) {
  const std::string good = base64(bytes(80, 0)) + "\n";
  const std::string sized =
      "a key of 48 bytes, where 80 are needed (16-byte name, 32-byte AES key, "
      "32-byte HMAC key)";
  // An 81-byte key also encodes to 108 characters, so only its decoded size gives it away.
  // Dropping the first character leaves 107, not a multiple of four; putting "=" there restores
  // the length but misplaces the padding.
  const std::pair<std::string, std::string> rows[] = {
      {"", "no ticket key in the file"},
      {"\n\t\n", "no ticket key in the file"},
      {good + base64(bytes(48, 0)), "line 2: " + sized},
      {base64(bytes(81, 0)),
       "line 1: a key of 81 bytes, where 80 are needed (16-byte name, "
       "32-byte AES key, 32-byte HMAC key)"},
      {good + good + "not base64", "line 3: not a base64 text"},
      {base64(bytes(80, 0)).substr(1), "line 1: not a base64 text"},
      {"=" + base64(bytes(80, 0)).substr(1), "line 1: not a base64 text"},
      {base64(bytes(80, 0)) + " " + base64(bytes(80, 0)), "line 1: not a base64 text"},
  };
  for (const auto& [text, error] : rows) {
    auto keys = parseTicketKeys(text);
    ASSERT_FALSE(keys.ok()) << text;
    EXPECT_EQ(keys.error().text, error) << text;
  }
}

}  // namespace
}  // namespace kavrik::pki

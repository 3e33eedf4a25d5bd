/*
 * Checks that a parsed address list matches single addresses and CIDR blocks, IPv4 and IPv6, and
 * that one bad entry fails the whole parse. Parsing yields either a list or an error, so the tests
 * assert which one they got before reading it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ops/address_list.h"

namespace kavrik::ops {
namespace {

TEST(AddressList, MatchesAddressesAndBlocksOfBothFamilies) {
  const auto list =
      AddressList::parse({"10.0.0.0/8", " 192.0.2.7 ", "2001:db8::/32", "::1", "172.16.0.1/12",
                          "::ffff:198.51.100.0/120", "203.0.113.9/0"},
                         "allow-from");
  ASSERT_TRUE(list.ok()) << list.error().text;
  struct Case {
    const char* address;
    bool in;
  } cases[] = {
      {"10.1.2.3", true},
      {"11.0.0.1", true},         // 203.0.113.9/0 is every IPv4 address
      {"::ffff:10.9.9.9", true},  // a dual-stack listener's IPv4 peer
      {"192.0.2.7", true},
      {"2001:db8:ffff::1", true},
      {"2001:db9::1", false},
      {"::1", true},
      {"::2", false},
      {"172.31.255.255", true},
      {"198.51.100.200", true},  // an IPv4-mapped entry covers IPv4 peers
      {"fe80::1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(list->contains(asio::ip::make_address(c.address)), c.in) << c.address;
  }
  const auto v4 = AddressList::parse({"127.0.0.2", "127.0.0.0/31"}, "deny-from");
  ASSERT_TRUE(v4.ok());
  EXPECT_TRUE(v4->contains(asio::ip::make_address("127.0.0.1")));
  EXPECT_TRUE(v4->contains(asio::ip::make_address("::ffff:127.0.0.2")));
  EXPECT_FALSE(v4->contains(asio::ip::make_address("127.0.0.3")));
  EXPECT_FALSE(v4->contains(asio::ip::make_address("::1")));
  // An empty list parses without error and matches nothing.
  const auto none = AddressList::parse({}, "allow-from");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(none->contains(asio::ip::make_address("127.0.0.1")));
}

TEST(AddressList, RefusesWhatIsNotAnAddressOrBlock) {
  // Prefix lengths stop at 32 and 128, and take no sign, leading zero or inner space.
  for (const char* entry :
       {"", "localhost", "10.0.0.256", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/08", "::/129",
        "10.0.0.0/8/8", "fe80::1%eth0", "[::1]", "10.0.0.0/-1", "10.0.0.0/ 8", "1.2.3"}) {
    // The valid first entry shows that the error names the offending one.
    const auto got = AddressList::parse({"127.0.0.1", entry}, "deny-from");
    ASSERT_FALSE(got.ok()) << entry;
    EXPECT_EQ(got.error().text,
              "invalid deny-from entry \"" + std::string(entry) + "\" (an address or CIDR)");
  }
}

}  // namespace
}  // namespace kavrik::ops

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "util/cidr.h"

namespace kavrik::util {
namespace {

// The bytes and size of an address in text.
struct Address {
  std::array<uint8_t, 16> bytes{};
  size_t size = 0;
};

Address address(const char* text) {
  Address a;
  if (::inet_pton(AF_INET, text, a.bytes.data()) == 1) {
    a.size = 4;
  } else if (::inet_pton(AF_INET6, text, a.bytes.data()) == 1) {
    a.size = 16;
  }
  return a;
}

TEST(Cidr, ParsesAddressesAndBlocks) {
  const struct {
    const char* text;
    const char* base;  // an address of the same family with the same bytes
    unsigned bits;
    bool v4;
  } cases[] = {
      {"10.0.0.7", "10.0.0.7", 32, true},
      {"10.0.0.0/8", "10.0.0.0", 8, true},
      {"203.0.113.9/0", "203.0.113.9", 0, true},
      {"::1", "::1", 128, false},
      {"2001:db8::/32", "2001:db8::", 32, false},
      {"::/0", "::", 0, false},
      {"::ffff:198.51.100.0/120", "198.51.100.0", 24, true},  // IPv4-mapped: its IPv4 block
      {"::ffff:10.1.2.3", "10.1.2.3", 32, true},
      {"::ffff:0:0/96", "0.0.0.0", 0, true},
      {"::ffff:0:0/95", "::ffff:0:0", 95, false},  // wider than the mapped range
  };
  for (const auto& c : cases) {
    const auto got = Cidr::parse(c.text);
    ASSERT_TRUE(got) << c.text;
    const Address base = address(c.base);
    EXPECT_EQ(got->v4, c.v4) << c.text;
    EXPECT_EQ(got->bits, c.bits) << c.text;
    EXPECT_TRUE(std::equal(base.bytes.begin(), base.bytes.begin() + base.size, got->bytes.begin()))
        << c.text;
  }
}

TEST(Cidr, RefusesWhatIsNotAnAddressOrBlock) {
  for (const char* text :
       {"", "localhost", "10.0.0.256", "1.2.3", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/08",
        "10.0.0.0/00", "10.0.0.0/-0", "10.0.0.0/+8", "10.0.0.0/8x", "10.0.0.0/8/8", "10.0.0.0/ 8",
        " 10.0.0.0", "10.0.0.0/4294967304", "fe80::1%eth0", "[::1]", "/8"}) {
    EXPECT_FALSE(Cidr::parse(text)) << text;
  }
  // The system's parser stops at a NUL; the entry as written is no address.
  using namespace std::string_view_literals;
  for (const std::string_view text : {"10.0.0.1\0x"sv, "10.0.0.0\0/8"sv, "::1\0"sv}) {
    EXPECT_FALSE(Cidr::parse(text)) << text;
  }
}

TEST(Cidr, ContainsAddressesOfItsFamily) {
  const struct {
    const char* block;
    const char* address;
    bool in;
  } cases[] = {
      {"10.0.0.0/8", "10.255.0.1", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.1.2.0/31", "10.1.2.1", true},
      {"10.1.2.0/31", "10.1.2.2", false},
      {"172.16.0.1/12", "172.31.255.255", true},  // bits below the prefix ignored
      {"172.16.0.1/12", "172.32.0.0", false},
      {"0.0.0.0/0", "192.0.2.1", true},
      {"0.0.0.0/0", "::1", false},
      {"::1", "::1", true},
      {"::1", "0.0.0.1", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"::/0", "fe80::1", true},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},  // an IPv4-mapped address is IPv4
      {"::ffff:10.1.2.3", "10.1.2.3", true},    // and so is an IPv4-mapped block
      {"::ffff:10.1.2.3", "::ffff:10.1.2.3", true},
      {"::/0", "::ffff:10.1.2.3", false},
      {"::ffff:0:0/95", "::ffff:10.1.2.3", false},
  };
  for (const auto& c : cases) {
    const auto block = Cidr::parse(c.block);
    ASSERT_TRUE(block) << c.block;
    const Address a = address(c.address);
    ASSERT_NE(a.size, 0U) << c.address;
    EXPECT_EQ(block->contains(a.bytes.data(), a.size), c.in) << c.block << " vs " << c.address;
  }
  // An address of another length (a certificate's IP SAN may hold any) is in no block.
  const auto all = Cidr::parse("0.0.0.0/0");
  ASSERT_TRUE(all);
  const std::array<uint8_t, 8> odd{};
  EXPECT_FALSE(all->contains(odd.data(), odd.size()));
  EXPECT_FALSE(all->contains(odd.data(), 0));
}

}  // namespace
}  // namespace kavrik::util

/*
 * Parsing turns text into address bytes in network order plus a prefix length, and matching
 * compares that many leading bits. Both fold IPv4-mapped IPv6 into plain IPv4, so an IPv4 block
 * matches either form of an address.
 */
#include "util/cidr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

#include "util/strings.h"

namespace kavrik::util {

namespace {

constexpr std::array<uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// True when the first bits of a and b agree.
bool samePrefix(const uint8_t* a, const uint8_t* b, unsigned bits) {
  const unsigned whole = bits / 8;
  if (!std::equal(a, a + whole, b)) {
    return false;
  }
  // At /128 whole is 16, so going on would read past the end of both addresses.
  const unsigned rest = bits % 8;
  if (rest == 0) {
    return true;
  }
  // For /12, whole is 1 and rest is 4: the mask is 0xf0, and the second byte's low four bits are
  // ignored.
  const auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

std::optional<Cidr> Cidr::parse(std::string_view text) {
  // inet_pton reads up to a NUL: "10.0.0.1\0x" is no address.
  if (text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const size_t slash = text.find('/');
  const std::string host(text.substr(0, slash));
  Cidr b;
  b.v4 = ::inet_pton(AF_INET, host.c_str(), b.bytes.data()) == 1;
  if (!b.v4 && ::inet_pton(AF_INET6, host.c_str(), b.bytes.data()) != 1) {
    return std::nullopt;
  }
  b.bits = b.v4 ? 32 : 128;
  if (slash != std::string_view::npos) {
    const auto bits = parseDecimal(text.substr(slash + 1), b.bits);
    if (!bits) {
      return std::nullopt;
    }
    b.bits = *bits;
  }
  if (!b.v4 && b.bits >= 96 && std::equal(kMapped.begin(), kMapped.end(), b.bytes.begin())) {
    std::copy(b.bytes.begin() + 12, b.bytes.end(), b.bytes.begin());
    std::fill(b.bytes.begin() + 4, b.bytes.end(), 0);
    b.bits -= 96;
    b.v4 = true;
  }
  return b;
}

bool Cidr::contains(const uint8_t* addr, size_t size) const {
  if (size == 16 && std::equal(kMapped.begin(), kMapped.end(), addr)) {
    addr += kMapped.size();
    size = 4;
  }
  return size == (v4 ? 4U : 16U) && samePrefix(bytes.data(), addr, bits);
}

}  // namespace kavrik::util

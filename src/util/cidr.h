// IP address blocks, IPv4 and IPv6: an address ("10.0.0.7", "::1") or a CIDR block
// ("10.0.0.0/8", "2001:db8::/32"), as the address lists and the IP identity rules take them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kavrik::util {

struct Cidr {
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first four
  unsigned bits = 0;                // the prefix length
  bool v4 = false;

  // An address is the block of its own family's full length; the prefix length is decimal
  // digits without a leading zero, at most 32 or 128. Bits set below the prefix are ignored.
  // An IPv4-mapped block of /96 or longer ("::ffff:10.0.0.0/104") is kept as the IPv4 block
  // it covers. None for anything else (no blanks, no brackets, no zone).
  static std::optional<Cidr> parse(std::string_view text);

  // Whether the address of size bytes (4 or 16) lies in the block; an IPv4-mapped IPv6
  // address counts as the IPv4 address it holds. An address of another size never does.
  bool contains(const uint8_t* addr, size_t size) const;
};

}  // namespace kavrik::util

// Lists of addresses and CIDR blocks, IPv4 and IPv6 (`listen.allow-from`, `listen.deny-from`,
// `listen.proxy-from`), decoded once when a tunnel's settings are checked and asked per
// connection.
#pragma once

#include <asio/ip/address.hpp>
#include <string>
#include <vector>

#include "util/cidr.h"
#include "util/error.h"

namespace kavrik::ops {

class AddressList {
 public:
  // Each entry an address ("10.0.0.7", "::1") or a block ("10.0.0.0/8", "2001:db8::/32"),
  // blanks around it ignored; bits set below the prefix are ignored too. key names the list in
  // the error: `invalid allow-from entry "10.0.0.256" (an address or CIDR)`.
  static Result<AddressList> parse(const std::vector<std::string>& entries, const char* key);

  bool empty() const { return blocks_.empty(); }
  // An IPv4-mapped IPv6 address (a dual-stack listener's IPv4 peer) matches IPv4 entries, and
  // an IPv4 address matches IPv4-mapped entries.
  bool contains(const asio::ip::address& a) const;

 private:
  std::vector<util::Cidr> blocks_;
};

}  // namespace kavrik::ops

#include "ops/address_list.h"

#include <arpa/inet.h>

#include <algorithm>

#include "util/strings.h"
#include "util/unicode.h"

namespace kavrik::ops {

namespace {

// True when the first bits of a and b agree.
bool samePrefix(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, unsigned bits) {
  const unsigned whole = bits / 8;
  if (!std::equal(a.begin(), a.begin() + whole, b.begin())) {
    return false;
  }
  const unsigned rest = bits % 8;
  if (rest == 0) {
    return true;
  }
  const auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

bool parseBits(std::string_view s, unsigned most, unsigned& bits) {
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) {
    return false;
  }
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') {
      return false;
    }
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  bits = v;
  return v <= most;
}

}  // namespace

Result<AddressList> AddressList::parse(const std::vector<std::string>& entries, const char* key) {
  AddressList list;
  for (const std::string& entry : entries) {
    const std::string e(util::trimUnicodeSpace(entry));
    const size_t slash = e.find('/');
    const std::string host = e.substr(0, slash);
    Block b;
    b.v4 = ::inet_pton(AF_INET, host.c_str(), b.bytes.data()) == 1;
    bool ok = b.v4 || ::inet_pton(AF_INET6, host.c_str(), b.bytes.data()) == 1;
    const unsigned most = b.v4 ? 32 : 128;
    if (ok && slash == std::string::npos) {
      b.bits = most;
    } else if (ok) {
      ok = parseBits(std::string_view(e).substr(slash + 1), most, b.bits);
    }
    if (!ok) {
      return Error(std::string("invalid ") + key + " entry " + util::quote(entry) +
                   " (an address or CIDR)");
    }
    // An IPv4-mapped block is kept as the IPv4 block it covers.
    constexpr std::array<uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (!b.v4 && b.bits >= 96 && std::equal(kMapped.begin(), kMapped.end(), b.bytes.begin())) {
      std::copy(b.bytes.begin() + 12, b.bytes.end(), b.bytes.begin());
      std::fill(b.bytes.begin() + 4, b.bytes.end(), 0);
      b.bits -= 96;
      b.v4 = true;
    }
    list.blocks_.push_back(b);
  }
  return list;
}

bool AddressList::contains(const asio::ip::address& address) const {
  asio::ip::address a = address;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  std::array<uint8_t, 16> bytes{};
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), bytes.begin());
  } else {
    bytes = a.to_v6().to_bytes();
  }
  return std::any_of(blocks_.begin(), blocks_.end(), [&](const Block& b) {
    return b.v4 == a.is_v4() && samePrefix(b.bytes, bytes, b.bits);
  });
}

}  // namespace kavrik::ops

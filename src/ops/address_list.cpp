#include "ops/address_list.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "util/strings.h"
#include "util/unicode.h"

namespace kavrik::ops {

Result<AddressList> AddressList::parse(const std::vector<std::string>& entries, const char* key) {
  AddressList list;
  for (const std::string& entry : entries) {
    const auto block = util::Cidr::parse(util::trimUnicodeSpace(entry));
    if (!block) {
      return Error(std::string("invalid ") + key + " entry " + util::quote(entry) +
                   " (an address or CIDR)");
    }
    list.blocks_.push_back(*block);
  }
  return list;
}

bool AddressList::contains(const asio::ip::address& a) const {
  std::array<uint8_t, 16> bytes{};
  size_t size = bytes.size();
  if (a.is_v4()) {
    const auto v4 = a.to_v4().to_bytes();
    std::copy(v4.begin(), v4.end(), bytes.begin());
    size = v4.size();
  } else {
    bytes = a.to_v6().to_bytes();
  }
  return std::any_of(blocks_.begin(), blocks_.end(),
                     [&](const util::Cidr& b) { return b.contains(bytes.data(), size); });
}

}  // namespace kavrik::ops

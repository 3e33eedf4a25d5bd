// Session-ticket keys as a key file holds them: base64 lines of 80 bytes each, a 16-byte key
// name, a 32-byte AES key and a 32-byte HMAC key (the layout HAProxy's key files use).
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace kavrik::pki {

struct TicketKey {
  std::array<unsigned char, 16> name{};
  std::array<unsigned char, 32> aes{};
  std::array<unsigned char, 32> hmac{};

  TicketKey() = default;
  TicketKey(const TicketKey&) = default;
  TicketKey& operator=(const TicketKey&) = default;
  ~TicketKey();
};

inline constexpr size_t kTicketKeySize = 80;

// The keys of a key file's text, in its order (the first encrypts new tickets). Blank lines
// are passed over and each line is trimmed; any other line must be the base64 form of 80
// bytes. Fails, naming the line, on one that is not; and on a text without any key.
Result<std::vector<TicketKey>> parseTicketKeys(std::string_view text);

}  // namespace kavrik::pki

// PEM blocks: "-----BEGIN TYPE-----", optional "Key: value" header lines, base64 data,
// "-----END TYPE-----".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/secret.h"

namespace kavrik::pki {

struct PemBlock {
  std::string type;
  // Header lines in order, key and value trimmed of white space.
  std::vector<std::pair<std::string, std::string>> headers;
  // The decoded data; it may be key material, so it is wiped when dropped.
  util::Secret bytes;

  // The value of the last header line with this key.
  std::optional<std::string_view> header(std::string_view key) const;
};

// Finds the first well-formed block in text. Text before it is skipped, and so is a
// malformed block (bad base64, an END line of another type, ...): the search goes on after
// its BEGIN line. *rest receives the text after the block, or all of text when there is none.
std::optional<PemBlock> decodePem(std::string_view text, std::string_view* rest = nullptr);

}  // namespace kavrik::pki

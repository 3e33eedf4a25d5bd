/*
 * Turns the text of a ticket key file into key records. Each line is trimmed, decoded from base64
 * and cut by fixed offsets into its three parts. The first bad line ends the parse with an error,
 * so callers get the whole list or none of it. Decoded bytes are wiped from the temporary buffer,
 * and each record wipes itself on destruction.
 */
#include "pki/ticket_keys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>

namespace kavrik::pki {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && isBlank(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

// The bytes of a padded base64 text, or an empty result for one that is not base64.
std::vector<unsigned char> decodeBase64(std::string_view s) {
  if (s.empty() || s.size() % 4 != 0) {
    return {};
  }
  const size_t pad = s.ends_with("==") ? 2 : s.ends_with('=') ? 1 : 0;
  // EVP_DecodeBlock turns padding into zero bytes, so a "=" before the end has to be refused here.
  if (std::find(s.begin(), s.end() - static_cast<long>(pad), '=') !=
      s.end() - static_cast<long>(pad)) {
    return {};
  }
  std::vector<unsigned char> out(s.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()),
                                static_cast<int>(s.size()));
  if (n < 0 || static_cast<size_t>(n) != out.size()) {
    OPENSSL_cleanse(out.data(), out.size());
    return {};
  }
  // An 80-byte key is 108 characters with one "=": 108 / 4 * 3 = 81 bytes, less 1 of padding.
  out.resize(out.size() - pad);
  return out;
}

}  // namespace

// Also runs on the old elements when a growing vector copies its keys to new storage.
TicketKey::~TicketKey() {
  OPENSSL_cleanse(name.data(), name.size());
  OPENSSL_cleanse(aes.data(), aes.size());
  OPENSSL_cleanse(hmac.data(), hmac.size());
}

Result<std::vector<TicketKey>> parseTicketKeys(std::string_view text) {
  std::vector<TicketKey> keys;
  int lineNo = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Counted before blank lines are skipped, so errors give the line's position in the file.
    ++lineNo;
    if (line.empty()) {
      continue;
    }
    std::vector<unsigned char> raw = decodeBase64(line);
    const size_t size = raw.size();
    if (size == kTicketKeySize) {
      TicketKey& k = keys.emplace_back();
      std::copy_n(raw.begin(), k.name.size(), k.name.begin());
      std::copy_n(raw.begin() + 16, k.aes.size(), k.aes.begin());
      std::copy_n(raw.begin() + 48, k.hmac.size(), k.hmac.begin());
    }
    OPENSSL_cleanse(raw.data(), raw.size());
    if (size == kTicketKeySize) {
      continue;
    }
    const std::string where = "line " + std::to_string(lineNo) + ": ";
    // Blank lines never get here, so an empty result means that decoding failed.
    if (size == 0) {
      return Error(where + "not a base64 text");
    }
    return Error(where + "a key of " + std::to_string(size) +
                 " bytes, where 80 are needed (16-byte name, 32-byte AES key, 32-byte HMAC key)");
  }
  if (keys.empty()) {
    return Error("no ticket key in the file");
  }
  return keys;
}

}  // namespace kavrik::pki

#include "pki/pem.h"

#include <algorithm>
#include <array>

#include "util/strings.h"

namespace kavrik::pki {
namespace {

constexpr std::string_view kBegin = "\n-----BEGIN ";
constexpr std::string_view kEnd = "\n-----END ";
constexpr std::string_view kDashes = "-----";
// Real blocks carry two or three header lines. The bound keeps a text made of many
// "BEGIN" lines that look like headers from costing quadratic time.
constexpr size_t kMaxHeaders = 64;

// One line without its line feed and trailing blanks, tabs and carriage return; and the rest.
std::pair<std::string_view, std::string_view> getLine(std::string_view data) {
  size_t i = data.find('\n');
  size_t j = 0;
  if (i == std::string_view::npos) {
    i = data.size();
    j = i;
  } else {
    j = i + 1;
    if (i > 0 && data[i - 1] == '\r') {
      --i;
    }
  }
  std::string_view line = data.substr(0, i);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  return {line, data.substr(j)};
}

constexpr std::array<int, 256> kBase64 = [] {
  std::array<int, 256> t{};
  for (auto& v : t) {
    v = -1;
  }
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) {
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  }
  return t;
}();

// Standard base64 with padding; blanks, tabs, carriage returns and line feeds are skipped
// anywhere. Stops at the first bad character, so a failing candidate costs little: out grows
// with what is decoded, never with the size of in, which may run to the end of the text.
bool decodeBase64(std::string_view in, util::Secret& out) {
  out.clear();
  std::array<int, 4> quad{};
  size_t n = 0;        // characters of the current quantum
  size_t pad = 0;      // "=" in the current quantum
  bool ended = false;  // a padded quantum ends the data
  for (char ch : in) {
    if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n') {
      continue;
    }
    if (ended) {
      return false;
    }
    if (ch == '=') {
      if (n < 2) {
        return false;
      }
      ++pad;
      quad[n++] = 0;
    } else {
      const int v = kBase64[static_cast<unsigned char>(ch)];
      if (v < 0 || pad > 0) {
        return false;
      }
      quad[n++] = v;
    }
    if (n == 4) {
      const std::array<char, 3> b = {static_cast<char>((quad[0] << 2) | (quad[1] >> 4)),
                                     static_cast<char>(((quad[1] & 0xF) << 4) | (quad[2] >> 2)),
                                     static_cast<char>(((quad[2] & 0x3) << 6) | quad[3])};
      out.append(std::string_view(b.data(), 3 - pad));
      ended = pad > 0;
      n = 0;
      pad = 0;
    }
  }
  return n == 0;
}

}  // namespace

std::optional<std::string_view> PemBlock::header(std::string_view key) const {
  const auto last =
      std::find_if(headers.rbegin(), headers.rend(), [&](const auto& h) { return h.first == key; });
  if (last == headers.rend()) {
    return std::nullopt;
  }
  return std::string_view(last->second);
}

std::optional<PemBlock> decodePem(std::string_view data, std::string_view* restOut) {
  auto none = [&]() -> std::optional<PemBlock> {
    if (restOut != nullptr) {
      *restOut = data;
    }
    return std::nullopt;
  };
  // The first END marker at or after some offset; offsets searched only grow, so it is reused
  // while it lies ahead.
  size_t endAt = std::string_view::npos;
  std::string_view rest = data;
  for (;;) {
    if (rest.starts_with(kBegin.substr(1))) {
      rest.remove_prefix(kBegin.size() - 1);
    } else {
      const size_t i = rest.find(kBegin);
      if (i == std::string_view::npos) {
        return none();
      }
      rest.remove_prefix(i + kBegin.size());
    }
    auto [typeLine, afterType] = getLine(rest);
    rest = afterType;
    if (!typeLine.ends_with(kDashes)) {
      continue;
    }
    typeLine.remove_suffix(kDashes.size());

    std::vector<std::pair<std::string_view, std::string_view>> headers;
    bool tooMany = false;
    for (;;) {
      if (rest.empty()) {
        return none();
      }
      auto [line, next] = getLine(rest);
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) {
        break;
      }
      if (headers.size() == kMaxHeaders) {
        tooMany = true;
        break;
      }
      headers.emplace_back(util::trim(line.substr(0, colon)), util::trim(line.substr(colon + 1)));
      rest = next;
    }
    if (tooMany) {
      continue;
    }

    size_t endIndex = 0;
    size_t trailerIndex = 0;
    if (headers.empty() && rest.starts_with(kEnd.substr(1))) {
      trailerIndex = kEnd.size() - 1;
    } else {
      const auto restOffset = static_cast<size_t>(rest.data() - data.data());
      if (endAt == std::string_view::npos || endAt < restOffset) {
        const size_t i = rest.find(kEnd);
        if (i == std::string_view::npos) {
          return none();  // no later candidate can find an END line either
        }
        endAt = restOffset + i;
      }
      endIndex = endAt - restOffset;
      trailerIndex = endIndex + kEnd.size();
    }
    std::string_view trailer = rest.substr(trailerIndex);
    const size_t trailerLen = typeLine.size() + kDashes.size();
    if (trailer.size() < trailerLen) {
      continue;
    }
    const std::string_view restOfEndLine = trailer.substr(trailerLen);
    trailer = trailer.substr(0, trailerLen);
    if (!trailer.starts_with(typeLine) || !trailer.ends_with(kDashes)) {
      continue;
    }
    if (!getLine(restOfEndLine).first.empty()) {
      continue;
    }
    PemBlock block;
    if (!decodeBase64(rest.substr(0, endIndex), block.bytes)) {
      continue;
    }
    block.type = std::string(typeLine);
    for (const auto& [k, v] : headers) {
      block.headers.emplace_back(std::string(k), std::string(v));
    }
    if (restOut != nullptr) {
      *restOut = getLine(rest.substr(endIndex + kEnd.size() - 1)).second;
    }
    return block;
  }
}

}  // namespace kavrik::pki

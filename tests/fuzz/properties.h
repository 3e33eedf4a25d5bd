// Properties checked by the fuzz targets, shared with the unit test that replays the kept
// inputs. Each returns an empty text when the property holds, else what went wrong.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/preprocess.h"
#include "display/render.h"
#include "ops/proxy_header.h"
#include "tls/hello_peek.h"

namespace kavrik::fuzz {

inline size_t lineCount(std::string_view s) {
  size_t n = 1;
  for (char c : s) {
    n += c == '\n' ? 1 : 0;
  }
  return n;
}

// The byte at a place of a file, or -1 when the file has no such place.
inline int byteAt(std::string_view text, const config::SourcePlace& place) {
  size_t start = 0;
  for (int n = 1; n < place.line; ++n) {
    start = text.find('\n', start);
    if (start == std::string_view::npos) {
      return -1;
    }
    ++start;
  }
  const size_t end = std::min(text.find('\n', start), text.size());
  if (place.column < 1 || start + place.column - 1 >= end) {
    return -1;
  }
  return static_cast<unsigned char>(text[start + place.column - 1]);
}

// The input is a small tree of files separated by "\n@@\n": the first is /f/top.json, the
// k-th after it /f/k, so that "%1" includes it. A success holds no line feed, and its first,
// middle and last bytes come from places of these files that hold them; a syntax error
// names one of these files and a line that the file has.
inline std::string preprocessProperty(std::string_view input) {
  std::map<std::string, std::string> files;
  size_t pos = 0;
  for (int k = 0;; ++k) {
    const size_t sep = input.find("\n@@\n", pos);
    const std::string name = k == 0 ? "/f/top.json" : "/f/" + std::to_string(k);
    files[name] = std::string(input.substr(pos, sep == std::string_view::npos ? sep : sep - pos));
    if (sep == std::string_view::npos) {
      break;
    }
    pos = sep + 4;
  }
  auto reader = [&](const std::string& path) -> Result<std::string> {
    if (path == "/f" || path == "/") {
      return Error(path + " isn't a file");
    }
    auto it = files.find(path);
    if (it == files.end()) {
      return Error("stat " + path + ": no such file or directory", true);
    }
    return it->second;
  };
  Result<std::string> got = config::preprocessWith(files["/f/top.json"], "/f/top.json", reader);
  if (got) {
    if (got->find('\n') != std::string::npos) {
      return "line feed in the plain text";
    }
    for (const size_t offset : {size_t{0}, got->size() / 2, got->size() - 1}) {
      if (got->empty()) {
        break;
      }
      const std::optional<config::SourcePlace> place =
          config::placeOf(files["/f/top.json"], "/f/top.json", reader, offset);
      if (!place || !files.count(place->path) ||
          byteAt(files[place->path], *place) != static_cast<unsigned char>((*got)[offset])) {
        return "byte " + std::to_string(offset) + " of the plain text placed wrongly";
      }
    }
    return config::placeOf(files["/f/top.json"], "/f/top.json", reader, got->size())
               ? ""
               : "no place for the end of the plain text";
  }
  const std::string& text = got.error().text;
  if (got.error().notExist || text.ends_with(" isn't a file")) {
    return "";
  }
  const size_t in = text.rfind(" in line ");
  const size_t of = text.rfind(" of file ");
  if (in == std::string::npos || of == std::string::npos || of < in) {
    return "error without line and file: " + text;
  }
  const std::string number = text.substr(in + 9, of - in - 9);
  const std::string file = text.substr(of + 9);
  char* end = nullptr;
  const unsigned long line = std::strtoul(number.c_str(), &end, 10);
  auto it = files.find(file);
  if (number.empty() || *end != '\0' || it == files.end() || line < 1 ||
      line > lineCount(it->second)) {
    return "error naming a wrong place: " + text;
  }
  return "";
}

inline std::string stripColour(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      size_t j = i + 2;
      while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == ';')) {
        ++j;
      }
      if (j < s.size() && s[j] == 'm') {
        i = j;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Texts without escape characters whose "]," and "}," lines end in their comma: the one
// place where the coloured form cuts a line's last byte rather than its comma.
inline bool colourMatchesPlain(std::string_view text) {
  if (text.find('\x1b') != std::string_view::npos) {
    return false;
  }
  size_t pos = 0;
  for (;;) {
    const size_t nl = text.find('\n', pos);
    const std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    const size_t b = line.find_first_not_of(' ');
    const std::string_view t = b == std::string_view::npos
                                   ? std::string_view{}
                                   : line.substr(b, line.find_last_not_of(' ') - b + 1);
    if ((t == "]," || t == "},") && line.back() != ',') {
      return false;
    }
    if (nl == std::string_view::npos) {
      return true;
    }
    pos = nl + 1;
  }
}

// The first two bytes choose the width (-1023 to 1023, negative ones included; the display
// uses 120), the third the column; the rest is the text. Stripped of its colour, ColorJSON's
// text is PlainJSON's plus a line feed.
inline std::string renderProperty(std::string_view input) {
  if (input.size() < 3) {
    return "";
  }
  const auto* d = reinterpret_cast<const uint8_t*>(input.data());
  const int width = static_cast<int16_t>((d[0] << 8 | d[1]) & 0x83ff) % 1024;
  const int column = d[2];
  const std::string_view text = input.substr(3);

  const std::string plain = display::PlainJSON(text, width);
  const std::string colour = display::ColorJSON(text, "", width);
  (void)display::multiLines(text, column, width, "M");
  (void)display::decodeEscapeText(text);
  if (colourMatchesPlain(text) && stripColour(colour) != plain + "\n") {
    return "coloured text differs from the plain one";
  }
  return "";
}

// The first byte picks what the listener expects, the rest is what a peer sends first. A
// header is no longer than its version allows and is read the same from its own bytes; every
// shorter beginning of it asks for more; the addresses and TLVs it names go out again in the
// header kavrik sends and read back the same; bytes refused stay refused whatever follows.
inline std::string proxyHeaderProperty(std::string_view input) {
  using ops::ProxyParse;
  if (input.empty()) {
    return "";
  }
  const auto expect = static_cast<ops::ProxyExpect>(static_cast<unsigned char>(input[0]) % 4);
  const std::string_view data = input.substr(1);
  const ProxyParse p = ops::parseProxyHeader(data, expect);
  if (p.state == ProxyParse::State::Failed) {
    if (*p.what == '\0') {
      return "a refusal without a reason";
    }
    const std::string more = std::string(data) + "\r\n" + std::string(20, '\0');
    if (ops::parseProxyHeader(more, expect).state != ProxyParse::State::Failed) {
      return "a refusal undone by later bytes";
    }
    return "";
  }
  if (p.state == ProxyParse::State::More) {
    return data.size() < ops::kMaxProxyV2 ? "" : "more asked after the longest header";
  }
  const size_t n = p.header.length;
  const bool v1 = data[0] == 'P';
  if (n == 0 || n > data.size() || n > (v1 ? ops::kMaxProxyV1 : ops::kMaxProxyV2)) {
    return "a header of a length out of bounds";
  }
  const ProxyParse own = ops::parseProxyHeader(data.substr(0, n), expect);
  if (own.state != ProxyParse::State::Done || own.header.length != n ||
      own.header.tlvs != p.header.tlvs || own.header.source != p.header.source) {
    return "the header reads differently from its own bytes";
  }
  for (size_t cut : {size_t{0}, n / 2, n - 1}) {
    if (ops::parseProxyHeader(data.substr(0, cut), expect).state != ProxyParse::State::More) {
      return "a beginning of a header refused";
    }
  }
  if (p.header.addresses) {
    const std::string out = ops::encodeProxyHeader(ops::ProxyVersion::V2, p.header.source,
                                                   p.header.destination, nullptr, p.header.tlvs);
    const ProxyParse back = ops::parseProxyHeader(out, ops::ProxyExpect::V2);
    // An IPv4-mapped pair goes out as IPv4: the same addresses.
    const auto plain = [](const asio::ip::tcp::endpoint& e) {
      const asio::ip::address a = e.address();
      return asio::ip::tcp::endpoint(
          a.is_v6() && a.to_v6().is_v4_mapped()
              ? asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()))
              : a,
          e.port());
    };
    const auto same = [&](const asio::ip::tcp::endpoint& got, const asio::ip::tcp::endpoint& want) {
      return plain(got) == plain(want);
    };
    if (back.state != ProxyParse::State::Done || back.header.length != out.size() ||
        !same(back.header.source, p.header.source) ||
        !same(back.header.destination, p.header.destination) || back.header.tlvs != p.header.tlvs) {
      return "the header sent on does not say what was received";
    }
  }
  return "";
}

// The input as the first bytes of a connection, peeked for its ClientHello under the usual cap
// and under caps that cut it. For each: bytes past the cap change nothing (they are never read,
// and each peek gets a copy of exactly the bytes it may read, for the sanitizer to watch); a
// wait for more happens only below the cap; and a decision on a shorter start (a few of them)
// is the one on the whole input, since more bytes never change a final state.
inline std::string helloPeekProperty(std::string_view input) {
  const auto peek = [](std::string_view bytes, size_t cap) {
    const std::vector<uint8_t> copy(bytes.begin(), bytes.begin() + std::min(bytes.size(), cap));
    return tls::peekClientHello(copy, cap);
  };
  const auto same = [](const tls::HelloPeek& a, const tls::HelloPeek& b) {
    return a.state == b.state && a.serverName == b.serverName;
  };
  for (const size_t cap :
       {tls::kHelloCap, input.size() / 2, input.size() > 0 ? input.size() - 1 : 0}) {
    const std::vector<uint8_t> whole(input.begin(), input.end());
    const tls::HelloPeek got = tls::peekClientHello(whole, cap);
    if (!same(got, peek(input, cap))) {
      return "the bytes past the cap of " + std::to_string(cap) + " changed the outcome";
    }
    if (got.state == tls::HelloState::NeedMore && input.size() >= cap) {
      return "waits for more at the cap of " + std::to_string(cap);
    }
    if (got.serverName && got.serverName->size() > std::min(input.size(), cap)) {
      return "a server name longer than what was read";
    }
    for (const size_t n : {size_t{1}, size_t{5}, size_t{9}, input.size() / 2,
                           input.size() > 0 ? input.size() - 1 : 0}) {
      const tls::HelloPeek early = peek(input.substr(0, std::min(n, input.size())), cap);
      if (early.state != tls::HelloState::NeedMore && !same(early, got)) {
        return "the decision on the first " + std::to_string(n) + " bytes changed later";
      }
    }
  }
  return "";
}

}  // namespace kavrik::fuzz

#include "tls/hello_peek.h"

#include <algorithm>
#include <vector>

namespace kavrik::tls {
namespace {

constexpr uint8_t kHandshakeRecord = 22;
constexpr uint8_t kClientHello = 1;
constexpr size_t kRecordHeader = 5;
constexpr size_t kMessageHeader = 4;
constexpr size_t kMaxFragment = 16384;  // a plaintext record's most
constexpr uint16_t kServerNameExtension = 0;
constexpr uint8_t kHostName = 0;

// A cursor over bytes that never moves past their end: a read that does not fit fails, and
// so does every read after it.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> bytes) : rest_(bytes) {}

  bool ok() const { return ok_; }
  bool empty() const { return rest_.empty(); }

  size_t number(size_t width) {
    if (!ok_ || rest_.size() < width) {
      ok_ = false;
      return 0;
    }
    size_t v = 0;
    for (size_t i = 0; i < width; ++i) {
      v = v << 8 | rest_[i];
    }
    rest_ = rest_.subspan(width);
    return v;
  }

  std::span<const uint8_t> take(size_t n) {
    if (!ok_ || rest_.size() < n) {
      ok_ = false;
      return {};
    }
    const std::span<const uint8_t> got = rest_.first(n);
    rest_ = rest_.subspan(n);
    return got;
  }

  size_t size() const { return rest_.size(); }
  std::span<const uint8_t> rest() const { return rest_; }

  // The bytes of a vector with a length of width bytes in front of it; a cursor that has
  // failed when they do not fit.
  Cursor vector(size_t width) {
    const size_t n = number(width);
    const std::span<const uint8_t> bytes = take(n);
    return {bytes, ok_};
  }

 private:
  Cursor(std::span<const uint8_t> bytes, bool ok) : rest_(bytes), ok_(ok) {}

  std::span<const uint8_t> rest_;
  bool ok_ = true;
};

HelloPeek notTls() { return HelloPeek{HelloState::NotTls, std::nullopt}; }

// The ClientHello's body: version, random, session ID, cipher suites, compression methods and,
// unless the body ends before them, its extensions, with nothing after them.
HelloPeek parseBody(std::span<const uint8_t> body) {
  constexpr size_t kVersionAndRandom = 2 + 32;
  constexpr size_t kMaxSessionId = 32;
  Cursor in(body);
  in.take(kVersionAndRandom);
  const Cursor sessionId = in.vector(1);
  const Cursor suites = in.vector(2);
  const Cursor compressions = in.vector(1);
  if (!in.ok() || sessionId.size() > kMaxSessionId || suites.size() < 2 || suites.size() % 2 != 0 ||
      compressions.empty()) {
    return notTls();
  }
  HelloPeek hello{HelloState::Hello, std::nullopt};
  if (in.empty()) {
    return hello;  // a hello without extensions
  }
  Cursor extensions = in.vector(2);
  if (!in.ok() || !in.empty()) {
    return notTls();
  }
  bool named = false;
  while (!extensions.empty()) {
    const size_t type = extensions.number(2);
    Cursor data = extensions.vector(2);
    if (!extensions.ok()) {
      return notTls();
    }
    if (type != kServerNameExtension) {
      continue;
    }
    if (named) {
      return notTls();  // the extension twice
    }
    named = true;
    // As a TLS server reads it: a list of exactly one entry, a host name.
    Cursor list = data.vector(2);
    const size_t nameType = list.number(1);
    const Cursor name = list.vector(2);
    if (!data.ok() || !data.empty() || !list.ok() || !list.empty() || nameType != kHostName) {
      return notTls();
    }
    const std::span<const uint8_t> bytes = name.rest();
    hello.serverName.emplace(bytes.begin(), bytes.end());
  }
  return hello;
}

}  // namespace

HelloPeek peekClientHello(std::span<const uint8_t> peeked, size_t cap) {
  const std::span<const uint8_t> in = peeked.first(std::min(peeked.size(), cap));
  std::vector<uint8_t> message;  // the handshake message, from the records' fragments
  size_t pos = 0;
  while (true) {
    // A record header, judged on what of it has come; but first whether it can come at all,
    // which does not depend on what has, so that more bytes do not change the decision.
    if (pos + kRecordHeader > cap) {
      return HelloPeek{HelloState::TooLong, std::nullopt};
    }
    const size_t have = in.size() - pos;
    if ((have > 0 && in[pos] != kHandshakeRecord) || (have > 1 && in[pos + 1] != 3)) {
      return notTls();
    }
    if (have < kRecordHeader) {
      return HelloPeek{HelloState::NeedMore, std::nullopt};
    }
    const size_t length = size_t{in[pos + 3]} << 8 | in[pos + 4];
    if (length == 0 || length > kMaxFragment) {
      return notTls();
    }
    pos += kRecordHeader;
    const size_t got = std::min(length, in.size() - pos);
    message.insert(message.end(), in.begin() + static_cast<ptrdiff_t>(pos),
                   in.begin() + static_cast<ptrdiff_t>(pos + got));
    pos += got;
    if (!message.empty() && message[0] != kClientHello) {
      return notTls();
    }
    if (message.size() >= kMessageHeader) {
      const size_t body = size_t{message[1]} << 16 | size_t{message[2]} << 8 | message[3];
      if (message.size() >= kMessageHeader + body) {
        return parseBody(std::span<const uint8_t>(message).subspan(kMessageHeader, body));
      }
      // The rest of the message comes after what has come, record headers aside.
      const size_t end = pos + kMessageHeader + body - message.size();
      if (end > cap) {
        return HelloPeek{HelloState::TooLong, std::nullopt};
      }
    }
    if (got < length) {
      // The record goes on past what has come, and maybe past the cap.
      return HelloPeek{pos < cap ? HelloState::NeedMore : HelloState::TooLong, std::nullopt};
    }
  }
}

}  // namespace kavrik::tls

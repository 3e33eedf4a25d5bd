// The JSON form of the configuration records: a decoder driven by nlohmann's SAX events and
// an indenting encoder. Both walk the same field tables, so keys and order cannot drift apart.
#include "config/json_codec.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "console/format.h"
#include "util/strings.h"
#include "util/unicode.h"

namespace kavrik::config {
namespace {

// ---- Field tables -------------------------------------------------------------------------
// Each calls f(key, member, role) for every field in declaration order.

// Loaded fields are filled in by credential loading and missing from the display view.
// Extension fields come after a record's other fields and are written only when set, so a
// configuration that uses none of them encodes as it always did. A loaded extension field is
// both.
enum class Role { Plain, Loaded, Extension, LoadedExtension };
using enum Role;

constexpr bool loaded(Role r) { return r == Loaded || r == LoadedExtension; }
constexpr bool extension(Role r) { return r == Extension || r == LoadedExtension; }

template <class R, class Want>
concept RecordOf = std::is_same_v<std::remove_const_t<R>, Want>;

template <RecordOf<CertKeyPair> R, class F>
void fields(R& r, F&& f) {
  f("cert", r.CertFile, Plain);
  f("key", r.KeyFile, Plain);
  f("cert_pem", r.CertPem, Loaded);
  f("key_pem", r.KeyPem, Loaded);
  f("passphrase", r.Passphrase, Plain);
}

template <RecordOf<CertItem> R, class F>
void fields(R& r, F&& f) {
  f("cert", r.CertFile, Plain);
  f("cert_pem", r.CertPem, Plain);
}

template <RecordOf<TCPListen> R, class F>
void fields(R& r, F&& f) {
  f("address", r.Addr, Plain);
  f("port", r.Port, Plain);
  f("certs", r.Certs, Plain);
  f("client-auth", r.ClientAuth, Plain);
  f("client-verify", r.ClientVerify, Plain);
  f("ca", r.CACerts, Plain);
  f("ca_pem", r.CADatas, Loaded);
  f("custom", r.Custom, Plain);
  f("handshake-timeout", r.HandshakeTimeout, Extension);
  f("max-connections", r.MaxConnections, Extension);
  f("ticket-keys", r.TicketKeys, Extension);
  f("ticket-keys_data", r.TicketKeysData, LoadedExtension);
  f("ticket-lifetime", r.TicketLifetime, Extension);
  f("allow-cn", r.AllowCN, Extension);
  f("allow-dns", r.AllowDNS, Extension);
  f("allow-uri", r.AllowURI, Extension);
  f("allow-email", r.AllowEmail, Extension);
  f("allow-ip", r.AllowIP, Extension);
  f("verify-depth", r.VerifyDepth, Extension);
  f("crl", r.CRLFiles, Extension);
  f("crl_pem", r.CRLDatas, LoadedExtension);
  f("crl-check", r.CRLCheck, Extension);
  f("proxy-protocol", r.ProxyProtocol, Extension);
  f("proxy-from", r.ProxyFrom, Extension);
  f("allow-from", r.AllowFrom, Extension);
  f("deny-from", r.DenyFrom, Extension);
  f("unix", r.Unix, Extension);
  f("unix-mode", r.UnixMode, Extension);
  f("server-names", r.ServerNames, Extension);
}

template <RecordOf<TCPConnect> R, class F>
void fields(R& r, F&& f) {
  f("address", r.Addr, Plain);
  f("port", r.Port, Plain);
  f("timeout", r.Timeout, Plain);
  f("tls", r.ConnectTLS, Plain);
  f("server-name", r.ServerName, Plain);
  f("certs", r.Certs, Plain);
  f("server-verify", r.ServerVerify, Plain);
  f("ca", r.CACerts, Plain);
  f("ca_pem", r.CADatas, Loaded);
  f("custom", r.Custom, Plain);
  f("proxy-protocol", r.ProxyProtocol, Extension);
  f("verify-cn", r.VerifyCN, Extension);
  f("verify-dns", r.VerifyDNS, Extension);
  f("verify-uri", r.VerifyURI, Extension);
  f("verify-depth", r.VerifyDepth, Extension);
  f("crl", r.CRLFiles, Extension);
  f("crl_pem", r.CRLDatas, LoadedExtension);
  f("crl-check", r.CRLCheck, Extension);
  f("unix", r.Unix, Extension);
  f("alternates", r.Alternates, Extension);
  f("failover", r.Failover, Extension);
  f("fail-timeout", r.FailTimeout, Extension);
}

template <RecordOf<Alternate> R, class F>
void fields(R& r, F&& f) {
  f("address", r.Addr, Plain);
  f("port", r.Port, Plain);
  f("unix", r.Unix, Extension);
  f("server-name", r.ServerName, Extension);
}

template <RecordOf<Tunnel> R, class F>
void fields(R& r, F&& f) {
  f("listen", r.Listen, Plain);
  f("connect", r.Connect, Plain);
  f("idle-timeout", r.IdleTimeout, Extension);
  f("fin-timeout", r.FinTimeout, Extension);
}

template <RecordOf<MetricsListen> R, class F>
void fields(R& r, F&& f) {
  f("address", r.Addr, Plain);
  f("port", r.Port, Plain);
}

template <RecordOf<Config> R, class F>
void fields(R& r, F&& f) {
  f("user", r.User, Plain);
  f("group", r.Group, Plain);
  f("tunnels", r.Tunnels, Plain);
  f("log", r.Log, Extension);
  f("metrics", r.Metrics, Extension);
  f("drain-timeout", r.DrainTimeout, Extension);
  f("pid-file", r.PidFile, Extension);
  f("strict", r.Strict, Extension);
}

// ---- UTF-8 --------------------------------------------------------------------------------

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The code unit of a "\uXXXX" escape starting at s[i], or -1.
long escapedUnit(std::string_view s, size_t i) {
  if (s.size() - i < 6 || s[i] != '\\' || s[i + 1] != 'u') {
    return -1;
  }
  long v = 0;
  for (size_t k = 2; k < 6; ++k) {
    const int h = util::hexValue(s[i + k]);
    if (h < 0) {
      return -1;
    }
    v = v * 16 + h;
  }
  return v;
}

// The parser refuses what administrators' files may well hold: bytes that are not UTF-8, and
// "\u" escapes of lone surrogates. Both stand for U+FFFD in the decoded text, one per bad
// byte or escape, so they are rewritten before parsing. Outside strings a replaced byte is
// still a syntax error. emit(piece, length) takes each piece of the rewritten text with the
// length of the input it stands for, and returns false to end the walk.
template <class Emit>
void rewrite(std::string_view in, Emit emit) {
  bool inString = false;
  size_t i = 0;
  while (i < in.size()) {
    const char c = in[i];
    if (inString && c == '\\') {
      const long unit = escapedUnit(in, i);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        const long low = escapedUnit(in, i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          if (!emit(in.substr(i, 12), 12)) {
            return;
          }
          i += 12;
          continue;
        }
      }
      if (unit >= 0xD800 && unit <= 0xDFFF) {
        if (!emit("\\ufffd", 6)) {
          return;
        }
        i += 6;
        continue;
      }
      const size_t n = std::min<size_t>(2, in.size() - i);
      if (!emit(in.substr(i, n), n)) {
        return;
      }
      i += n;
      continue;
    }
    if (c == '"') {
      inString = !inString;
    }
    char32_t cp = 0;
    const size_t n = util::decodeUtf8(in, i, &cp);
    if (n == 0) {
      if (!emit(kReplacement, 1)) {
        return;
      }
      ++i;
      continue;
    }
    if (!emit(in.substr(i, n), n)) {
      return;
    }
    i += n;
  }
}

std::string sanitize(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  rewrite(in, [&](std::string_view piece, size_t) {
    out.append(piece);
    return true;
  });
  return out;
}

// The offset in the input of the byte at offset of its rewritten text: a byte of a
// replacement maps to the start of what it replaced; the end maps to the end.
size_t inputOffset(std::string_view in, size_t offset) {
  size_t from = 0;  // where the current piece starts, in the input
  size_t to = 0;    // and in the rewritten text
  std::optional<size_t> got;
  rewrite(in, [&](std::string_view piece, size_t length) {
    if (offset - to < piece.size()) {
      got = from + (piece.size() == length ? offset - to : 0);
      return false;
    }
    from += length;
    to += piece.size();
    return true;
  });
  return got ? *got : in.size();
}

// ---- Decoder ------------------------------------------------------------------------------

// Where a value goes; Skip* (null) for a value that no field takes.
struct Skip {};
using Target =
    std::variant<Skip*, std::string*, int32_t*, bool*, Config*, Tunnel*, TCPListen*, TCPConnect*,
                 CertKeyPair*, CertItem*, MetricsListen*, List<Tunnel>*, List<CertKeyPair>*,
                 List<std::string>*, List<CertItem>*, Alternate*, List<Alternate>*>;

template <class T>
constexpr bool kIsRecord =
    std::is_same_v<T, Config> || std::is_same_v<T, Tunnel> || std::is_same_v<T, TCPListen> ||
    std::is_same_v<T, TCPConnect> || std::is_same_v<T, CertKeyPair> ||
    std::is_same_v<T, CertItem> || std::is_same_v<T, MetricsListen> || std::is_same_v<T, Alternate>;

template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<List<T>> : std::true_type {};

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') {
      x = static_cast<char>(x - 'A' + 'a');
    }
    if (y >= 'A' && y <= 'Z') {
      y = static_cast<char>(y - 'A' + 'a');
    }
    if (x != y) {
      return false;
    }
  }
  return true;
}

// The field a key names (an exact match first, then one without regard to letter case), or
// none for a key that names no field of the view.
template <class R>
Target lookup(R& rec, std::string_view key, View view, const char** name) {
  Target found;
  for (int pass = 0; pass < 2 && std::holds_alternative<Skip*>(found); ++pass) {
    fields(rec, [&](const char* k, auto& member, Role role) {
      if (!std::holds_alternative<Skip*>(found) || (loaded(role) && view == View::Display)) {
        return;
      }
      if (pass == 0 ? key == k : equalFold(key, k)) {
        found = &member;
        *name = k;
      }
    });
  }
  return found;
}

const char* expected(const Target& t) {
  return std::visit(
      [](auto* p) {
        using T = std::remove_pointer_t<decltype(p)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return "string";
        } else if constexpr (std::is_same_v<T, int32_t>) {
          return "32-bit integer";
        } else if constexpr (std::is_same_v<T, bool>) {
          return "boolean (true or false)";
        } else if constexpr (IsList<T>::value) {
          return "array";
        } else {
          return "object";
        }
      },
      t);
}

class Decoder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  Decoder(Config& root, View view, std::vector<std::string>* unknownKeys)
      : view_(view), root_(&root), unknown_(unknownKeys) {}

  // The first wrong-kind error, if any; a syntax error found later replaces it.
  Status err;
  // Where in the parsed text a syntax error stopped the parser.
  std::optional<size_t> syntaxAt;

  bool null() override {
    if (skipping()) {
      return true;
    }
    Target t = slot();
    std::visit(
        [](auto* p) {
          if constexpr (IsList<std::remove_pointer_t<decltype(p)>>::value) {
            p->reset();
          }
        },
        t);
    done();
    return true;
  }

  bool boolean(bool val) override {
    return scalar(val ? "true" : "false", [&](Target& t) {
      if (auto* p = std::get_if<bool*>(&t)) {
        **p = val;
        return true;
      }
      return false;
    });
  }

  bool number_integer(number_integer_t val) override { return integer(val, std::to_string(val)); }

  bool number_unsigned(number_unsigned_t val) override {
    // Anything above the signed 32-bit range fails the same way, so clamp before narrowing.
    const auto v = val > static_cast<number_unsigned_t>(std::numeric_limits<int64_t>::max())
                       ? std::numeric_limits<int64_t>::max()
                       : static_cast<int64_t>(val);
    return integer(v, std::to_string(val));
  }

  bool number_float(number_float_t /*val*/, const string_t& s) override {
    return scalar("number " + s, [](Target&) { return false; });
  }

  bool string(string_t& val) override {
    return scalar("string", [&](Target& t) {
      if (auto* p = std::get_if<std::string*>(&t)) {
        **p = std::move(val);
        return true;
      }
      return false;
    });
  }

  bool binary(binary_t& /*val*/) override { return true; }

  bool start_object(std::size_t /*elements*/) override {
    if (skipping()) {
      ++skip_;
      return true;
    }
    Target t = slot();
    if (std::holds_alternative<Skip*>(t)) {
      skip_ = 1;
      return true;
    }
    const bool isObject = std::visit(
        [](auto* p) {
          using T = std::remove_pointer_t<decltype(p)>;
          return kIsRecord<T>;
        },
        t);
    if (!isObject) {
      mismatch("object", t);
      skip_ = 1;
      return true;
    }
    frames_.push_back(Frame{t, false, 0, Target{}, ""});
    return true;
  }

  bool key(string_t& val) override {
    if (skipping()) {
      return true;
    }
    Frame& f = frames_.back();
    const char* name = nullptr;
    f.pending = std::visit(
        [&](auto* p) -> Target {
          using T = std::remove_pointer_t<decltype(p)>;
          if constexpr (kIsRecord<T>) {
            return lookup(*p, val, view_, &name);
          } else {
            return {};
          }
        },
        f.target);
    f.name = name != nullptr ? std::string(name) : val;
    if (name == nullptr && unknown_ != nullptr) {
      // Only this key is named: what its value holds is skipped unread.
      std::string place = where();
      if (std::find(unknown_->begin(), unknown_->end(), place) == unknown_->end()) {
        unknown_->push_back(std::move(place));
      }
    }
    return true;
  }

  bool end_object() override {
    if (skipping()) {
      --skip_;
      if (skip_ == 0) {
        done();
      }
      return true;
    }
    frames_.pop_back();
    done();
    return true;
  }

  bool start_array(std::size_t /*elements*/) override {
    if (skipping()) {
      ++skip_;
      return true;
    }
    Target t = slot();
    if (std::holds_alternative<Skip*>(t)) {
      skip_ = 1;
      return true;
    }
    const bool isList = std::visit(
        [](auto* p) {
          using T = std::remove_pointer_t<decltype(p)>;
          if constexpr (IsList<T>::value) {
            if (!p->has_value()) {
              p->emplace();
            }
            return true;
          } else {
            return false;
          }
        },
        t);
    if (!isList) {
      mismatch("array", t);
      skip_ = 1;
      return true;
    }
    frames_.push_back(Frame{t, true, 0, Target{}, ""});
    return true;
  }

  bool end_array() override {
    if (skipping()) {
      --skip_;
      if (skip_ == 0) {
        done();
      }
      return true;
    }
    // Elements past the ones just decoded belong to an earlier value of this key.
    Frame& f = frames_.back();
    std::visit(
        [&](auto* p) {
          using T = std::remove_pointer_t<decltype(p)>;
          if constexpr (IsList<T>::value) {
            (*p)->resize(f.index);
          }
        },
        f.target);
    frames_.pop_back();
    done();
    return true;
  }

  bool parse_error(std::size_t position, const std::string& lastToken,
                   const nlohmann::detail::exception& ex) override {
    // A number too large even for a double ends the parse at once; where a field takes it,
    // say which one, as for any other number that does not fit.
    constexpr int kNumberOverflow = 406;
    if (ex.id == kNumberOverflow && !skipping()) {
      const Target t = slot();
      if (!std::holds_alternative<Skip*>(t)) {
        mismatch("number " + lastToken, t);
        return false;
      }
    }
    err = Error(syntaxText(ex.what()));
    // The position counts the bytes read, the one the parser stopped at included.
    if (dynamic_cast<const nlohmann::detail::parse_error*>(&ex) != nullptr && position > 0) {
      syntaxAt = position - 1;
    }
    return false;
  }

 private:
  struct Frame {
    Target target;  // the record or list being filled
    bool isArray;
    size_t index;      // arrays: the element being decoded
    Target pending;    // objects: the field of the last key
    std::string name;  // objects: that key, as the field names it
  };

  bool skipping() const { return skip_ > 0; }

  // Where the value that begins now goes: the root, the field of the last key, or the next
  // element of a list (an existing element is decoded into, as a repeated key does).
  Target slot() {
    if (frames_.empty()) {
      if (rootTaken_) {
        return {};
      }
      rootTaken_ = true;
      return root_;
    }
    Frame& f = frames_.back();
    if (!f.isArray) {
      return f.pending;
    }
    return std::visit(
        [&](auto* p) -> Target {
          using T = std::remove_pointer_t<decltype(p)>;
          if constexpr (IsList<T>::value) {
            auto& vec = **p;
            if (f.index >= vec.size()) {
              vec.emplace_back();
            }
            return &vec[f.index];
          } else {
            return {};
          }
        },
        f.target);
  }

  // A value has ended: a list moves on to its next element.
  void done() {
    if (!frames_.empty() && frames_.back().isArray) {
      ++frames_.back().index;
    }
  }

  template <class Assign>
  bool scalar(const std::string& what, Assign assign) {
    if (skipping()) {
      return true;
    }
    Target t = slot();
    if (!std::holds_alternative<Skip*>(t) && !assign(t)) {
      mismatch(what, t);
    }
    done();
    return true;
  }

  bool integer(int64_t v, const std::string& text) {
    return scalar("number " + text, [&](Target& t) {
      if (auto* p = std::get_if<int32_t*>(&t)) {
        if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
          return false;
        }
        **p = static_cast<int32_t>(v);
        return true;
      }
      return false;
    });
  }

  // The place of the value being decoded: "tunnels[0].listen.port".
  std::string where() const {
    std::string place;
    for (const Frame& f : frames_) {
      if (f.isArray) {
        place += "[" + std::to_string(f.index) + "]";
      } else {
        if (!place.empty()) {
          place += '.';
        }
        place += f.name;
      }
    }
    return place;
  }

  void mismatch(const std::string& what, const Target& t) {
    if (err) {
      return;
    }
    const std::string place = where();
    std::string text = "json: cannot decode " + what + " into ";
    if (place.empty()) {
      text += "the configuration, which must be an object";
    } else {
      text += "field " + util::quote(place) + " of type " + expected(t);
    }
    err = Error(text);
  }

  // nlohmann's message without its exception tag; the text it quotes is capped, since a
  // broken string token can be as long as the whole file.
  static std::string syntaxText(std::string msg) {
    const size_t tag = msg.find("] ");
    if (msg.rfind("[json.exception.", 0) == 0 && tag != std::string::npos) {
      msg.erase(0, tag + 2);
    }
    const std::string_view lead = "last read: '";
    const size_t lr = msg.find(lead);
    if (lr != std::string::npos) {
      const size_t start = lr + lead.size();
      const size_t end = msg.rfind('\'');
      constexpr size_t kMax = 40;
      if (end != std::string::npos && end > start && end - start > kMax) {
        size_t cut = start + kMax;
        while (cut > start && (static_cast<unsigned char>(msg[cut]) & 0xC0) == 0x80) {
          --cut;
        }
        msg.replace(cut, end - cut, "...");
      }
    }
    return "json: " + msg;
  }

  View view_;
  Config* root_;
  bool rootTaken_ = false;
  int skip_ = 0;  // depth of the unknown or mistyped value being skipped
  std::vector<Frame> frames_;
  std::vector<std::string>* unknown_;
};

// ---- Encoder ------------------------------------------------------------------------------

// Whether a field holds what decoding an absent key leaves in it; a record when all its
// fields do.
template <class T>
bool isZero(const T& v) {
  if constexpr (IsList<T>::value) {
    return !v || v->empty();
  } else if constexpr (kIsRecord<T>) {
    bool zero = true;
    fields(v, [&](const char*, const auto& member, Role) { zero = zero && isZero(member); });
    return zero;
  } else {
    return v == T{};
  }
}

class Encoder {
 public:
  Encoder(std::string_view prefix, std::string_view indent, View view)
      : prefix_(prefix), indent_(indent), view_(view) {}

  std::string out;

  void value(const std::string& s) { out += util::quoteJson(s); }
  void value(int32_t v) { out += std::to_string(v); }
  void value(bool b) { out += b ? "true" : "false"; }

  template <class T>
  void value(const List<T>& list) {
    if (!list) {
      out += "null";
      return;
    }
    if (list->empty()) {
      out += "[]";
      return;
    }
    out += '[';
    ++depth_;
    for (size_t i = 0; i < list->size(); ++i) {
      newline();
      value((*list)[i]);
      if (i + 1 < list->size()) {
        out += ',';
      }
    }
    --depth_;
    newline();
    out += ']';
  }

  template <class R>
  requires kIsRecord<R>
  void value(const R& rec) {
    bool any = false;
    fields(rec, [&](const char* key, const auto& member, Role role) {
      if ((loaded(role) && view_ == View::Display) || (extension(role) && isZero(member))) {
        return;
      }
      if (!any) {
        out += '{';
        ++depth_;
      } else {
        out += ',';
      }
      any = true;
      newline();
      out += util::quoteJson(key);
      out += ": ";
      value(member);
    });
    if (!any) {
      out += "{}";
      return;
    }
    --depth_;
    newline();
    out += '}';
  }

 private:
  void newline() {
    out += '\n';
    out += prefix_;
    for (int i = 0; i < depth_; ++i) {
      out += indent_;
    }
  }

  std::string_view prefix_;
  std::string_view indent_;
  View view_;
  int depth_ = 0;
};

// Puts name in place of the parser's "line 1, column 273" in text.
void renamePlace(std::string& text, const std::string& name) {
  const std::string_view lead = "json: parse error at ";
  const size_t end = text.find(": ", lead.size());
  if (text.rfind(lead, 0) == 0 && end != std::string::npos) {
    text.replace(lead.size(), end - lead.size(), name);
  }
}

}  // namespace

Status decodeJson(std::string_view text, Config& cfg, View view,
                  std::vector<std::string>* unknownKeys, const PlaceNamer& namePlace) {
  const std::string clean = sanitize(text);
  Config work = cfg;
  std::vector<std::string> unknown;
  Decoder dec(work, view, unknownKeys != nullptr ? &unknown : nullptr);
  try {
    nlohmann::json::sax_parse(clean, &dec, nlohmann::json::input_format_t::json, true, false);
  } catch (const std::exception& ex) {
    return Error(std::string("json: ") + ex.what());
  }
  if (dec.err) {
    if (dec.syntaxAt && namePlace) {
      if (std::optional<std::string> name = namePlace(inputOffset(text, *dec.syntaxAt))) {
        renamePlace(dec.err->text, *name);
      }
    }
    return dec.err;
  }
  cfg = std::move(work);
  if (unknownKeys != nullptr) {
    *unknownKeys = std::move(unknown);
  }
  return std::nullopt;
}

std::string encodeJson(const Config& cfg, std::string_view prefix, std::string_view indent,
                       View view) {
  Encoder enc(prefix, indent, view);
  enc.value(cfg);
  return std::move(enc.out);
}

std::string Config::String() const { return encodeJson(*this, "", "    "); }

std::string Tunnel::Name() const {
  if (Listen.Unix.empty() && Connect.Unix.empty()) {
    return console::formatText("<%s:%d -> %s:%d>",
                               {Listen.Addr, Listen.Port, Connect.Addr, Connect.Port});
  }
  auto side = [](const std::string& path, const std::string& addr, int32_t port) {
    return path.empty() ? console::formatText("%s:%d", {addr, port}) : "unix:" + path;
  };
  return "<" + side(Listen.Unix, Listen.Addr, Listen.Port) + " -> " +
         side(Connect.Unix, Connect.Addr, Connect.Port) + ">";
}

}  // namespace kavrik::config

#include "tls/settings.h"

#include <openssl/err.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tls/context_state.h"

namespace kavrik::tls {
namespace {

// The library's name of a nameable suite, or empty for one it cannot offer.
std::string_view opensslName(uint16_t code) {
  for (const auto& s : cipherTable()) {
    if (s.code == code) {
      return s.openssl;
    }
  }
  return {};
}

int curveNid(uint16_t code) {
  switch (code) {
    case kCurveP256:
      return NID_X9_62_prime256v1;
    case kCurveP384:
      return NID_secp384r1;
    case kCurveP521:
      return NID_secp521r1;
    case kCurveX25519:
      return NID_X25519;
    default:
      return NID_undef;
  }
}

// Server side: the first of the listener's protocols that the client offers.
int selectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* /*arg*/) {
  const ContextState* st = stateOf(ssl);
  if (st == nullptr || st->serverAlpn.empty()) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  for (const auto& want : st->serverAlpn) {
    for (unsigned int i = 0; i < inlen;) {
      const unsigned int n = in[i];
      if (i + 1 + n > inlen) {
        break;
      }
      if (n == want.size() && !want.empty() && std::equal(want.begin(), want.end(), in + i + 1)) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(n);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + n;
    }
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;  // no_application_protocol
}

}  // namespace

Status applySettings(SSL_CTX* ctx, const Settings& s, bool server) {
  ERR_clear_error();
  uint16_t minVersion = s.minVersion;
  if (!s.cipherSuites.empty()) {
    std::string list;
    for (uint16_t code : s.cipherSuites) {
      const std::string_view name = opensslName(code);
      if (name.empty()) {
        continue;
      }
      if (!list.empty()) {
        list += ':';
      }
      list += name;
    }
    // With nothing left that the library offers, TLS 1.2 and below cannot be negotiated;
    // falling back to the library's own list instead would quietly undo the setting.
    if (list.empty() || SSL_CTX_set_cipher_list(ctx, list.c_str()) != 1) {
      ERR_clear_error();
      minVersion = std::max<uint16_t>(minVersion, kTLS13);
    }
  }
  if (minVersion != 0 && SSL_CTX_set_min_proto_version(ctx, minVersion) != 1) {
    return pki::osslError("unsupported lowest protocol version");
  }
  if (s.maxVersion != 0 && SSL_CTX_set_max_proto_version(ctx, s.maxVersion) != 1) {
    return pki::osslError("unsupported highest protocol version");
  }
  if (!s.curvePreferences.empty()) {
    std::vector<int> nids;
    for (uint16_t code : s.curvePreferences) {
      int nid = curveNid(code);
      // The library refuses a list with repeats; the first occurrence fixes the rank.
      if (nid != NID_undef && std::find(nids.begin(), nids.end(), nid) == nids.end()) {
        nids.push_back(nid);
      }
    }
    if (SSL_CTX_set1_groups(ctx, nids.data(), static_cast<int>(nids.size())) != 1) {
      return pki::osslError("unsupported curve preferences");
    }
  }
  if (s.sessionTicketsDisabled) {
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    if (server) {
      // TLS 1.3 would otherwise still hand out tickets, stateful ones.
      SSL_CTX_set_num_tickets(ctx, 0);
    }
  }
  // Records are always as large as the data written allows (up to the protocol's maximum);
  // the library has no small-record start, so the record sizing flag needs nothing here.
  if (!s.nextProtos.empty()) {
    if (server) {
      ContextState* st = stateOf(ctx);
      if (st == nullptr) {
        return Error("application protocols need the context state");
      }
      st->serverAlpn = s.nextProtos;
      SSL_CTX_set_alpn_select_cb(ctx, selectAlpn, nullptr);
    } else {
      std::string wire;
      for (const auto& p : s.nextProtos) {
        if (p.empty() || p.size() > 255) {
          return Error("invalid application protocol name \"" + p + "\"");
        }
        wire += static_cast<char>(p.size());
        wire += p;
      }
      if (SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                                  static_cast<unsigned int>(wire.size())) != 0) {
        return pki::osslError("cannot set the application protocols");
      }
    }
  }
  return std::nullopt;
}

}  // namespace kavrik::tls

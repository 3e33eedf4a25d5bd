// The program's TLS settings applied to an OpenSSL context: version range, cipher suites,
// curves, tickets and application protocols.
#pragma once

#include <openssl/ssl.h>

#include "tls/custom.h"
#include "util/error.h"

namespace kavrik::tls {

// Maps the program's settings onto a context: version range, TLS 1.2-and-below cipher
// list, groups, tickets and ALPN (the client offers the list; the server picks by the
// list). Fails for what the library cannot take.
Status applySettings(SSL_CTX* ctx, const Settings& settings, bool server);

}  // namespace kavrik::tls

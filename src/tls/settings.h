// The program's TLS settings applied to an OpenSSL context: version range, cipher suites,
// curves, tickets and application protocols.
#pragma once

#include <openssl/ssl.h>

#include "tls/custom.h"
#include "util/error.h"

namespace kavrik::tls {

// Maps the program's settings onto a context: version range, TLS 1.2-and-below cipher list,
// groups, tickets and ALPN (the client offers the list; the server takes the first of it that
// the client offers, and refuses a client whose offer holds none). Fails for what the library
// cannot take. A suite list of nothing the library offers raises the lowest version to
// TLS 1.3 rather than fall back to the library's own list. A server context that names
// protocols must have its state attached first (attachState).
Status applySettings(SSL_CTX* ctx, const Settings& settings, bool server);

}  // namespace kavrik::tls

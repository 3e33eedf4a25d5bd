// Custom TLS setting strings: "key:value" entries separated by ";".
#pragma once

namespace kavrik::tls {

// Builds the cipher-suite name table; called once at start-up, before the options are parsed.
void BuildCipherTable();

}  // namespace kavrik::tls

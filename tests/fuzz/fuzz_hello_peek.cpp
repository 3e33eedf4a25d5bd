// Any bytes as the start of a connection, read for the server name of its ClientHello before
// any TLS object exists: never a byte past the input or the cap, and a final answer that more
// bytes do not change.
#include <cstdio>
#include <cstdlib>

#include "properties.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string broken =
      kavrik::fuzz::helloPeekProperty({reinterpret_cast<const char*>(data), size});
  if (!broken.empty()) {
    std::fprintf(stderr, "%s\n", broken.c_str());
    std::abort();
  }
  return 0;
}

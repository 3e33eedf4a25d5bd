// Any first bytes of a connection to a listener that expects a PROXY header, through the
// reader and back out through the header kavrik sends on.
#include <cstdlib>

#include "properties.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!kavrik::fuzz::proxyHeaderProperty({reinterpret_cast<const char*>(data), size}).empty()) {
    std::abort();
  }
  return 0;
}

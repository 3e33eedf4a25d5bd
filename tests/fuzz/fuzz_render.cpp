// Arbitrary bytes through both renderers and the wrapper.
#include <cstdlib>

#include "properties.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!kavrik::fuzz::renderProperty({reinterpret_cast<const char*>(data), size}).empty()) {
    std::abort();
  }
  return 0;
}

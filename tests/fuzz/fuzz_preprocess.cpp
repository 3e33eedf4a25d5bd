// Arbitrary bytes through the preprocessor, as a small tree of included files.
#include <cstdlib>

#include "properties.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!kavrik::fuzz::preprocessProperty({reinterpret_cast<const char*>(data), size}).empty()) {
    std::abort();
  }
  return 0;
}

// Any bytes decode or fail cleanly; whatever decodes survives an encode and decode unchanged,
// in both views, and the encoder's output is always valid UTF-8 JSON that decodes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/json_codec.h"

using kavrik::config::Config;
using kavrik::config::decodeJson;
using kavrik::config::encodeJson;
using kavrik::config::View;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (View view : {View::Full, View::Display}) {
    Config cfg;
    if (decodeJson(text, cfg, view)) {
      continue;
    }
    const std::string once = encodeJson(cfg, "", " ", view);
    Config back;
    if (decodeJson(once, back, view) || encodeJson(back, "", " ", view) != once) {
      std::abort();
    }
  }
  return 0;
}

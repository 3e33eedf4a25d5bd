// Prints the plain JSON text that the configuration preprocessor makes of a file, as the
// program reads it: comment lines dropped, include lines replaced, continued lines joined.
// The JSON Schema test validates this text (tests/dist/test_schema.py).
#include "config/preprocess.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: kavrik_preprocess FILE\n", stderr);
    return 2;
  }
  const std::string path = argv[1];
  kavrik::Result<std::string> text = kavrik::config::readIncludeFile(path);
  if (text) {
    text = kavrik::config::PreprocessJson(*text, path);
  }
  if (!text) {
    std::fprintf(stderr, "%s\n", text.error().text.c_str());
    return 1;
  }
  std::fwrite(text->data(), 1, text->size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

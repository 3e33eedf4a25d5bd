// The extended configuration syntax: comment lines, include lines and continued lines on
// top of JSON: the preprocessor, its line check, and the seam through which included files
// are read.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace kavrik::config {

// Turns the extended configuration syntax into plain JSON. path names the file (for messages
// and for resolving includes).
Result<std::string> PreprocessJson(std::string_view text, const std::string& path);

// Checks the line about to be appended against the plain text built so far, so that a
// missing comma or colon, or a stray delimiter, is reported at its own line and file.
Status checkJsonError(std::string_view accumulated, std::string_view text, const std::string& path,
                      int line);

// Reads an included file: its status (following links), the refusal of a directory, and
// its whole text. Errors keep their does-not-exist mark.
using IncludeReader = std::function<Result<std::string>(const std::string& path)>;

// The reader over the real file system.
Result<std::string> readIncludeFile(const std::string& path);

// PreprocessJson with the file reader passed in (the fuzzer and the tests read from memory).
Result<std::string> preprocessWith(std::string_view text, const std::string& path,
                                   const IncludeReader& reader);

// How deep include lines may nest; a file that includes itself ends here with an error.
inline constexpr int kMaxIncludeDepth = 32;

// How many include lines one configuration may follow in all. Nesting alone does not bound
// the work: a few files that each include the next twice would be read billions of times.
inline constexpr int kMaxIncludes = 4096;

// Upper bound of the plain text and of every included file, so that an include of a device
// or a pyramid of files including each other several times cannot exhaust the process.
inline constexpr size_t kMaxPlainText = size_t{64} << 20;

}  // namespace kavrik::config

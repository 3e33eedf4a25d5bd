// The extended configuration syntax: comment lines, include lines and continued lines on
// top of JSON: the preprocessor, its line check, and the seam through which included files
// are read.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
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

// The place in the configuration files that a byte of the plain text came from: the file as
// the preprocessor's own messages name it (the path given for the top file, the resolved path
// for an included one), and the line and the byte column in it, both counted from 1.
struct SourcePlace {
  std::string path;
  int line = 0;
  size_t column = 0;
};

// Where byte offset of the plain text of preprocessWith(text, path, reader) came from. The
// offset just past the end of that text (where the decoder runs out of input) names the place
// just after its last byte, or line 1, column 1 of path when the text is empty. The plain text
// keeps no trace of its sources, and a table of them would outweigh a text of short lines many
// times over, so the preprocessor runs again to find the place, reading the included files
// again. None when that run fails or ends before offset (a file changed in between).
std::optional<SourcePlace> placeOf(std::string_view text, const std::string& path,
                                   const IncludeReader& reader, size_t offset);

// The place as the decoder's messages give it: "line 4, column 9 of file /etc/kavrik/x.json".
std::string placeName(const SourcePlace& place);

// How deep include lines may nest; a file that includes itself ends here with an error.
inline constexpr int kMaxIncludeDepth = 32;

// How many include lines one configuration may follow in all. Nesting alone does not bound
// the work: a few files that each include the next twice would be read billions of times.
inline constexpr int kMaxIncludes = 4096;

// Upper bound of the plain text and of every included file, so that an include of a device
// or a pyramid of files including each other several times cannot exhaust the process.
inline constexpr size_t kMaxPlainText = size_t{64} << 20;

}  // namespace kavrik::config

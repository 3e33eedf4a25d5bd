// Path helpers, lexical all but absPath, which asks for the working directory.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace kavrik::util {

// Lexical cleaning: repeated "/" collapsed, "." removed, ".." resolved, no trailing "/".
// An empty path cleans to ".".
std::string cleanPath(std::string_view path);

// Joins with one "/" and cleans; an empty element is skipped.
std::string joinPath(std::string_view a, std::string_view b);

// Everything before the last "/", cleaned; "." when there is none.
std::string dirName(std::string_view path);

// Joins a relative path to the current working directory, then cleans.
Result<std::string> absPath(std::string_view path);

bool isAbs(std::string_view path);

}  // namespace kavrik::util

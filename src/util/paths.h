// Lexical path helpers.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace kavrik::util {

// Lexical cleaning: repeated "/" collapsed, "." removed, ".." resolved, no trailing "/".
// An empty path cleans to ".".
std::string CleanPath(std::string_view path);

// Joins with one "/" and cleans; an empty element is skipped.
std::string JoinPath(std::string_view a, std::string_view b);

// Everything before the last "/", cleaned; "." when there is none.
std::string DirName(std::string_view path);

// Joins a relative path to the current working directory, then cleans.
Result<std::string> AbsPath(std::string_view path);

bool IsAbs(std::string_view path);

}  // namespace kavrik::util

// Status lines (SUCCESS, WARNING, ABORTED) on standard error and the process's exits.
#pragma once

#include <string_view>

#include "console/format.h"
#include "util/error.h"

namespace kavrik::console {

// Prints one status line. Code 0 is a success line; otherwise abort selects an abort line,
// after which a line feed goes to standard output and the process ends with code at once.
void OutputError(bool abort, int code, bool mono, std::string_view format, Args args = {});

// Returns false and prints nothing when err is none; otherwise prints the message with the
// error's text appended on a second line, and returns true (unless it aborted).
bool CheckError(const Status& err, bool abort, int code, bool mono, std::string_view format,
                Args args = {});

// Composes the status line without printing it (the line feed included).
std::string StatusLine(int code, bool abort, bool mono, std::string_view format,
                       std::span<const Arg> args, const Status& err);

// Writes all of text to a descriptor with as few writes as it takes; errors are ignored.
void WriteAll(int fd, std::string_view text);
inline void Out(std::string_view text) { WriteAll(1, text); }

// Writes a line feed to standard output and ends the process at once with code. Sanitizer
// builds check for leaks first.
[[noreturn]] void Exit(int code);

}  // namespace kavrik::console

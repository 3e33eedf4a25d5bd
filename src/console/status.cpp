#include "console/status.h"

#include <unistd.h>

#include <cerrno>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KAVRIK_LEAK_CHECK 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KAVRIK_LEAK_CHECK 1
#endif
#ifdef KAVRIK_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace kavrik::console {
namespace {

struct Kind {
  const char* label;
  const char* labelColour;
  const char* textColour;
};

Kind kindOf(int code, bool abort) {
  if (code == 0) {
    return {"SUCCESS: ", "38;5;22", "38;5;28"};
  }
  if (abort) {
    return {"ABORTED: ", "38;5;124", "38;5;9"};
  }
  return {"WARNING: ", "38;5;166", "38;5;208"};
}

void replaceAll(std::string& s, std::string_view from, const std::string& to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void Exit(int code) {
  WriteAll(1, "\n");
#ifdef KAVRIK_LEAK_CHECK
  // _exit skips LeakSanitizer's check at exit; run it here so that sanitizer builds report a
  // leak of any mode, the tunnel engine's included (a leak ends the process with the
  // sanitizer's exit code instead).
  __lsan_do_leak_check();
#endif
  ::_exit(code);
}

std::string StatusLine(int code, bool abort, bool mono, std::string_view format,
                       std::span<const Arg> args, const Status& err) {
  const Kind k = kindOf(code, abort);
  std::string line;
  if (mono) {
    line = k.label;
    line += Format(format, args);
    if (err) {
      line += "\n         Error: " + err->text + ".";
    }
    line += '\n';
    return line;
  }
  const std::string resume = std::string("\x1b[") + k.textColour + "m";
  std::string f(format);
  replaceAll(f, "%s", "\x1b[38;5;32m%s" + resume);
  replaceAll(f, "%d", "\x1b[38;5;36m%d" + resume);
  replaceAll(f, "%v", "\x1b[38;5;2m%v" + resume);
  line = "\x1b[";
  line += k.labelColour;
  line += ";1m";
  line += k.label;
  line += "\x1b[0;";
  line += k.textColour;
  line += "m";
  line += Format(f, args);
  if (err) {
    line += "\x1b[0m\n         \x1b[38;5;1;1mError: \x1b[0m\x1b[38;5;196m" + err->text +
            "\x1b[38;5;196m.";
  }
  line += "\x1b[0m\n";
  return line;
}

void OutputError(bool abort, int code, bool mono, std::string_view format, Args args) {
  WriteAll(2, StatusLine(code, abort, mono, format, std::span<const Arg>(args.begin(), args.size()),
                         std::nullopt));
  if (abort) {
    Exit(code);
  }
}

bool CheckError(const Status& err, bool abort, int code, bool mono, std::string_view format,
                Args args) {
  if (!err) {
    return false;
  }
  WriteAll(2, StatusLine(code, abort, mono, format, std::span<const Arg>(args.begin(), args.size()),
                         err));
  if (abort) {
    Exit(code);
  }
  return true;
}

}  // namespace kavrik::console

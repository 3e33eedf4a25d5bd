#include "console/status.h"

#include <unistd.h>

#include <cerrno>

#include "console/sgr.h"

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

struct Look {
  const char* label;
  sgr::KindColours colours;
};

Look lookOf(Kind kind) {
  switch (kind) {
    case Kind::Success:
      return {"SUCCESS: ", sgr::kSuccess};
    case Kind::Abort:
      return {"ABORTED: ", sgr::kAbort};
    case Kind::Warning:
      break;
  }
  return {"WARNING: ", sgr::kWarning};
}

void replaceAll(std::string& s, std::string_view from, const std::string& to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

StatusLine StatusLine::warning(std::string_view format, Args args, Status cause) {
  return StatusLine{false, -1, std::string(format), std::vector<Arg>(args), std::move(cause)};
}

StatusLine StatusLine::fatal(int code, std::string_view format, Args args, Status cause) {
  return StatusLine{true, code, std::string(format), std::vector<Arg>(args), std::move(cause)};
}

Kind StatusLine::kind() const {
  if (code == 0) {
    return Kind::Success;
  }
  return abort ? Kind::Abort : Kind::Warning;
}

std::string StatusLine::text(Colour colour) const {
  const Look look = lookOf(kind());
  std::string line;
  if (colour == Colour::Off) {
    line = look.label;
    line += Format(format, args);
    if (cause) {
      line += "\n         Error: " + cause->text + ".";
    }
    line += '\n';
    return line;
  }
  // Each value in its placeholder's colour, the text colour resuming after it. The error's
  // text is appended afterwards, so a "%" in it is never read as a placeholder.
  const std::string resume = sgr::start(look.colours.text);
  std::string f(format);
  replaceAll(f, "%s", sgr::start(sgr::kTextValue) + "%s" + resume);
  replaceAll(f, "%d", sgr::start(sgr::kNumberValue) + "%d" + resume);
  replaceAll(f, "%v", sgr::start(sgr::kOtherValue) + "%v" + resume);
  line = sgr::start(std::string(look.colours.label) + ";1");
  line += look.label;
  line += sgr::start(std::string("0;") + std::string(look.colours.text));
  line += Format(f, args);
  if (cause) {
    line += sgr::start(sgr::kReset);
    line += "\n         ";
    line += sgr::paint(sgr::kErrorLabel, "Error: ");
    line += sgr::start(sgr::kErrorText) + cause->text + sgr::start(sgr::kErrorText) + ".";
  }
  line += sgr::start(sgr::kReset);
  line += '\n';
  return line;
}

void Reporter::report(const StatusLine& line) {
  if (line.abort) {
    end(line);
  }
  WriteAll(fd_, line.text(colour_));
}

void Reporter::end(const StatusLine& line) {
  WriteAll(fd_, line.text(colour_));
  Exit(line.code);
}

std::string Recorder::text(Colour colour) const {
  std::string out;
  for (const StatusLine& line : lines_) {
    out += line.text(colour);
  }
  return out;
}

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

void OutputError(Reporter& out, bool abort, int code, std::string_view format, Args args) {
  out.report(StatusLine{abort, code, std::string(format), std::vector<Arg>(args), std::nullopt});
}

bool CheckError(Reporter& out, const Status& err, bool abort, int code, std::string_view format,
                Args args) {
  if (!err) {
    return false;
  }
  out.report(StatusLine{abort, code, std::string(format), std::vector<Arg>(args), err});
  return true;
}

}  // namespace kavrik::console

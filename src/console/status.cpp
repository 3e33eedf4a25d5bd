#include "console/status.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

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

[[noreturn]] void endProcess(int code) {
#ifdef KAVRIK_LEAK_CHECK
  // _exit skips LeakSanitizer's check at exit; run it here so that sanitizer builds report a
  // leak of any mode, the tunnel engine's included (a leak ends the process with the
  // sanitizer's exit code instead).
  __lsan_do_leak_check();
#endif
  ::_exit(code);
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
    line += formatText(format, args);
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
  line += formatText(f, args);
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

// The writer thread and what waits for it. Lines are composed by the thread that reports
// them; the writer only writes, so it holds the lock just to take the next item.
struct Reporter::Writer {
  struct Item {
    enum class Kind { Line, Dropped, After, End };
    Kind kind = Kind::Line;
    std::string text;  // Line and End
    int count = 0;     // Dropped: lines left out; End: the exit code
    std::function<void()> fn;
  };

  Writer(Reporter& owner, size_t backlog) : owner(owner), backlog(backlog) {}

  void push(Item item) {
    {
      const std::lock_guard<std::mutex> lock(mu);
      if (item.kind == Item::Kind::Line) {
        // One line is always taken, so that a backlog smaller than a line still passes lines.
        if (bytes > 0 && bytes + item.text.size() > backlog) {
          if (items.empty() || items.back().kind != Item::Kind::Dropped) {
            items.push_back(Item{Item::Kind::Dropped, {}, 0, {}});
          }
          ++items.back().count;
          return;
        }
        bytes += item.text.size();
      }
      items.push_back(std::move(item));
    }
    ready.notify_one();
  }

  void run() {
    for (;;) {
      Item item;
      {
        std::unique_lock<std::mutex> lock(mu);
        ready.wait(lock, [this] { return stopping || !items.empty(); });
        if (items.empty()) {
          return;
        }
        item = std::move(items.front());
        items.pop_front();
        if (item.kind == Item::Kind::Line) {
          bytes -= item.text.size();
        }
        // A line waits until it is written; what runs after the lines is not one.
        busy = item.kind != Item::Kind::After;
      }
      switch (item.kind) {
        case Item::Kind::Line:
          writeAll(owner.fd_, item.text);
          break;
        case Item::Kind::Dropped:
          writeAll(owner.fd_,
                   StatusLine::warning("Dropped %d status lines while standard error was blocked.",
                                       {item.count})
                       .text(owner.colour_));
          break;
        case Item::Kind::After:
          item.fn();
          break;
        case Item::Kind::End:
          writeAll(owner.fd_, item.text);
          if (!claimEnd()) {
            // The reporting thread gave up waiting and ends the process itself.
            for (;;) {
              ::pause();
            }
          }
          if (owner.onEnd_) {
            owner.onEnd_(item.count);
          }
          exitProcess(item.count);
      }
      const std::lock_guard<std::mutex> lock(mu);
      busy = false;
    }
  }

  // Whether every line pushed so far has been written.
  bool idle() {
    const std::lock_guard<std::mutex> lock(mu);
    return items.empty() && !busy;
  }

  // Whether the caller is the one to end the process: the writer once the abort line is out,
  // or the thread that reported it once the wait for the writer is over.
  bool claimEnd() { return !ending.exchange(true); }

  Reporter& owner;
  const size_t backlog;
  std::atomic<bool> ending{false};
  std::mutex mu;
  std::condition_variable ready;
  std::deque<Item> items;
  size_t bytes = 0;   // of the lines waiting
  bool busy = false;  // a line taken and not yet written
  bool stopping = false;
  std::thread thread;
};

Reporter::Reporter(Colour colour, int fd) : colour_(colour), fd_(fd) {}

Reporter::~Reporter() {
  if (writer_) {
    {
      const std::lock_guard<std::mutex> lock(writer_->mu);
      writer_->stopping = true;
    }
    writer_->ready.notify_one();
    writer_->thread.join();
  }
}

void Reporter::writeInBackground(size_t backlog) {
  if (writer_) {
    return;
  }
  writer_ = std::make_unique<Writer>(*this, backlog);
  writer_->thread = std::thread([w = writer_.get()] { w->run(); });
}

void Reporter::report(const StatusLine& line) {
  if (line.abort) {
    end(line);
  }
  if (writer_) {
    writer_->push(Writer::Item{Writer::Item::Kind::Line, line.text(colour_), 0, {}});
    return;
  }
  writeAll(fd_, line.text(colour_));
}

void Reporter::end(const StatusLine& line) {
  if (writer_ && std::this_thread::get_id() != writer_->thread.get_id()) {
    writer_->push(Writer::Item{Writer::Item::Kind::End, line.text(colour_), line.code, {}});
    // The writer ends the process once the lines before this one are out; a standard error
    // that takes nothing holds it up for no longer than kEndBound, and the line is lost.
    std::this_thread::sleep_for(kEndBound);
    if (!writer_->claimEnd()) {
      for (;;) {
        ::pause();
      }
    }
    if (onEnd_) {
      onEnd_(line.code);
    }
    // Standard output may be held up as well: its line feed goes only if it is taken now.
    pollfd p{STDOUT_FILENO, POLLOUT, 0};
    if (lineFeed_ && ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0) {
      [[maybe_unused]] const ssize_t n = ::write(STDOUT_FILENO, "\n", 1);
    }
    endProcess(line.code);
  }
  writeAll(fd_, line.text(colour_));
  if (onEnd_) {
    onEnd_(line.code);
  }
  if (!lineFeed_) {
    exitQuietly(line.code);
  }
  exitProcess(line.code);
}

void Reporter::after(std::function<void()> fn) {
  if (writer_) {
    writer_->push(Writer::Item{Writer::Item::Kind::After, {}, 0, std::move(fn)});
    return;
  }
  fn();
}

bool Reporter::flush(std::chrono::milliseconds bound) {
  // Nothing waiting and nothing being written: no round trip through the writer.
  if (!writer_ || writer_->idle()) {
    return true;
  }
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> written = done->get_future();
  after([done] { done->set_value(); });
  return written.wait_for(bound) == std::future_status::ready;
}

std::string Recorder::text(Colour colour) const {
  std::string out;
  for (const StatusLine& line : lines_) {
    out += line.text(colour);
  }
  return out;
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Someone sharing the descriptor made it non-blocking: wait as a blocking write would.
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, -1) >= 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0) {
          continue;
        }
        if (errno == EINTR) {
          continue;
        }
      }
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void exitProcess(int code) {
  writeAll(1, "\n");
  endProcess(code);
}

void exitQuietly(int code) { endProcess(code); }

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

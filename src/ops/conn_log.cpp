#include "ops/conn_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>

#include "util/unicode.h"

namespace kavrik::ops {

namespace {

// The Unicode controls that change the order in which a terminal or an editor shows text.
bool reordersText(char32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string escapeLogValue(std::string_view v) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  bool quote = false;
  for (size_t i = 0; i < v.size();) {
    char32_t cp = 0;
    const size_t n = util::decodeUtf8(v, i, &cp);
    const auto c = static_cast<unsigned char>(v[i]);
    if (n == 0 || c < 0x20 || c == 0x7f || reordersText(cp)) {
      for (const size_t end = i + (n == 0 ? 1 : n); i < end; ++i) {
        const auto b = static_cast<unsigned char>(v[i]);
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 15];
      }
      continue;
    }
    if (c == ' ' || c == '=') {
      quote = true;
    } else if (c == '"' || c == '\\') {
      quote = true;
      out += '\\';
    }
    out.append(v.substr(i, n));
    i += n;
  }
  if (!quote) {
    return out;
  }
  return '"' + out + '"';
}

std::string rfc3339Millis(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  auto secs = static_cast<time_t>(ms / 1000);
  long frac = static_cast<long>(ms % 1000);
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  tm tmv{};
  ::gmtime_r(&secs, &tmv);
  std::array<char, 40> buf{};
  const size_t n = std::strftime(buf.data(), buf.size(), "%Y-%m-%dT%H:%M:%S", &tmv);
  std::array<char, 48> out{};
  std::snprintf(out.data(), out.size(), "%.*s.%03ldZ", static_cast<int>(n), buf.data(), frac);
  return out.data();
}

std::string formatConnLine(const ConnRecord& r) {
  std::string line;
  auto field = [&line](std::string_view key, std::string_view value) {
    if (!line.empty()) {
      line += ' ';
    }
    line += key;
    line += '=';
    line += escapeLogValue(value);
  };
  field("time", rfc3339Millis(r.time));
  field("tunnel", std::to_string(r.tunnel));
  field("name", r.name);
  field("client", r.client);
  if (!r.peer.empty()) {
    field("peer", r.peer);
  }
  if (r.peerUid >= 0) {
    field("peer-uid", std::to_string(r.peerUid));
    field("peer-pid", std::to_string(r.peerPid));
  }
  field("backend", r.backend);
  if (r.attempts > 0) {
    field("attempts", std::to_string(r.attempts));
  }
  if (r.tls) {
    field("tls", r.version);
    field("cipher", r.cipher);
    field("sni", r.sni);
    field("alpn", r.alpn);
    field("subject", r.subject);
    field("verified", r.verified);
    field("pin", r.pin);
  }
  field("up", std::to_string(r.up));
  field("down", std::to_string(r.down));
  field("ms", std::to_string(r.ms));
  field("end", r.end);
  field("reason", r.reason);
  line += '\n';
  return line;
}

Result<util::UniqueFd> LogSink::openFile(const std::string& path) {
  util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640));
  if (!fd) {
    return sysError("open", path, errno);
  }
  return fd;
}

Status LogSink::open(const std::string& path) {
  if (started_) {
    return Error("connection log already open");
  }
  path_ = path;
  if (path != "-") {
    auto fd = openFile(path);
    if (!fd) {
      return fd.error();
    }
    fd_ = std::move(*fd);
    out_ = fd_.get();
  } else {
    out_ = STDERR_FILENO;
  }
  // write reads started_ without the lock, so open must return before other threads use the sink.
  started_ = true;
  thread_ = std::thread([this] { run(); });
  return std::nullopt;
}

Status LogSink::reopen() {
  if (!started_ || path_ == "-" || path_.empty()) {
    return std::nullopt;
  }
  auto fd = openFile(path_);
  if (!fd) {
    return fd.error();
  }
  std::unique_lock lock(mu_);
  // The writer holds no descriptor while it is between lines; wait for that moment.
  idle_.wait(lock, [this] { return !writing_; });
  fd_ = std::move(*fd);
  out_ = fd_.get();
  torn_ = false;  // a fragment stays at the end of the old file
  return std::nullopt;
}

bool LogSink::droppedLocked() {
  ++dropped_;
  if (outage_) {
    return false;
  }
  outage_ = true;
  return true;
}

void LogSink::tellOutage(const Error& cause) const {
  if (onOutage_) {
    onOutage_(cause);
  }
}

Status LogSink::switchTo(const std::string& path) {
  if (!started_) {
    return path.empty() ? std::nullopt : open(path);
  }
  util::UniqueFd fd;
  int out = -1;  // closed: the writer's writes fail and the lines go nowhere
  if (path == "-") {
    out = STDERR_FILENO;
  } else if (!path.empty()) {
    auto opened = openFile(path);
    if (!opened) {
      return opened.error();
    }
    fd = std::move(*opened);
    out = fd.get();
  }
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return !writing_; });
  path_ = path;
  fd_ = std::move(fd);
  out_ = out;
  torn_ = false;  // a fragment stays at the end of the old file
  return std::nullopt;
}

void LogSink::write(std::string line) {
  if (!started_) {
    return;
  }
  {
    std::unique_lock lock(mu_);
    if (queuedBytes_ + line.size() > kQueueBytes) {
      if (droppedLocked()) {
        lock.unlock();
        tellOutage(Error("more lines wait than the queue holds"));
      }
      return;
    }
    queuedBytes_ += line.size();
    queue_.push_back(std::move(line));
  }
  wake_.notify_one();
}

void LogSink::flush() {
  std::unique_lock lock(mu_);
  // An empty queue is not enough, since the last line may have left it and still be on its way
  // out.
  idle_.wait(lock, [this] { return queue_.empty() && !writing_; });
}

bool LogSink::flush(std::chrono::milliseconds limit) {
  if (!started_) {
    return true;
  }
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, limit, [this] { return queue_.empty() && !writing_; });
}

uint64_t LogSink::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void LogSink::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) {
      return;  // stop_ with nothing left
    }
    std::string line = std::move(queue_.front());
    queue_.pop_front();
    queuedBytes_ -= line.size();
    writing_ = true;
    const int fd = out_;
    lock.unlock();
    // The fragment a failed write left is ended first, in the same call as the line.
    const size_t prefix = torn_ ? 1 : 0;
    if (torn_) {
      line.insert(line.begin(), '\n');
    }
    // One call per line keeps lines whole among other appenders; a short write (a full
    // disk) goes on with the rest.
    size_t off = 0;
    int err = 0;
    while (off < line.size()) {
      const ssize_t n = ::write(fd, line.data() + off, line.size() - off);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        err = n < 0 ? errno : 0;
        break;
      }
      off += static_cast<size_t>(n);
    }
    const bool whole = off == line.size();
    // Torn: a part of this line went out, or the fragment before it is still not ended.
    torn_ = !whole && off != prefix;
    lock.lock();
    if (whole) {
      outage_ = false;
    } else if (droppedLocked()) {
      lock.unlock();
      const std::string where = path_ == "-" ? "standard error" : path_;
      tellOutage(err != 0 ? sysError("write", where, err)
                          : Error("write " + where + ": nothing more was taken"));
      lock.lock();
    }
    writing_ = false;
    idle_.notify_all();
  }
}

LogSink::~LogSink() {
  if (!started_) {
    return;
  }
  {
    std::lock_guard lock(mu_);
    // Set under the lock so that run cannot miss it between testing its condition and going to
    // sleep.
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

}  // namespace kavrik::ops

// The connection log: one line per connection when it ends, `key=value` fields in a fixed
// order, written whole by a thread of its own so that a slow disk or a full pipe never holds up
// an event loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "util/error.h"
#include "util/unique_fd.h"

namespace kavrik::ops {

struct ConnRecord {
  std::chrono::system_clock::time_point time;  // when the connection ended
  int tunnel = 0;                              // index in the configuration
  std::string name;                            // the tunnel's display name
  std::string client;                          // address:port, or unix:PATH
  std::string peer;      // the load balancer's address:port, when its PROXY header named client
  int64_t peerUid = -1;  // a UNIX client's user and process: written when not negative
  int64_t peerPid = -1;
  std::string backend;
  int attempts = 0;  // backends tried, for a tunnel with alternates: written when positive
  bool tls = false;  // a TLS listener: the next seven fields are written
  std::string version, cipher, sni, alpn, subject;
  std::string verified;  // "ca", "pin" or "none"
  std::string pin;       // fingerprint of the pinned certificate that matched
  uint64_t up = 0;       // bytes from client to backend
  uint64_t down = 0;     // bytes from backend to client
  int64_t ms = 0;
  std::string end;  // the direction that ended first: "client" or "backend"
  std::string reason;
};

// A value as the log writes it: bytes below 0x20, 0x7f, bytes that are not UTF-8 and the bytes
// of the Unicode controls that reorder text (U+061C, U+200E, U+200F, U+202A-U+202E,
// U+2066-U+2069) become \xNN; a value holding a blank, '"', '=' or '\' is put in double quotes with
// '"' and '\' escaped by a backslash.
std::string escapeLogValue(std::string_view v);

// "2026-01-02T03:04:05.678Z"
std::string rfc3339Millis(std::chrono::system_clock::time_point t);

// The whole line, line feed included.
std::string formatConnLine(const ConnRecord& r);

// Appends lines to a file (or to standard error for "-"). write() only queues; a writer thread
// hands each line to one write(2) call. When the queue is full, lines are dropped and counted
// rather than making the caller wait; so is a line the file took only part of (a full disk),
// and the next line written then begins with a line feed, so that the fragment stays a line of
// its own rather than the start of the next one.
class LogSink {
 public:
  static constexpr size_t kQueueBytes = 1 << 20;

  LogSink() = default;
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;
  ~LogSink();  // writes what is queued, then stops the thread

  // Opens path for appending (created 0640 if missing) and starts the writer. "-" is
  // standard error.
  Status open(const std::string& path);
  bool isOpen() const { return started_ && !path_.empty(); }

  // Opens the path again (after a log rotation moved the file away); on failure the old file
  // stays in use.
  Status reopen();

  // A reload's log: path opened in place of the one in use (an empty path closes it, "-" is
  // standard error); on failure the one in use stays.
  Status switchTo(const std::string& path);

  void write(std::string line);

  // Waits until everything queued so far has been written.
  void flush();
  // The same for at most limit (a stalled file or pipe must not hold up a stop); false when
  // lines were still queued then.
  bool flush(std::chrono::milliseconds limit);

  uint64_t dropped() const;

  // Called once per outage, at the first line dropped after a line written whole (or after the
  // start), with the cause; on the thread that dropped it, with no lock held. Set before open.
  using Outage = std::function<void(const Error& cause)>;
  void onOutage(Outage f) { onOutage_ = std::move(f); }

 private:
  void run();
  static Result<util::UniqueFd> openFile(const std::string& path);
  // Counts a dropped line; true when it begins an outage. Under mu_.
  bool droppedLocked();
  void tellOutage(const Error& cause) const;

  std::string path_;
  bool started_ = false;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::string> queue_;
  size_t queuedBytes_ = 0;
  uint64_t dropped_ = 0;
  bool outage_ = false;
  // The file ends with a fragment of a line. The writer's, and reopen's while the writer is idle.
  bool torn_ = false;
  Outage onOutage_;
  bool writing_ = false;
  bool stop_ = false;
  util::UniqueFd fd_;  // not set for standard error, which is not ours to close
  int out_ = -1;
  std::thread thread_;
};

}  // namespace kavrik::ops

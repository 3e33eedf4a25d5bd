// The list of live connections across every event loop: what a stop walks to write the log
// line of each connection still running. Owns only its links; the connections own themselves.
#pragma once

#include <mutex>

namespace kavrik::engine {

// A place in the list of live connections. The list's lock guards both links.
struct LiveLink {
  LiveLink* prev = nullptr;
  LiveLink* next = nullptr;  // null while not in the list
};

// One lock to join, one to leave, nothing allocated.
class LiveList {
 public:
  LiveList() { head_.prev = head_.next = &head_; }
  LiveList(const LiveList&) = delete;
  LiveList& operator=(const LiveList&) = delete;

  void add(LiveLink& l) {
    std::lock_guard lock(mu_);
    l.prev = &head_;
    l.next = head_.next;
    head_.next->prev = &l;
    head_.next = &l;
  }
  void remove(LiveLink& l) {
    std::lock_guard lock(mu_);
    if (l.next == nullptr) {
      return;
    }
    l.prev->next = l.next;
    l.next->prev = l.prev;
    l.prev = l.next = nullptr;
  }
  // fn runs under the lock: an entry cannot leave while it looks at it.
  template <class Fn>
  void forEach(Fn&& fn) {
    std::lock_guard lock(mu_);
    for (LiveLink* l = head_.next; l != &head_; l = l->next) {
      fn(*l);
    }
  }

 private:
  std::mutex mu_;
  LiveLink head_;
};

}  // namespace kavrik::engine

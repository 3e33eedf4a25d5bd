// The registry of one event loop's live connections: every connection accepted on the loop and
// not yet gone, which a stop walks on that loop. Owns only its links; the connections own
// themselves.
#pragma once

namespace kavrik::engine {

// A place in a loop's list of live connections.
struct LiveLink {
  LiveLink* prev = nullptr;
  LiveLink* next = nullptr;  // null while not in the list
};

// Touched only by its loop's thread: nothing is locked, nothing allocated.
class LiveList {
 public:
  LiveList() { head_.prev = head_.next = &head_; }
  LiveList(const LiveList&) = delete;
  LiveList& operator=(const LiveList&) = delete;

  void add(LiveLink& l) {
    l.prev = &head_;
    l.next = head_.next;
    head_.next->prev = &l;
    head_.next = &l;
  }
  void remove(LiveLink& l) {
    if (l.next == nullptr) {
      return;
    }
    l.prev->next = l.next;
    l.next->prev = l.prev;
    l.prev = l.next = nullptr;
  }
  // fn must not remove entries.
  template <class Fn>
  void forEach(Fn&& fn) {
    for (LiveLink* l = head_.next; l != &head_; l = l->next) {
      fn(*l);
    }
  }

 private:
  LiveLink head_;
};

}  // namespace kavrik::engine

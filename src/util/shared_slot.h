// One shared value that any thread takes a reference of and one writer replaces whole: readers
// keep what they took for as long as they hold it, and later readers get the new value.
//
// The value is held once for each reader (an event loop, say), each copy with a reference
// count and a lock of its own on cache lines of their own, so that readers on different
// threads never write to the same memory to take their reference; only a replacement touches
// every copy.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace kavrik::util {

template <class T>
class SharedSlot {
 public:
  // readers: the number of copies, read by index (at least one).
  explicit SharedSlot(std::shared_ptr<T> value, size_t readers = 1)
      : copies_(readers > 0 ? readers : 1) {
    store(std::move(value));
  }
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  // The value in force, through reader's copy (taken modulo the number of copies).
  std::shared_ptr<T> load(size_t reader = 0) const {
    const Copy& c = copies_[reader % copies_.size()];
    std::shared_ptr<const Holder> held;
    {
      std::lock_guard lock(c.mu);
      held = c.held;
    }
    T* value = held->value.get();
    // Shares the copy's count, not the value's: that one stays untouched.
    return std::shared_ptr<T>(std::move(held), value);
  }

  // Replaces every copy; the old values are dropped outside the locks, since freeing them may
  // take a while.
  void store(std::shared_ptr<T> value) {
    for (Copy& c : copies_) {
      auto held = std::make_shared<const Holder>(Holder{value});
      std::lock_guard lock(c.mu);
      std::swap(c.held, held);
    }
  }

 private:
  struct Holder {
    std::shared_ptr<T> value;
  };
  struct alignas(64) Copy {
    mutable std::mutex mu;
    std::shared_ptr<const Holder> held;
  };
  std::vector<Copy> copies_;
};

}  // namespace kavrik::util

// One shared value that any thread takes a reference of and one writer replaces whole: readers
// keep what they took for as long as they hold it, and later readers get the new value.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace kavrik::util {

template <class T>
class SharedSlot {
 public:
  explicit SharedSlot(std::shared_ptr<T> value) : value_(std::move(value)) {}
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  std::shared_ptr<T> load() const {
    std::lock_guard lock(mu_);
    return value_;
  }

  // The old value is dropped outside the lock: freeing it may take a while.
  void store(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    std::swap(value_, value);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;
};

}  // namespace kavrik::util

// Error values passed between modules: a text, and whether the failure is the system's
// "no such file or directory" condition (the configuration search passes such files over).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace kavrik {

struct Error {
  std::string text;
  bool notExist = false;

  Error() = default;
  explicit Error(std::string t, bool ne = false) : text(std::move(t)), notExist(ne) {}
};

// Error or none.
using Status = std::optional<Error>;

// Value or error; a small stand-in for std::expected.
template <class T, class E = Error>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(E error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const E& error() const { return std::get<1>(v_); }
  std::optional<E> status() const {
    if (ok()) {
      return std::nullopt;
    }
    return error();
  }

 private:
  std::variant<T, E> v_;
};

// An error from a system call: "OP PATH: strerror(errno)", marked when errno is ENOENT.
Error sysError(const std::string& op, const std::string& path, int err);

}  // namespace kavrik

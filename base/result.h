// The outcome of a step that either gives a value or fails with a one-line reason: what each
// step of the server's start-up returns.
#ifndef BASE_RESULT_H_
#define BASE_RESULT_H_

#include <optional>
#include <string>
#include <utility>

namespace base {

template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: a value converts to its success
  static Result failure(std::string why) {
    Result r;
    r.error_ = std::move(why);
    return r;
  }

  explicit operator bool() const { return value_.has_value(); }
  T& operator*() { return *value_; }
  T* operator->() { return &*value_; }
  // Why it failed; "" when it did not.
  const std::string& error() const { return error_; }

 private:
  Result() = default;
  std::optional<T> value_;
  std::string error_;
};

}  // namespace base

#endif  // BASE_RESULT_H_

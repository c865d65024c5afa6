// Result<T> and Error: failures as values. The surface follows std::expected (has_value, value,
// error, operator*, value_or) so a move to C++23 is a rename. Error texts are the system's own
// messages; callers and tests compare them exactly. Callers that act on the sort of failure
// (the end of a stream, a deadline, a refusal) test its kind, never its text.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace hivrel {

enum class ErrorKind : uint8_t {
  kFailed,        // nothing more specific to say
  kInvalidInput,  // bytes or text from outside break a rule or a limit
  kEndOfStream,   // the other side ended the stream
  kDeadline,      // the operation's deadline passed
  kStopped,       // the task was asked to stop
  kIo,            // the operating system refused a read, write or open
  kRefused,       // a budget, a slot or the other side turned the request down
  kMissing,       // something the operation needs is not held here (a dictionary)
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kFailed)
      : message_(std::move(message)), kind_(kind) {}
  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  bool Is(ErrorKind kind) const { return kind_ == kind; }
  bool operator==(const Error&) const = default;

 private:
  std::string message_;
  ErrorKind kind_;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  template <typename U = T>
  requires(std::is_constructible_v<T, U> && !std::is_same_v<std::remove_cvref_t<U>, Error> &&
           !std::is_same_v<std::remove_cvref_t<U>, Result>) Result(U&& value)
      : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  template <typename U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

  // REQUIRES: !has_value().
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), ok_(false) {}

  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  // REQUIRES: !has_value().
  const Error& error() const { return error_; }

 private:
  Error error_{""};
  bool ok_ = true;
};

}  // namespace hivrel

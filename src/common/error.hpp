#pragma once
// Errors are values at module boundaries: an `Error` carries the text a log line or a caller shows,
// `std::optional<Error>` is "error or none", and `Result<T>` is "a value or an error".

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace corvane {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  [[nodiscard]] const std::string& message() const noexcept { return message_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
};

// An operation that returns nothing on success.
using MaybeError = std::optional<Error>;

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit by design

  [[nodiscard]] bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  [[nodiscard]] T& value() & { return std::get<0>(state_); }
  [[nodiscard]] const T& value() const& { return std::get<0>(state_); }
  [[nodiscard]] T&& value() && { return std::get<0>(std::move(state_)); }
  [[nodiscard]] const Error& error() const { return std::get<1>(state_); }

  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, Error> state_;
};

}  // namespace corvane

template <>
struct fmt::formatter<corvane::Error> : fmt::formatter<std::string_view> {
  auto format(const corvane::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};

// Error values. Every fallible operation returns Result<T>: a value, or an
// Error carrying the text that the system prints with %v or %w. Nothing is
// thrown across module boundaries.
// Thread safety: plain values; no shared state.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace hg {

struct Error {
  // OutcomeUnknown: a write whose connection broke once it was sent; it may
  // or may not have been applied.
  enum class Kind { Other, NotFound, Timeout, Conflict, OutcomeUnknown };
  Kind kind = Kind::Other;
  std::string text;

  bool isNotFound() const { return kind == Kind::NotFound; }
  bool isTimeout() const { return kind == Kind::Timeout; }
  bool isConflict() const { return kind == Kind::Conflict; }
  bool isOutcomeUnknown() const { return kind == Kind::OutcomeUnknown; }
  const std::string& message() const { return text; }
};

// A std::expected that the compiler refuses to let callers drop.
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}
};

inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected(Error{Error::Kind::Other, std::move(text)});
}
inline std::unexpected<Error> failKind(Error::Kind kind, std::string text) {
  return std::unexpected(Error{kind, std::move(text)});
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// "what: cause" keeping the cause's kind, as a wrapped error prints.
inline std::unexpected<Error> wrap(std::string_view what, const Error& cause) {
  return std::unexpected(Error{cause.kind, std::string(what) + ": " + cause.text});
}

}  // namespace hg

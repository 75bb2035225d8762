// Error values passed up through std::expected, with wrapped message chains and a kind callers can test.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace orv42::support {

// What a caller may need to branch on; most errors are Generic and are only printed.
enum class ErrorKind {
  Generic,
  NotFound,
  InvalidInput,
  Io,
  NotRegular,  // a name that is a FIFO, a device or a directory where a regular file belongs
  Unavailable,  // a service this one depends on (the shared store) cannot be reached now
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Generic)
      : m_message(std::move(message)), m_kind(kind) {}

  const std::string& message() const { return m_message; }
  ErrorKind kind() const { return m_kind; }

  // Returns this error with a context prepended verbatim, e.g. Wrap("salt derivation failed: ").
  // The kind of the inner error is kept, so callers can still test it through the chain.
  Error Wrap(std::string_view context) const& {
    return Error(std::string(context) + m_message, m_kind);
  }
  Error Wrap(std::string_view context) && {
    m_message.insert(0, context);
    return std::move(*this);
  }

 private:
  std::string m_message;
  ErrorKind m_kind;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::Generic) {
  return std::unexpected(Error(std::move(message), kind));
}

}  // namespace orv42::support

#define ORV42_CONCAT_INNER(a, b) a##b
#define ORV42_CONCAT(a, b) ORV42_CONCAT_INNER(a, b)

// TRY(expr): evaluates a Status/Result and returns its error from the enclosing function on failure.
#define TRY(expr)                                                     \
  do {                                                                \
    auto&& orv42_try_result = (expr);                                 \
    if (!orv42_try_result) {                                          \
      return std::unexpected(std::move(orv42_try_result).error());    \
    }                                                                 \
  } while (false)

// TRY_ASSIGN(lhs, expr): like TRY, and on success moves the value into lhs (a declaration or a variable).
#define TRY_ASSIGN(lhs, expr)                                                        \
  auto&& ORV42_CONCAT(orv42_try_value_, __LINE__) = (expr);                          \
  if (!ORV42_CONCAT(orv42_try_value_, __LINE__)) {                                   \
    return std::unexpected(std::move(ORV42_CONCAT(orv42_try_value_, __LINE__)).error()); \
  }                                                                                  \
  lhs = std::move(*ORV42_CONCAT(orv42_try_value_, __LINE__))

// TRY_WRAP(expr, context): like TRY, and prepends context to the error's message.
#define TRY_WRAP(expr, context)                                                 \
  do {                                                                          \
    auto&& orv42_try_result = (expr);                                           \
    if (!orv42_try_result) {                                                    \
      return std::unexpected(std::move(orv42_try_result).error().Wrap(context)); \
    }                                                                           \
  } while (false)

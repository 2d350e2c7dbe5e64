// The management side's error value: a text, a kind that callers can test, and an optional
// wrapped cause.  No error is the default-constructed value.
//
//   zu::Error e = zu::Errorf("load {}: {}", path, cause);   // wraps `cause` ("%w")
//   if (e) { ... }                     // true when there IS an error
//   e.Is(zu::ErrKind::NotFound)        // searches the whole chain of causes
//   fmt::format("{}", e)               // the text ("%v" / "%w"); "<nil>" for no error
//
// Texts follow the management side's wording ("open %s: no such file or directory"), so
// they can be compared in tests and shown in logs.  Never put a secret into an error text.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace zu {

// What went wrong, for callers that branch on it.  `Other` is every error without a
// more specific kind.
enum class ErrKind { None, Other, NotFound, Expired, TimedOut, Invalid };

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error

  // A new error with the given text (and kind); no cause.
  static Error New(std::string text, ErrKind kind = ErrKind::Other);
  // A new error whose text is `text` and which wraps `cause` (the text already holds the
  // cause's text where the caller wants it).  A no-error cause gives a plain error.
  static Error Wrap(std::string text, Error cause, ErrKind kind = ErrKind::Other);

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The full text (what Go's "%v" and "%w" print); empty for no error.
  const std::string& text() const;
  // The kind of this error, or of the nearest wrapped cause that has one other than
  // `Other`; `None` for no error.
  ErrKind kind() const;
  // True when this error or any wrapped cause has kind `k`.
  bool Is(ErrKind k) const;
  // The wrapped cause (no error when there is none).
  Error cause() const;

 private:
  struct Rep {
    std::string text;
    ErrKind kind;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> r) : rep_(std::move(r)) {}
  std::shared_ptr<const Rep> rep_;
};

namespace detail {
template <typename T>
void take_first_error(Error& out, const T& v) {
  if constexpr (std::is_same_v<std::decay_t<T>, Error>) {
    if (!out && v) out = v;
  }
}
}  // namespace detail

// Go's fmt.Errorf with "%w": formats the text with fmt ("{}" prints an Error's text) and
// wraps the first Error argument that holds an error, so Is() still finds its kind.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  Error cause;
  (detail::take_first_error(cause, args), ...);
  return Error::Wrap(fmt::format(f, std::forward<Args>(args)...), cause);
}

// Same with an explicit kind for the new outer error.
template <typename... Args>
Error ErrorfKind(ErrKind kind, fmt::format_string<Args...> f, Args&&... args) {
  Error cause;
  (detail::take_first_error(cause, args), ...);
  return Error::Wrap(fmt::format(f, std::forward<Args>(args)...), cause, kind);
}

// The error of a failed system call in Go's os form: "<op> <path>: <strerror>", e.g.
// "open /etc/vor.json: no such file or directory" (kind NotFound for ENOENT, TimedOut
// for ETIMEDOUT).  An empty path gives "<op>: <strerror>".
Error ErrnoError(std::string_view op, std::string_view path, int err);

// The text Go's strerror-style messages use: lower-case first letter ("no such file or
// directory").
std::string ErrnoText(int err);

}  // namespace zu

template <>
struct fmt::formatter<zu::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const zu::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.text()) : "<nil>", ctx);
  }
};

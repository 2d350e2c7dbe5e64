/*
 * Builds and searches immutable chains of error records: an error points to a shared constant
 * record, which may point on to the record of its cause. New and Wrap put a record in front, while
 * kind and Is walk the chain from the outside in.
 */
#include "zucore/error.h"

#include <cerrno>
#include <cctype>
#include <cstring>

namespace zu {

Error Error::New(std::string text, ErrKind kind) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), kind, nullptr}));
}

Error Error::Wrap(std::string text, Error cause, ErrKind kind) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), kind, std::move(cause.rep_)}));
}

const std::string& Error::text() const {
  static const std::string empty;
  return rep_ ? rep_->text : empty;
}

ErrKind Error::kind() const {
  if (!rep_) return ErrKind::None;
  // The outermost specific kind wins: Other wrapped around NotFound yields NotFound, but Invalid
  // around NotFound yields Invalid.
  for (const Rep* r = rep_.get(); r; r = r->cause.get()) {
    if (r->kind != ErrKind::Other) return r->kind;
  }
  return ErrKind::Other;
}

bool Error::Is(ErrKind k) const {
  for (const Rep* r = rep_.get(); r; r = r->cause.get()) {
    if (r->kind == k) return true;
  }
  return false;
}

Error Error::cause() const { return rep_ ? Error(rep_->cause) : Error(); }

std::string ErrnoText(int err) {
  char buf[256];
  // This form of strerror_r returns the text and may leave buf unused, so only the returned
  // pointer counts.
  const char* s = ::strerror_r(err, buf, sizeof buf);
  std::string t = s ? s : "unknown error";
  if (!t.empty()) t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
  return t;
}

Error ErrnoError(std::string_view op, std::string_view path, int err) {
  ErrKind k = ErrKind::Other;
  if (err == ENOENT) k = ErrKind::NotFound;
  if (err == ETIMEDOUT) k = ErrKind::TimedOut;
  std::string t(op);
  if (!path.empty()) {
    t += ' ';
    t += path;
  }
  t += ": ";
  t += ErrnoText(err);
  return Error::New(std::move(t), k);
}

}  // namespace zu

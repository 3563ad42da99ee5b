// Errors as values: the text the operator sees, an optional kind and the cause.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Named kinds that callers test for; they survive wrapping.
enum class ErrorKind {
  kNone,             // an internal failure: the store, the system, a bug
  kInvalid,          // the caller's input was refused; the text says what to change
  kNotFound,         // no row, key or remote object matched
  kDuplicate,        // a unique value is already taken: a conflict
  kUnauthenticated,  // no valid login, or a wrong password or code
  kForbidden,        // logged in, but not allowed to do this
  kUpstream,         // Cloudflare or the release server failed or refused
  kBusy,             // the database stayed locked by another process for the whole wait
  // Cloudflare refused the token with 403: it lacks a permission for that object. Always
  // also kUpstream, so it answers like any other refusal unless a caller names the permission.
  kNotPermitted,
};

class Error {
 public:
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kNone)
      : text_(std::move(text)), kind_(kind) {}

  // Sentinels compared by kind, with the store's wording.
  static Error NotFound() { return Error("not found", ErrorKind::kNotFound); }
  static Error Duplicate() { return Error("duplicate", ErrorKind::kDuplicate); }

  // Builds "prefix: inner text" and keeps `inner` as the cause.
  static Error Wrap(std::string_view prefix, Error inner) {
    // The text is built first: argument evaluation order is unspecified, and the move
    // into the second argument may otherwise run before the first reads the text.
    std::string text = std::string(prefix) + ": " + inner.text_;
    return WrapText(std::move(text), std::move(inner));
  }
  // Builds an error with any text whose cause (and so whose kind) is `inner`.
  static Error WrapText(std::string text, Error inner) {
    Error e(std::move(text));
    e.cause_.push_back(std::move(inner));
    return e;
  }

  // The same error (text and cause) also of `kind`, for a layer that knows what its
  // failures mean to callers: a Cloudflare failure is kUpstream whatever it wraps.
  static Error Tag(Error inner, ErrorKind kind) {
    Error e(inner.text_, kind);
    e.cause_.push_back(std::move(inner));
    return e;
  }

  const std::string& text() const { return text_; }
  const Error* cause() const { return cause_.empty() ? nullptr : cause_.data(); }

  // True when this error or any error it wraps has `kind`.
  bool Is(ErrorKind kind) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->kind_ == kind) return true;
    }
    return false;
  }

 private:
  std::string text_;
  ErrorKind kind_;
  std::vector<Error> cause_;  // the wrapped error, when there is one
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected(Error(std::move(text)));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }
// A refusal of the caller's input, worded for the operator.
inline std::unexpected<Error> Invalid(std::string text) {
  return std::unexpected(Error(std::move(text), ErrorKind::kInvalid));
}

}  // namespace qv

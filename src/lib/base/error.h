// Errors as values: an empty Error means success; a non-empty one carries a
// message, optionally a wrapped cause and a typed payload. Is/As walk the cause
// chain, so a caller can test for a sentinel or extract a payload however many
// layers of context were added on the way up.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace ferni::lib {

class Error;

// Base of typed payloads. A payload may claim to match a target error in Is
// (an errno payload matches the "not exist" sentinel, say).
class ErrorPayload {
 public:
  virtual ~ErrorPayload() = default;
  virtual bool Is(const Error& target) const;
  // The message of an error made with Error::Described, written the first
  // time someone asks for it.
  virtual std::string Describe() const;
};

class Error {
 public:
  Error() = default;  // success

  // A plain error with this message and no cause.
  explicit Error(std::string message);
  // The same, for a sentinel that lives as long as the process: its copies
  // count no references (every thread returns sentinels, and a counted one
  // would have them all write one cache line).
  static Error Lasting(std::string message);
  // An error with its own message wrapping a cause (Unwrap gives the cause).
  static Error Wrap(std::string message, Error cause);
  // An error carrying a payload; `payload` is any type derived from ErrorPayload.
  template <class P>
  static Error WithPayload(std::string message, P payload, Error cause = {}) {
    static_assert(std::is_base_of_v<ErrorPayload, P>);
    return make(std::move(message), std::move(cause),
                std::make_shared<const P>(std::move(payload)), &typeid(P), {});
  }
  // The same with the message left to the payload's Describe, called once
  // when the message is first asked for: errors that are mostly classified
  // and dropped never spend the time to put their text together.
  template <class P>
  static Error Described(P payload, Error cause = {}) {
    static_assert(std::is_base_of_v<ErrorPayload, P>);
    return make({}, std::move(cause), std::make_shared<const P>(std::move(payload)), &typeid(P), {},
                /*described=*/true);
  }
  // Several errors joined: the message is theirs joined by newlines, and Is/As
  // see each of them.
  static Error Join(std::vector<Error> errors);

  bool ok() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }  // true when failed

  // The full text: own message (which already holds the cause's text when made
  // by Errorf's %w).
  const std::string& message() const;
  // The wrapped cause, empty when none.
  Error Unwrap() const;
  // Errors joined by Join (empty otherwise).
  const std::vector<Error>& joined() const;

  // Payload of this node only (not the chain); nullptr when absent or of another type.
  template <class P>
  const P* payload() const;
  const ErrorPayload* anyPayload() const;

  // Identity: the same error value (what a sentinel comparison means).
  bool sameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node;
  static Error make(std::string message, Error cause, std::shared_ptr<const ErrorPayload> payload,
                    const std::type_info* payload_type, std::vector<Error> joined, bool described = false);
  std::shared_ptr<const Node> node_;
};

struct Error::Node {
  // Written once more, under `once`, when the payload describes it.
  mutable std::string message;
  Error cause;
  std::shared_ptr<const ErrorPayload> payload;
  const std::type_info* payload_type = nullptr;
  std::vector<Error> joined;
  bool described = false;
  mutable std::once_flag once;
};

template <class P>
const P* Error::payload() const {
  if (!node_ || !node_->payload || *node_->payload_type != typeid(P)) return nullptr;
  return static_cast<const P*>(node_->payload.get());
}
inline const ErrorPayload* Error::anyPayload() const { return node_ ? node_->payload.get() : nullptr; }

// Reports whether any error in err's chain (causes and joined errors) is
// target itself or has a payload that claims to be it.
bool Is(const Error& err, const Error& target);

// The first payload of type P in err's chain, or nullptr.
template <class P>
const P* As(const Error& err) {
  if (!err) return nullptr;
  if (const P* p = err.payload<P>()) return p;
  for (const Error& j : err.joined())
    if (const P* p = As<P>(j)) return p;
  return As<P>(err.Unwrap());
}

// Joins a failure and the failure of the clean-up that followed it into one
// text: "<first>; additionally, <cleanup context>: <cleanup error>". The first
// error stays the cause. Either may be empty.
Error WithCleanupError(const Error& first, std::string_view cleanup_context, const Error& cleanup);

// A value or an Error (never both, never neither).
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(Error error) : error_(std::move(error)) {
    if (!error_) error_ = Error("internal error: Result built from an empty Error");
  }
  template <class U, std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                          !std::is_same_v<std::decay_t<U>, T> &&
                                          !std::is_same_v<std::decay_t<U>, Error>,
                                      int> = 0>
  Result(U&& value) : value_(std::forward<U>(value)) {}

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T valueOr(T fallback) const& { return ok() ? *value_ : std::move(fallback); }

 private:
  std::optional<T> value_;
  Error error_;
};

// Payload of errors that come from the operating system: the errno value. It
// matches ErrNotExist, ErrExist and ErrPermission the way callers expect.
struct SysErrorPayload final : ErrorPayload {
  int code = 0;
  explicit SysErrorPayload(int c) : code(c) {}
  SysErrorPayload(int c, std::string_view operation, std::string_view file) : code(c), op(operation), path(file) {}
  bool Is(const Error& target) const override;
  // "<op> <path>: <strerror>", for SysError.
  std::string Describe() const override;

  std::string op, path;
};

// "<op> <path>: <strerror>" (or "<op>: <strerror>" without a path), with the
// errno as payload.
Error SysError(std::string_view op, std::string_view path, int errno_value);
// The same for errno itself, read at the call.
Error SysErrorFromErrno(std::string_view op, std::string_view path = {});

// Sentinels shared by every subsystem.
const Error& ErrNotExist();    // "file does not exist"
const Error& ErrExist();       // "file already exists"
const Error& ErrPermission();  // "permission denied"
const Error& ErrEOF();         // "EOF"
const Error& ErrUnexpectedEOF();  // "unexpected EOF"
const Error& ErrCanceled();    // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

}  // namespace ferni::lib

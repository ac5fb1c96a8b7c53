// Errors as values. An Error carries a short message meant for the person at the browser and
// may wrap a cause. Callers recognise errors in two ways only: by the identity of a sentinel
// (also through any number of wraps), and by the type of a typed detail (As<T>). Errors are
// immutable and cheap to copy; any thread may use them.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace base {

class Error {
 public:
  // A fresh error with this message. Every call makes a distinct identity, so a value built
  // once and kept (a sentinel) is recognised by Is() wherever it travels.
  explicit Error(std::string message);

  // A sentinel for a module to define once and callers to recognise with Is(): a fresh error
  // that is never destroyed, so that threads still running while the process ends (detached
  // connection threads, a lingering close) can still copy and compare it. Define it as
  //   const base::Error& ErrSomething = base::Error::Sentinel("text");
  static const Error& Sentinel(std::string message) { return *new Error(std::move(message)); }

  // A fresh error whose message is `message` and which wraps `cause`: Is() and As() see
  // through it. The message is taken as given (callers format "...: " + cause.message()).
  static Error Wrap(std::string message, const Error& cause);

  // A fresh error that carries a typed detail, found again with As<T>().
  template <class T>
  static Error WithDetail(std::string message, T detail) {
    Error e(std::move(message));
    e.node_ = std::make_shared<Node>(Node{e.node_->message, nullptr, std::any(std::move(detail))});
    return e;
  }

  // A fresh error whose message is `message`, which wraps `cause` (Is() and As() see through
  // it) and carries a typed detail.
  template <class T>
  static Error WrapWithDetail(std::string message, const Error& cause, T detail) {
    return Error(std::make_shared<Node>(Node{std::move(message), cause.node_, std::any(std::move(detail))}));
  }

  const std::string& message() const { return node_->message; }

  // True when this error or one it wraps is `sentinel` itself (same identity, not same text).
  bool Is(const Error& sentinel) const;

  // The first detail of type T along the wrap chain, or nullptr.
  template <class T>
  const T* As() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (const T* d = std::any_cast<T>(&n->detail)) return d;
    }
    return nullptr;
  }

  // The error this one wraps, if any (an empty Error is never returned: check HasCause()).
  bool HasCause() const { return node_->cause != nullptr; }
  Error Cause() const;

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    std::any detail;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// std::expected with our Error. Result<> is a result that carries nothing but success.
template <class T = void>
using Result = std::expected<T, Error>;

// Shorthands for failing a Result-returning function: `return base::Err("text");`.
inline std::unexpected<Error> Err(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> Err(Error e) { return std::unexpected(std::move(e)); }

}  // namespace base

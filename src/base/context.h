// Cancellation and deadlines handed to every operation that can block.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/error.h"

namespace tarnwell::base {

using Clock = std::chrono::steady_clock;

// Sentinels: a cancelled context and a passed deadline.
extern const Error ErrCancelled;
extern const Error ErrDeadlineExceeded;

class Context {
 public:
  // A context that is never cancelled and has no deadline.
  Context();
  static Context Background() { return Context(); }
  // A context stopped through this token (and, if given, at the deadline).
  explicit Context(std::stop_token token, std::optional<Clock::time_point> deadline = std::nullopt);

  // A child that ends when this one does, or at the earlier of both deadlines.
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const {
    return WithDeadline(Clock::now() + timeout);
  }

  bool Done() const;
  // ErrCancelled, ErrDeadlineExceeded or success.
  Status Err() const;
  const std::stop_token& Token() const { return token_; }
  const std::optional<Clock::time_point>& Deadline() const { return deadline_; }

 private:
  friend class CancelScope;
  // A context that its parent's stop ends too, looked at whenever this one is (where the
  // parent's stop is not forwarded to the token).
  Context(std::stop_token token, std::optional<Clock::time_point> deadline,
          std::shared_ptr<const Context> parent);

  std::stop_token token_;
  std::optional<Clock::time_point> deadline_;
  std::shared_ptr<const Context> parent_;
};

// A cancellable child: the source stops the child; the parent's stop reaches the child too. On
// Linux a stop callback forwards the parent's stop to the child's token; on Windows the child
// looks at its parent instead (mingw-w64's libstdc++ 12 can hang in a stop callback's destructor
// while the callback still runs on the stopping thread), so there only the child's Err() and
// the waits that look at the context see the parent's stop, not the child's token.
class CancelScope {
 public:
  explicit CancelScope(const Context& parent);
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;
  const Context& Get() const { return context_; }
  void Cancel() { source_.request_stop(); }

 private:
  std::stop_source source_;
  Context context_;
  struct Forward {
    std::stop_source* target;
    void operator()() const { target->request_stop(); }
  };
  std::optional<std::stop_callback<Forward>> forward_;
};

}  // namespace tarnwell::base

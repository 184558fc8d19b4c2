/*
 * Derives contexts with tighter deadlines and reports whether one has ended. Nothing is cached:
 * Done asks Err, which looks at token, clock and parent afresh on each call.
 */
#include "base/context.h"

namespace tarnwell::base {

const Error ErrCancelled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

Context::Context() = default;

Context::Context(std::stop_token token, std::optional<Clock::time_point> deadline)
    : token_(std::move(token)), deadline_(deadline) {}

Context::Context(std::stop_token token, std::optional<Clock::time_point> deadline,
                 std::shared_ptr<const Context> parent)
    : token_(std::move(token)), deadline_(deadline), parent_(std::move(parent)) {}

Context Context::WithDeadline(Clock::time_point deadline) const {
  // A child can only shorten the limit: with 5 s left, asking for 30 s keeps the 5 s.
  if (deadline_ && *deadline_ < deadline) deadline = *deadline_;
  return Context(token_, deadline, parent_);
}

bool Context::Done() const { return !Err().has_value(); }

Status Context::Err() const {
  if (token_.stop_requested()) return Fail(ErrCancelled);
  if (deadline_ && Clock::now() >= *deadline_) return Fail(ErrDeadlineExceeded);
  // Reached only while this context is live; the parent then checks its own parent likewise.
  if (parent_) return parent_->Err();
  return Ok();
}

}  // namespace tarnwell::base

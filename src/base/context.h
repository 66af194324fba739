// Cancellation and deadlines for blocking work.
//
// A Context is a cheap-to-copy handle. The background context never ends.
// Derived contexts end when their cancel function is called, when their
// deadline passes, or when their parent ends, whichever comes first; they
// then report Err() (ErrCanceled() or ErrDeadlineExceeded()) and Cause()
// (the error given at cancellation, e.g. a deadline's ErrTimeout, or Err()).
// Every blocking call takes a const Context& first and returns promptly once
// it ends; waits use StopToken() with condition_variable_any.
//
// Thread safety: all operations may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/error.h"

namespace kestrov::base {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// "context canceled" and "context deadline exceeded".
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

namespace internal {
struct ContextState;
}

class Context {
 public:
  // The background context: never cancelled, no deadline.
  Context() = default;

  // Nil while running; ErrCanceled() or ErrDeadlineExceeded() once ended.
  Error Err() const;
  // The error given when the context ended (a deadline's cause, or the
  // parent's cause); Err() when none was given; nil while running.
  Error Cause() const;
  bool Done() const { return static_cast<bool>(Err()); }
  std::optional<Clock::time_point> Deadline() const;
  // Requested when the context ends. The background context's token can
  // never be requested.
  std::stop_token StopToken() const;

  // Waits for d or until the context ends; returns Err() (nil after a full
  // wait).
  Error Sleep(Duration d) const;

 private:
  friend struct ContextAccess;
  explicit Context(std::shared_ptr<internal::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<internal::ContextState> s_;
};

// Ends the context it belongs to; calling it again does nothing.
using CancelFunc = std::function<void()>;
// Ends the context with the given cause (nil: ErrCanceled()).
using CancelCauseFunc = std::function<void(const Error& cause)>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
// The deadline is the earlier of the parent's and the given one. When it
// passes, Err() is ErrDeadlineExceeded() and Cause() is cause (or
// ErrDeadlineExceeded() when cause is nil).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline,
                                            Error cause = {});
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout,
                                           Error cause = {});
// A context that is never cancelled and has no deadline, whatever happens to
// parent. Used for clean-up work (logging out) that must run after
// cancellation.
Context WithoutCancel(const Context& parent);

// Arranges for fn to run once, on the thread that ends ctx (or at once on
// this thread if ctx has already ended). fn must be quick and must not block:
// it typically shuts down a socket. The returned function unregisters fn and
// returns true if it had not run yet; after it returns fn will not start.
// With the background context fn never runs.
std::function<bool()> AfterFunc(const Context& ctx, std::function<void()> fn);

}  // namespace kestrov::base

/*
 * Implements contexts as a tree of shared ContextState nodes: handles and cancel functions own a
 * node, a child owns its parent, and a parent refers to its children weakly. However a context
 * ends, ContextState::Cancel records the first error and cause, requests stop, then passes the end
 * to children and hooks. Deadlines are noticed by one timer thread and also by calls that check
 * the clock themselves, such as Err. No node's mutex is held while Cancel is called or a hook
 * runs, because Cancel takes that mutex again.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrov::base {

const Error& ErrCanceled() {
  static const Error e = Error::New("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

namespace internal {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::stop_source stop;
  std::optional<Clock::time_point> deadline;
  Error deadline_cause;
  std::shared_ptr<ContextState> parent;
  uint64_t id_in_parent = 0;

  std::mutex mu;
  // Guarded by mu.
  uint64_t timer_id = 0;
  Error err;
  Error cause;
  // Shared by children and hooks. It starts at 1 so that 0 can mean "not registered".
  uint64_t next_id = 1;
  std::map<uint64_t, std::weak_ptr<ContextState>> children;
  std::map<uint64_t, std::function<void()>> hooks;

  ~ContextState();
  void Cancel(const Error& why, const Error& why_cause);
  void CheckDeadline();
};

namespace {

// One thread for all deadlines. It lives as long as the process and holds
// contexts weakly, so an abandoned context costs a map entry until its time.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // never destroyed: contexts may outlive statics
    return *timer;
  }

  // The id in the key keeps contexts with equal deadlines apart. The thread is woken because the
  // new entry may be due before the one it is waiting for.
  uint64_t Add(Clock::time_point when, std::weak_ptr<ContextState> s) {
    std::lock_guard lock(mu_);
    uint64_t id = next_id_++;
    entries_.emplace(Key{when, id}, std::move(s));
    cv_.notify_one();
    return id;
  }

  // Needs no wake-up: the loop looks at the map afresh when its old wait ends. Removing an entry
  // the loop has already taken does nothing.
  void Remove(Clock::time_point when, uint64_t id) {
    std::lock_guard lock(mu_);
    entries_.erase(Key{when, id});
  }

 private:
  using Key = std::pair<Clock::time_point, uint64_t>;

  DeadlineTimer() : thread_([this] { Loop(); }) {}

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      // A copy: the entry may be removed while we wait.
      const Clock::time_point when = first->first.first;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      std::weak_ptr<ContextState> weak = first->second;
      entries_.erase(first);
      // CheckDeadline can reach Remove, and so can the destructor if s is the last owner; both
      // would block on mu_ if it were still held.
      lock.unlock();
      if (auto s = weak.lock()) s->CheckDeadline();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  std::map<Key, std::weak_ptr<ContextState>> entries_;
  uint64_t next_id_ = 1;
  // Declared last so that the mutex, condition variable and map exist before Loop starts using
  // them.
  std::thread thread_;
};

}  // namespace

ContextState::~ContextState() {
  // Abandoned without cancel: unlink so the parent does not keep the entry.
  if (parent) {
    std::lock_guard lock(parent->mu);
    parent->children.erase(id_in_parent);
  }
  if (deadline && timer_id) DeadlineTimer::Get().Remove(*deadline, timer_id);
}

void ContextState::Cancel(const Error& why, const Error& why_cause) {
  std::map<uint64_t, std::weak_ptr<ContextState>> kids;
  std::map<uint64_t, std::function<void()>> to_run;
  Error cause_now;
  uint64_t timer = 0;
  {
    std::lock_guard lock(mu);
    // The first end wins; a later cancel or deadline can't change the error or run hooks twice.
    if (err) return;
    err = why;
    cause = why_cause ? why_cause : why;
    cause_now = cause;
    // Taken out under the lock and used after it is released, since each child locks this same
    // mutex to unlink itself.
    kids.swap(children);
    to_run.swap(hooks);
    timer = timer_id;
  }
  // Comes after err is set, so a waiter woken by the token already finds Err() non-nil.
  stop.request_stop();
  if (deadline && timer) DeadlineTimer::Get().Remove(*deadline, timer);
  if (parent) {
    std::lock_guard lock(parent->mu);
    parent->children.erase(id_in_parent);
  }
  for (auto& [id, weak] : kids) {
    if (auto kid = weak.lock()) kid->Cancel(why, cause_now);
  }
  for (auto& [id, fn] : to_run) fn();
}

// Call without holding mu. Hooks then run on whichever thread notices the deadline, which may be
// one that merely asked for Err().
void ContextState::CheckDeadline() {
  if (deadline && Clock::now() >= *deadline) Cancel(ErrDeadlineExceeded(), deadline_cause);
}

}  // namespace internal

using internal::ContextState;

struct ContextAccess {
  static Context Make(std::shared_ptr<ContextState> s) { return Context(std::move(s)); }
  static const std::shared_ptr<ContextState>& State(const Context& c) { return c.s_; }
};

Error Context::Err() const {
  if (!s_) return {};
  s_->CheckDeadline();
  std::lock_guard lock(s_->mu);
  return s_->err;
}

Error Context::Cause() const {
  if (!s_) return {};
  s_->CheckDeadline();
  std::lock_guard lock(s_->mu);
  return s_->cause;
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!s_) return std::nullopt;
  return s_->deadline;
}

std::stop_token Context::StopToken() const {
  if (!s_) return {};
  return s_->stop.get_token();
}

Error Context::Sleep(Duration d) const {
  if (!s_) {
    std::this_thread::sleep_for(d);
    return {};
  }
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  std::stop_token token = s_->stop.get_token();
  // The predicate is never true, so only a stop request or the full duration ends the wait, not a
  // spurious wake-up.
  cv.wait_for(lock, token, d, [] { return false; });
  return Err();
}

namespace {

// A new child of parent, already linked so that the parent's end reaches it.
std::shared_ptr<ContextState> NewChild(const Context& parent,
                                       std::optional<Clock::time_point> deadline,
                                       Error deadline_cause) {
  auto s = std::make_shared<ContextState>();
  const auto& p = ContextAccess::State(parent);
  s->deadline = deadline;
  s->deadline_cause = std::move(deadline_cause);
  if (p) {
    // With a parent ending in 5 s and a child asking for 10 s, the child reports 5 s and gets no
    // timer entry of its own. A tie also goes to the parent.
    if (p->deadline && (!s->deadline || *p->deadline <= *s->deadline)) {
      // The parent ends first; its own cause will come down to us.
      s->deadline = p->deadline;
      s->deadline_cause = {};
      deadline.reset();
    }
    Error parent_err, parent_cause;
    {
      // Checking for an end and linking share one lock, so the parent can't end in between and
      // miss this child.
      std::lock_guard lock(p->mu);
      if (p->err) {
        parent_err = p->err;
        parent_cause = p->cause;
      } else {
        s->id_in_parent = p->next_id++;
        p->children.emplace(s->id_in_parent, s);
        s->parent = p;
      }
    }
    if (parent_err) {
      s->Cancel(parent_err, parent_cause);
      return s;
    }
  }
  if (deadline) {
    if (Clock::now() >= *deadline) {
      s->Cancel(ErrDeadlineExceeded(), s->deadline_cause);
    } else {
      // Under the lock: once linked, the parent may cancel us from another
      // thread, and Cancel reads timer_id.
      std::lock_guard lock(s->mu);
      if (!s->err) s->timer_id = internal::DeadlineTimer::Get().Add(*deadline, s);
    }
  }
  return s;
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = NewChild(parent, std::nullopt, {});
  return {ContextAccess::Make(s), [s] { s->Cancel(ErrCanceled(), {}); }};
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto s = NewChild(parent, std::nullopt, {});
  return {ContextAccess::Make(s), [s](const Error& cause) { s->Cancel(ErrCanceled(), cause); }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline,
                                            Error cause) {
  auto s = NewChild(parent, deadline, std::move(cause));
  return {ContextAccess::Make(s), [s] { s->Cancel(ErrCanceled(), {}); }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout, Error cause) {
  return WithDeadline(parent, Clock::now() + timeout, std::move(cause));
}

Context WithoutCancel(const Context&) { return Context(); }

std::function<bool()> AfterFunc(const Context& ctx, std::function<void()> fn) {
  const auto& s = ContextAccess::State(ctx);
  if (!s) return [] { return false; };
  // A deadline that has passed but not yet been handled counts as ended, so fn runs at once.
  s->CheckDeadline();
  uint64_t id = 0;
  {
    std::lock_guard lock(s->mu);
    if (!s->err) {
      id = s->next_id++;
      s->hooks.emplace(id, std::move(fn));
    }
  }
  // Id 0 means nothing was registered and fn was not moved from. It runs here, outside the lock.
  if (id == 0) {
    fn();
    return [] { return false; };
  }
  // Weak, so keeping the unregister function does not keep the context alive.
  std::weak_ptr<ContextState> weak = s;
  return [weak, id] {
    auto st = weak.lock();
    if (!st) return false;
    std::lock_guard lock(st->mu);
    return st->hooks.erase(id) > 0;
  };
}

}  // namespace kestrov::base

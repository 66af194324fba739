#include "ui/hub.h"

namespace kestrov::ui {

bool EventQueue::Offer(const Event& e) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || events_.size() >= kLimit) return false;
    events_.push_back(e);
  }
  cv_.notify_one();
  return true;
}

void EventQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

EventQueue::Status EventQueue::Next(std::stop_token stop, std::chrono::milliseconds timeout, Event* out) {
  std::unique_lock lock(mu_);
  bool woken = cv_.wait_for(lock, stop, timeout, [&] { return !events_.empty() || closed_; });
  if (!events_.empty()) {
    *out = std::move(events_.front());
    events_.pop_front();
    return Status::kEvent;
  }
  if (closed_) return Status::kClosed;
  if (!woken && stop.stop_requested()) return Status::kStopped;
  return Status::kTimeout;
}

void Hub::Publish(std::string_view name, const base::OrderedJson& value) {
  // Encoded once for every window; invalid UTF-8 is replaced, so encoding
  // cannot fail.
  const Event e{std::string(name), base::Marshal(value)};
  std::set<std::shared_ptr<EventQueue>> dropped;
  {
    std::lock_guard lock(mu_);
    for (auto it = queues_.begin(); it != queues_.end();) {
      if ((*it)->Offer(e)) {
        ++it;
      } else {
        dropped.insert(*it);
        it = queues_.erase(it);
      }
    }
  }
  for (const auto& q : dropped) q->Close();
}

std::pair<std::shared_ptr<EventQueue>, std::function<void()>> Hub::subscribe() {
  auto q = std::make_shared<EventQueue>();
  {
    std::lock_guard lock(mu_);
    queues_.insert(q);
  }
  std::weak_ptr<EventQueue> weak = q;
  auto unsubscribe = [this, weak] {
    auto queue = weak.lock();
    if (!queue) return;
    bool was_there;
    {
      std::lock_guard lock(mu_);
      was_there = queues_.erase(queue) > 0;
    }
    if (was_there) queue->Close();
  };
  return {q, unsubscribe};
}

size_t Hub::Subscribers() const {
  std::lock_guard lock(mu_);
  return queues_.size();
}

}  // namespace kestrov::ui

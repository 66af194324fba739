// The event hub: live changes fanned out to every open window's event stream.
//
// Publish encodes an event once and offers it to every subscriber without
// waiting. Each subscriber has a queue of at most kQueueLimit events; a
// subscriber whose queue is full is dropped and its queue closed, which ends
// that window's stream (the browser reconnects and reloads its data).
// Thread-safe: any thread may publish, subscribe or read its own queue.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"

namespace kestrov::ui {

struct Event {
  std::string name;
  std::string data;  // JSON on one line
};

// One subscriber's pending events.
class EventQueue {
 public:
  static constexpr size_t kLimit = 512;

  // Adds e unless the queue is full or closed; never waits.
  bool Offer(const Event& e);
  void Close();

  enum class Status { kEvent, kClosed, kTimeout, kStopped };
  // The next event, waiting up to timeout (or until stop is requested).
  // Pending events are still delivered after Close; kClosed comes after them.
  Status Next(std::stop_token stop, std::chrono::milliseconds timeout, Event* out);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Event> events_;  // guarded by mu_
  bool closed_ = false;       // guarded by mu_
};

class Hub {
 public:
  // Fans the event out; an absent (null) value is sent as null. The task
  // manager takes this as its publish callback.
  void Publish(std::string_view name, const base::OrderedJson& value);

  // A new subscriber's queue and the function that removes it (and closes
  // it if the hub has not already done so). The function may be called
  // more than once. REQUIRES: the hub outlives the function.
  std::pair<std::shared_ptr<EventQueue>, std::function<void()>> subscribe();

  // Subscribers now registered.
  size_t Subscribers() const;

 private:
  mutable std::mutex mu_;
  std::set<std::shared_ptr<EventQueue>> queues_;  // guarded by mu_
};

}  // namespace kestrov::ui

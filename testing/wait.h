// Waiting in tests for something another thread brings about.
#pragma once

#include <chrono>
#include <thread>

#include "base/context.h"

namespace kestrov::testing {

// Polls pred every 5 ms until it holds or the time is up; the last poll's
// answer.
template <typename Pred>
bool WaitFor(Pred pred, base::Duration limit = std::chrono::seconds(20)) {
  auto end = base::Clock::now() + limit;
  while (base::Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace kestrov::testing

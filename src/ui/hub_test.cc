#include "ui/hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

namespace kestrov::ui {
namespace {

using namespace std::chrono_literals;
using Status = EventQueue::Status;

Event NextOf(EventQueue& q) {
  Event e;
  EXPECT_EQ(q.Next({}, 2s, &e), Status::kEvent);
  return e;
}

TEST(HubTest, FansOutInOrderEncodedOnce) {
  Hub hub;
  auto [a, unsub_a] = hub.subscribe();
  auto [b, unsub_b] = hub.subscribe();
  base::OrderedJson task;
  task["id"] = "00ff";
  task["state"] = "running";
  hub.Publish("task", task);
  hub.Publish("devices", nullptr);
  hub.Publish("device", base::OrderedJson::parse(R"({"customer":"某某医院"})"));
  for (EventQueue* q : {a.get(), b.get()}) {
    Event e1 = NextOf(*q), e2 = NextOf(*q), e3 = NextOf(*q);
    EXPECT_EQ(e1.name, "task");
    EXPECT_EQ(e1.data, R"({"id":"00ff","state":"running"})");
    EXPECT_EQ(e2.name, "devices");
    EXPECT_EQ(e2.data, "null");
    EXPECT_EQ(e3.data, R"({"customer":"某某医院"})");
  }
  Event none;
  EXPECT_EQ(a->Next({}, 20ms, &none), Status::kTimeout);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(a->Next(stop.get_token(), 5s, &none), Status::kStopped);
}

// A window that stops reading never holds up the others: at 512 pending
// events it is dropped, keeps what it had, then sees its stream closed.
TEST(HubTest, SlowSubscriberIsDroppedWithoutBlocking) {
  Hub hub;
  auto [stalled, unsub_stalled] = hub.subscribe();
  auto [reader, unsub_reader] = hub.subscribe();
  int received = 0;
  for (int batch = 0; batch < 6; ++batch) {
    for (int i = 0; i < 100; ++i) hub.Publish("task", base::OrderedJson(batch * 100 + i));
    Event e;
    while (reader->Next({}, 0ms, &e) == Status::kEvent) {
      EXPECT_EQ(e.data, std::to_string(received));
      ++received;
    }
  }
  EXPECT_EQ(received, 600);
  EXPECT_EQ(hub.Subscribers(), 1u);
  int kept = 0;
  Event e;
  Status s;
  while ((s = stalled->Next({}, 0ms, &e)) == Status::kEvent) ++kept;
  EXPECT_EQ(kept, static_cast<int>(EventQueue::kLimit));
  EXPECT_EQ(s, Status::kClosed);
  unsub_stalled();  // already dropped: nothing happens
  EXPECT_EQ(hub.Subscribers(), 1u);
}

TEST(HubTest, UnsubscribeRemovesAndCloses) {
  Hub hub;
  auto [q, unsub] = hub.subscribe();
  hub.Publish("settings", nullptr);
  unsub();
  unsub();
  EXPECT_EQ(hub.Subscribers(), 0u);
  hub.Publish("settings", nullptr);  // no longer delivered
  Event e;
  EXPECT_EQ(q->Next({}, 1s, &e), Status::kEvent);
  EXPECT_EQ(q->Next({}, 1s, &e), Status::kClosed);
}

// Many publishers and readers at once (run under ThreadSanitizer): each
// reader sees every publisher's events in order, all of them unless it was
// dropped for falling behind.
TEST(HubTest, ConcurrentPublishersAndReaders) {
  Hub hub;
  constexpr int kPublishers = 4, kEach = 1000, kReaders = 3;
  struct Seen {
    std::map<int, int> last;  // publisher → last sequence number
    int count = 0;
    bool closed = false;
    bool ordered = true;
  };
  std::vector<Seen> seen(kReaders);
  std::vector<std::function<void()>> unsubs;
  std::vector<std::jthread> readers;
  for (int r = 0; r < kReaders; ++r) {
    auto [q, unsub] = hub.subscribe();
    unsubs.push_back(unsub);
    readers.emplace_back([q = q, &s = seen[r]] {
      Event e;
      while (s.count < kPublishers * kEach) {
        Status st = q->Next({}, 5s, &e);
        if (st != Status::kEvent) {
          s.closed = st == Status::kClosed;
          return;
        }
        auto j = base::Json::parse(e.data);
        int p = j[0], n = j[1];
        auto it = s.last.find(p);
        if (it != s.last.end() && n != it->second + 1) s.ordered = false;
        s.last[p] = n;
        ++s.count;
      }
    });
  }
  std::vector<std::jthread> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([&hub, p] {
      for (int n = 0; n < kEach; ++n) {
        hub.Publish("task", base::OrderedJson::array({p, n}));
        if (n % 64 == 63) std::this_thread::sleep_for(1ms);
      }
    });
  }
  publishers.clear();  // joined
  for (auto& u : unsubs) u();
  readers.clear();
  for (const auto& s : seen) {
    EXPECT_TRUE(s.ordered);
    if (!s.closed) {
      EXPECT_EQ(s.count, kPublishers * kEach);
    }
  }
}

}  // namespace
}  // namespace kestrov::ui

// One collection through the dispatch against a simulated BMC, with its
// progress events kept: what the drivers' tests share.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "collect/collect.h"
#include "drivers/drivers.h"

namespace kestrov::drivers {

struct Outcome {
  base::Result<collect::Result> result = base::Error::New("not run");
  std::vector<collect::Event> events;
  // Whether any event said exactly text.
  bool Said(const std::string& text) const {
    for (const auto& e : events)
      if (e.message == text) return true;
    return false;
  }
  // "percent|message" of the events of one stage.
  std::vector<std::string> Messages(collect::Stage stage) const {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.stage == stage) out.push_back(std::to_string(e.percent) + "|" + e.message);
    return out;
  }
};

struct RunOptions {
  std::string brand;
  std::string password = "secret";
  base::Context ctx;
  // Waits; none: they end at once (the tests need no real time).
  std::function<base::Error(const base::Context&, base::Duration)> sleep;
};

inline Outcome RunCollect(const std::string& base_url, const std::string& out_dir, RunOptions o = {}) {
  Outcome run;
  std::mutex mu;
  collect::Store store(out_dir, "", {"Kestrovan Center", "test"});
  Request req{.address = base_url, .user = "admin", .password = o.password, .brand = o.brand, .store = &store};
  req.sleep = o.sleep ? o.sleep : [](const base::Context& c, base::Duration) { return c.Err(); };
  req.progress = [&](const collect::Event& e) {
    std::lock_guard lock(mu);
    run.events.push_back(e);
  };
  run.result = Collect(o.ctx, req);
  return run;
}

}  // namespace kestrov::drivers

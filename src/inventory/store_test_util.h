// A device library in a temporary data folder with a real sealing box.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "appdata/appdata.h"
#include "base/fs.h"
#include "inventory/store.h"
#include "testing/tempdir.h"

namespace kestrov::inventory {

class StoreFixture {
 public:
  StoreFixture() { Reopen(); }

  // Opens the library again from its folder.
  std::string Reopen() {
    store.reset();
    StoreOptions options;
    options.write_file = [this](const std::string& path, std::string_view bytes) -> base::Error {
      ++writes;
      if (fail_writes) return base::Error::New("disk full");
      return appdata::WriteFile(path, bytes);
    };
    options.flush_delay = flush_delay;
    auto opened = Store::Open(dir.path(), box, options);
    if (!opened.ok()) return "open failed: " + opened.error().Text();
    store = std::move(opened->store);
    return opened->warning;
  }

  std::string File() const { return base::ReadFile(dir.Join("devices.json")).value_or(""); }

  testing::TempDir dir;
  testing::TempDir key_dir;
  testing::ScopedEnv key_env{"XDG_DATA_HOME", key_dir.path().c_str()};
  std::shared_ptr<const secret::Box> box = secret::NewBox();
  std::atomic<int> writes{0};
  std::atomic<bool> fail_writes{false};
  std::chrono::milliseconds flush_delay{1000};
  std::unique_ptr<Store> store;
};

inline Patch ServerAt(std::string mgmt, std::string customer = "") {
  Patch p;
  p.mgmt_ip = std::move(mgmt);
  p.customer = std::move(customer);
  return p;
}

}  // namespace kestrov::inventory

#include "testing/devsim/room.h"

#include <gtest/gtest.h>

#include <map>

#include "base/fs.h"
#include "inventory/tableio.h"
#include "redfish/client.h"
#include "testing/tempdir.h"

namespace kestrov::devsim {
namespace {

// A small room: the mix, the faults and the table as the program reads it.
TEST(RoomTest, MixFaultsAndTable) {
  kestrov::testing::TempDir dir;
  auto room = Room::Start({.devices = 25, .fault_share = 0.2, .latency_ms = 0, .table_dir = dir.path()});
  ASSERT_TRUE(room.ok()) << room.error().Text();
  const auto& devices = (*room)->devices();
  ASSERT_EQ(devices.size(), 25u);
  std::map<std::string, int> faults, types;
  for (const auto& d : devices) {
    ++faults[d.fault];
    ++types[d.type];
  }
  EXPECT_EQ(faults, (std::map<std::string, int>{
                        {"", 20}, {"wrong-password", 1}, {"unreachable", 1}, {"task-fails", 1}, {"download-cut", 1}, {"hang", 1}}));
  EXPECT_GT(types["network"], 0);
  EXPECT_GT(types["server"], types["network"]);

  // In a whole room every kind has healthy devices beside the faulty ones.
  auto big = Room::Start({.devices = 300, .latency_ms = 0});
  ASSERT_TRUE(big.ok()) << big.error().Text();
  std::map<std::string, int> healthy;
  int broken = 0;
  for (const auto& d : (*big)->devices()) {
    healthy[d.kind] += d.fault.empty() ? 1 : 0;
    broken += d.fault.empty() ? 0 : 1;
  }
  EXPECT_EQ(broken, 30);
  ASSERT_EQ(healthy.size(), 14u);
  for (const auto& [kind, n] : healthy) EXPECT_GE(n, 5) << kind;

  // Each table the program's own reader takes, one row a device.
  for (const char* name : {"room.csv", "room.xlsx"}) {
    SCOPED_TRACE(name);
    auto bytes = base::ReadFile(dir.Join(name));
    ASSERT_TRUE(bytes.ok());
    auto grid = inventory::ReadTable(*bytes);
    ASSERT_TRUE(grid.ok()) << grid.error().Text();
    ASSERT_EQ(grid->size(), 26u);
    EXPECT_EQ((*grid)[1][3], devices[0].address);
  }

  // A device answers with its own account; the faulty ones as said.
  for (const auto& d : devices) {
    if (d.type != "server" || d.kind == "inspur-m5check") continue;
    SCOPED_TRACE(d.kind + " " + d.fault);
    auto c = redfish::Client::New(d.address, nullptr, "", [](const base::Context& ctx, base::Duration) {
      return ctx.Err();
    });
    ASSERT_TRUE(c.ok());
    base::Error e = (*c)->Login(base::Context(), "admin", "KestrovanDemo1");
    if (d.fault == "unreachable") {
      EXPECT_EQ(redfish::KindOf(e), redfish::Kind::kNetwork) << e.Text();
    } else if (d.fault == "wrong-password") {
      EXPECT_EQ(redfish::KindOf(e), redfish::Kind::kAuth) << e.Text();
    } else {
      EXPECT_FALSE(e) << e.Text();
      (void)(*c)->Logout(base::Context());
    }
  }
}

}  // namespace
}  // namespace kestrov::devsim

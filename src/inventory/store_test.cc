/*
 * Drives the device library through its public calls and checks each result against the returned
 * copies, the text of devices.json and the count of file writes. The tests share a fixture that
 * holds the current store, and Reopen replaces that store by reading the file again, which is how
 * persistence and repair are observed. Validation and duplicate tests compare exact messages, so
 * rewording an error in the store breaks them. The timing tests tell immediate saves from delayed
 * ones by the write counter. The last test, built only outside Windows, kills a child process
 * during its saves and compares the file with the changes the child reported.
 */
#include "inventory/store.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "base/text.h"
#include "inventory/addresses.h"
#include "inventory/store_test_util.h"

namespace kestrov::inventory {
namespace {

using namespace std::chrono_literals;

// GoogleTest builds a fresh object for each TEST_F, so a store and its directory members are not
// carried from one test to the next. The members used below without declaration, such as store,
// File, Reopen, writes and fail_writes, come from StoreFixture.
class StoreTest : public ::testing::Test, public StoreFixture {};

// Each field needs a different clean-up: the customer loses outer blanks and has inner runs
// reduced to one, the address loses scheme and path but keeps its port and letter case, and the
// notes keep their empty line and the indent after it. The Chinese word for a switch becomes the
// type "network".
TEST_F(StoreTest, AddNormalisesAndSeals) {
  Patch p;
  p.customer = "  华东  机房 ";
  p.mgmt_ip = "HTTPS://BMC-01:8443/redfish/v1";
  p.user = " root ";
  p.password = " s3cret pass ";
  p.notes = "  line one\n\n  line two  ";
  p.type = "交换机";
  auto d = store->Add(p);
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_EQ(d->id.size(), 16u);
  EXPECT_EQ(d->customer, "华东 机房");
  EXPECT_EQ(d->mgmt_ip, "BMC-01:8443");
  EXPECT_EQ(d->user, "root");
  EXPECT_EQ(d->notes, "line one\n\n  line two");
  EXPECT_EQ(d->type, "network");
  EXPECT_TRUE(d->has_password);
  // A new record must show one moment in both fields; two separate clock readings could differ.
  EXPECT_EQ(d->created_at, d->updated_at);
  // The password is stored sealed, never in clear.
  std::string file = File();
  // The file is searched as text, so these checks also fix the blank after the colon in the saved
  // JSON.
  EXPECT_NE(file.find("\"format\": \"kestrov.devices/1\""), std::string::npos);
  EXPECT_NE(file.find("\"password\": \"dpapi:"), std::string::npos);
  // Only a part of the password is searched for, so a copy that had merely been trimmed would be
  // found as well.
  EXPECT_EQ(file.find("s3cret"), std::string::npos);
  auto access = store->Access(d->id);
  ASSERT_TRUE(access.ok()) << access.error().Text();
  EXPECT_EQ(access->password, " s3cret pass ");  // passwords are not trimmed
  EXPECT_EQ(access->user, "root");
}

// The record written as text is exactly the record as a JSON value, in
// every shape: bare, with status and credential, with the last collection.
TEST_F(StoreTest, WriteJsonMatchesToJson) {
  Patch p = ServerAt("10.0.0.9", "甲\t医院");
  // Quote, backslash and line break need escaping in JSON, where two separate writers are
  // likeliest to disagree.
  p.notes = "引号 \" 反斜杠 \\ 换行\n";
  auto d = store->Add(p);
  ASSERT_TRUE(d.ok());
  // The comparison is on text, so a different member order or escape fails it even where both
  // forms would parse to equal values.
  auto check = [](const Device& dev) {
    std::string text;
    base::JsonWriter w(text);
    dev.WriteJson(w);
    EXPECT_EQ(text, base::Marshal(dev.ToJson()));
  };
  check(*d);
  auto with_status = store->SetStatus(d->id, [](Status& s) {
    s.reach = "unreachable";
    s.reach_message = "连接超时";
    s.checked_at = std::chrono::system_clock::now();
    s.login = "failed";
    s.login_message = "x";
    s.login_at = std::chrono::system_clock::now();
  });
  ASSERT_TRUE(with_status);
  check(*with_status);
  auto collected = store->SetLastCollect(d->id, {std::chrono::system_clock::now(), true, "已保存", "/out/甲"});
  ASSERT_TRUE(collected);
  check(*collected);
  // Edited as a plain copy, without the store: Add would refuse "c1" as an unknown template. This
  // reaches shapes the calls above don't give, such as a last collection with an empty directory.
  Device other = *collected;
  other.credential_id = "c1";
  other.ssh_host_key = "SHA256:abc";
  other.last_collect->dir.clear();
  check(other);
}

// The rows share one store and accepted devices stay in it, so each accepted row needs an address
// of its own. Limits are inclusive: 2000 characters of notes pass and 2001 fail, 256 of a password
// pass and 257 fail.
TEST_F(StoreTest, ValidationTable) {
  struct Case {
    const char* name;
    Patch patch;
    std::string err;  // empty: accepted
  } cases[] = {
      {"notes of 2000", {.mgmt_ip = "10.0.0.1", .notes = std::string(2000, 'n')}, ""},
      {"notes of 2001", {.mgmt_ip = "10.0.0.2", .notes = std::string(2001, 'n')}, "备注太长（最多 2000 个字）"},
      {"customer of 129 Chinese characters", {.customer = [] {
         std::string s;
         for (int i = 0; i < 129; ++i) s += "机";
         return s;
       }(), .mgmt_ip = "10.0.0.3"}, "客户名称太长（最多 128 个字）"},
      {"password of 256", {.mgmt_ip = "10.0.0.4", .password = std::string(256, 'p')}, ""},
      {"password of 257", {.mgmt_ip = "10.0.0.5", .password = std::string(257, 'p')}, "管理口密码太长（最多 256 个字符）"},
      {"enable of 257", {.mgmt_ip = "10.0.0.5", .enable = std::string(257, 'p')}, "enable 密码太长（最多 256 个字符）"},
      {"bad type", {.type = "pc", .mgmt_ip = "10.0.0.6"}, "设备类型 \"pc\" 无效，可选：服务器、存储、网络、其他"},
      {"bad management address", {.mgmt_ip = "10.0.0.256"}, "管理口 IP：\"10.0.0.256\" 不是有效的 IP 地址或主机名"},
      {"bad host address", {.host_ip = "ftp://x"}, "主机 IP：\"ftp://x\" 的协议不对，只支持 https"},
      {"no address", {.customer = "x"}, "请至少填写管理口 IP 或主机 IP"},
      {"unknown template", {.mgmt_ip = "10.0.0.7", .credential_id = "ffffffffffffffff"}, "所选的凭据模板不存在，可能已被删除"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each row, because an accepted row before it has changed both the file and the
    // count.
    std::string before = File();
    size_t count = store->List().size();
    auto r = store->Add(c.patch);
    if (c.err.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().Text();
    } else {
      // Has to stop the test when the patch was accepted, since the next line reads an error that
      // would not exist.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.err);
      EXPECT_EQ(store->List().size(), count);
      EXPECT_EQ(File(), before);
    }
  }
}

// Two devices clash when both the customer and Key() agree, each without regard to letter case.
// The message quotes the spelling of the newcomer, not that of the stored device.
TEST_F(StoreTest, DuplicateRule) {
  Patch host_only;
  host_only.host_ip = "10.1.1.1";
  host_only.customer = "ACME";
  auto a = store->Add(host_only);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->Key(), "主机 10.1.1.1");
  host_only.customer = "acme";
  EXPECT_EQ(store->Add(host_only).error().Text(), "客户“acme”下已有管理口 IP 为 主机 10.1.1.1 的设备");

  ASSERT_TRUE(store->Add(ServerAt("BMC-A", "ACME")).ok());
  EXPECT_EQ(store->Add(ServerAt("bmc-a", "Acme")).error().Text(), "客户“Acme”下已有管理口 IP 为 bmc-a 的设备");
  // The same address under another customer is no duplicate; the address alone doesn't decide.
  EXPECT_TRUE(store->Add(ServerAt("bmc-a", "Acme Ltd")).ok());
  // Letter case is folded beyond ASCII.
  ASSERT_TRUE(store->Add(ServerAt("10.7.7.7", "Ärzte GmbH")).ok());
  EXPECT_EQ(store->Add(ServerAt("10.7.7.7", "ärzte gmbh")).error().Text(),
            "客户“ärzte gmbh”下已有管理口 IP 为 10.7.7.7 的设备");
  // Devices without a customer are compared with one another too, and the message then shows a
  // placeholder for the missing name.
  ASSERT_TRUE(store->Add(ServerAt("10.9.9.9")).ok());
  EXPECT_EQ(store->Add(ServerAt("10.9.9.9")).error().Text(), "客户“未填客户”下已有管理口 IP 为 10.9.9.9 的设备");

  // Neither address is in the library yet, so the clash can only be found by comparing the batch
  // with itself.
  auto batch = store->AddMany({ServerAt("10.2.0.1"), ServerAt("10.2.0.1")}, false);
  ASSERT_FALSE(batch.ok());
  EXPECT_EQ(batch.error().Text(), "客户“未填客户”下已有管理口 IP 为 10.2.0.1 的设备");
  // An invalid address in a batch is reported with its position counted from one, here the second;
  // the duplicate message above has no position.
  auto bad = store->AddMany({ServerAt("10.2.0.1"), ServerAt("nope@x")}, false);
  EXPECT_EQ(bad.error().Text(), "第 2 台：管理口 IP：\"nope@x\" 不是有效的 IP 地址或主机名");
}

TEST_F(StoreTest, BatchAddSkipsExistingAddresses) {
  ASSERT_TRUE(store->Add(ServerAt("10.0.0.2", "C")).ok());
  auto addrs = ExpandAddresses("10.0.0.1-3");
  ASSERT_TRUE(addrs.ok());
  std::vector<Patch> patches;
  for (const auto& a : *addrs) patches.push_back(ServerAt(a, "C"));
  // The range gives .1, .2 and .3, and .2 is already there, so two devices are added. Only added
  // devices are returned, which makes the number skipped 3 - 2 = 1.
  auto added = store->AddMany(patches, true);
  ASSERT_TRUE(added.ok());
  EXPECT_EQ(added->size(), 2u);
  EXPECT_EQ(patches.size() - added->size(), 1u);
  EXPECT_EQ(store->List().size(), 3u);
}

// A user is compared by value, so setting "root" again keeps the login state. A password counts as
// changed whenever it is present, even when it equals the old one, as "pw" does here.
TEST_F(StoreTest, LoginStateClearedOnlyByCredentialChanges) {
  Patch base = ServerAt("10.0.0.1");
  base.user = "root";
  base.password = "pw";
  auto cred = store->AddCredential({.name = "T", .user = "admin", .password = "tpw"});
  ASSERT_TRUE(cred.ok());
  struct Case {
    const char* name;
    Patch patch;
    bool clears;
  } cases[] = {
      {"notes only", {.notes = "n"}, false},
      {"same user again", {.user = "root"}, false},
      {"user", {.user = "admin"}, true},
      {"password", {.password = "pw"}, true},
      {"enable", {.enable = "en"}, true},
      {"template", {.credential_id = cred->id}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = store->Add(base);
    ASSERT_TRUE(d.ok());
    auto at = std::chrono::system_clock::now();
    store->SetStatus(d->id, [&](Status& s) {
      s.login = "auth_failed";
      s.login_message = "认证失败";
      s.login_at = at;
    });
    auto updated = store->Update({d->id}, c.patch);
    ASSERT_TRUE(updated.ok()) << updated.error().Text();
    const Status& s = updated->front().status;
    EXPECT_EQ(s.login, c.clears ? "" : "auth_failed");
    EXPECT_EQ(s.login_message, c.clears ? "" : "认证失败");
    // Clearing empties the login result and its message but leaves the time of the last attempt.
    EXPECT_EQ(s.login_at, at);
    // The next row adds the same address again and would be refused as a duplicate if this device
    // remained. A failed deletion counts as 0 and stops the test.
    ASSERT_EQ(store->Delete({d->id}).value_or(0), 1);
  }
}

TEST_F(StoreTest, HostKeyPinFollowsTheSSHAddress) {
  struct Case {
    const char* name;
    Patch create;
    Patch change;
    std::string want_pin;
  } cases[] = {
      {"network management address changed", {.type = "network", .mgmt_ip = "10.0.0.1"},
       {.mgmt_ip = "10.0.0.2"}, ""},
      {"network change that sets a new pin", {.type = "network", .mgmt_ip = "10.0.0.1"},
       {.mgmt_ip = "10.0.0.2", .ssh_host_key = "sha256:NEW= x"}, "SHA256:NEW"},
      {"server management address changed", {.host_ip = "10.1.0.1", .mgmt_ip = "10.0.0.1"},
       {.mgmt_ip = "10.0.0.2"}, "SHA256:OLD"},
      {"server becomes network", {.host_ip = "10.1.0.1", .mgmt_ip = "10.0.0.1"},
       {.type = "network"}, ""},
      {"server becomes network, same addresses", {.host_ip = "10.0.0.1", .mgmt_ip = "10.0.0.1"},
       {.type = "network"}, "SHA256:OLD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = store->Add(c.create);
    ASSERT_TRUE(d.ok()) << d.error().Text();
    // Fingerprints are stored in one form, without the trailing "=" padding. The table's
    // "sha256:NEW= x" likewise becomes "SHA256:NEW".
    ASSERT_EQ(store->SetSSHHostKey(d->id, "SHA256:OLD==")->ssh_host_key, "SHA256:OLD");
    EXPECT_EQ(store->SetSSHHostKey(d->id, "SHA256:OTHER")->ssh_host_key, "SHA256:OLD");  // never replaced
    auto u = store->Update({d->id}, c.change);
    ASSERT_TRUE(u.ok()) << u.error().Text();
    EXPECT_EQ(u->front().ssh_host_key, c.want_pin);
    ASSERT_TRUE(store->Delete({d->id}).ok());
  }
}

TEST_F(StoreTest, UpdateOfSeveralDevices) {
  auto a = *store->Add(ServerAt("10.0.0.1", "C"));
  auto b = *store->Add(ServerAt("10.0.0.2", "C"));
  // One unknown ID makes the whole call fail, even beside a valid one.
  EXPECT_TRUE(base::Is(store->Update({a.id, "0000000000000000"}, {.notes = "x"}).error(), ErrNotFound()));
  EXPECT_EQ(store->Update({a.id, b.id}, {.mgmt_ip = "10.0.0.9"}).error().Text(),
            "修改后客户“C”下会有两台管理口 IP 为 10.0.0.9 的设备");
  // With several IDs the message starts with the address of the device at fault; with a single ID,
  // as in the next check, it has no such prefix.
  EXPECT_EQ(store->Update({a.id, b.id}, {.host_ip = "bad host"}).error().Text(),
            "10.0.0.1：主机 IP：\"bad host\" 里有空格或反斜杠");
  EXPECT_EQ(store->Update({a.id}, {.host_ip = "bad host"}).error().Text(),
            "主机 IP：\"bad host\" 里有空格或反斜杠");
  // The result follows the order of the IDs passed in, not the order of the list.
  auto moved = store->Update({b.id, a.id}, {.customer = "D"});
  ASSERT_TRUE(moved.ok());
  ASSERT_EQ(moved->size(), 2u);
  EXPECT_EQ((*moved)[0].id, b.id);
  // "C" is gone as soon as no device carries it.
  EXPECT_EQ(store->Customers(), std::vector<std::string>{"D"});
}

TEST_F(StoreTest, FailedSaveRestoresMemoryAndFile) {
  auto d = *store->Add(ServerAt("10.0.0.1"));
  std::string file = File();
  std::vector<Device> before = store->List();
  // From here each write fails, so the calls below must undo their change in memory before they
  // return the error.
  fail_writes = true;
  auto add = store->Add(ServerAt("10.0.0.2"));
  ASSERT_FALSE(add.ok());
  EXPECT_EQ(add.error().Text(), "保存设备库：disk full");
  EXPECT_FALSE(store->Update({d.id}, {.notes = "changed"}).ok());
  EXPECT_FALSE(store->Delete({d.id}).ok());
  EXPECT_FALSE(store->AddCredential({.name = "T", .user = "u"}).ok());
  // Device equality covers every field, so an updated_at left over from a failed update would show
  // here.
  EXPECT_EQ(store->List(), before);
  EXPECT_TRUE(store->Credentials().empty());
  EXPECT_EQ(File(), file);
}

TEST_F(StoreTest, ListSortsByCustomerThenAddressesAsIPs) {
  for (const char* a : {"10.0.0.10", "bmc-b", "10.0.0.9", "::1", "bmc-a", "2.0.0.1"}) {
    ASSERT_TRUE(store->Add(ServerAt(a, "C")).ok());
  }
  ASSERT_TRUE(store->Add(ServerAt("10.0.0.1", "B")).ok());
  std::vector<std::string> order;
  for (const auto& d : store->List()) order.push_back(d.customer + "/" + d.mgmt_ip);
  EXPECT_EQ(order, (std::vector<std::string>{"B/10.0.0.1", "C/2.0.0.1", "C/10.0.0.9", "C/10.0.0.10",
                                             "C/::1", "C/bmc-a", "C/bmc-b"}))
      << "IPs compare numerically only against other IPs; text compares byte-wise";
}

TEST_F(StoreTest, AccessChecksInOrder) {
  // This device lacks address, user and password at once, yet only the address is reported. Each
  // later device supplies one more item, which fixes the order of the checks.
  auto none = *store->Add({.host_ip = "10.1.0.1"});
  EXPECT_EQ(store->Access(none.id).error().Text(), "没有填写管理口 IP");
  auto no_user = *store->Add(ServerAt("10.0.0.1"));
  EXPECT_EQ(store->Access(no_user.id).error().Text(), "没有填写管理口账号");
  auto no_pw = *store->Add({.mgmt_ip = "10.0.0.2", .user = "root"});
  EXPECT_EQ(store->Access(no_pw.id).error().Text(), "没有填写管理口密码");
  EXPECT_TRUE(base::Is(store->Access("nope").error(), ErrNotFound()));
  auto ok = *store->Add({.mgmt_ip = "10.0.0.3", .user = "root", .password = "pw", .enable = "en"});
  auto access = store->Access(ok.id);
  ASSERT_TRUE(access.ok());
  EXPECT_EQ(access->enable, "en");
  EXPECT_EQ(access->device, ok);
}

TEST_F(StoreTest, OpenRepairsLeftoversAndAcceptsTheLegacyTag) {
  // Written behind the store's back; the content counts only from Reopen on.
  std::ofstream(dir.Join("devices.json")) << R"({
  "format": "pemblor.devices/1",
  "devices": [
    null,
    {"id": "", "mgmt_ip": "10.0.0.9"},
    {"id": "00000000000000aa", "mgmt_ip": "10.0.0.1", "user": "root", "password": "dpapi:AAAA",
     "has_password": false, "has_enable": true, "unknown": 5,
     "status": {"reach": "checking", "login": "checking", "login_message": "x"},
     "created_at": "2024-01-02T03:04:05.5+08:00", "updated_at": "2024-01-02T03:04:05+08:00"}
  ]
})";
  // Reopen gives the warning from opening, so an empty string means that the old tag and the odd
  // entries were not taken for damage.
  ASSERT_EQ(Reopen(), "");
  auto list = store->List();
  // Of three entries one remains: null and the one with an empty ID are dropped.
  ASSERT_EQ(list.size(), 1u);
  // No check can still be running after a restart, so a stored "checking" is reset, while its
  // message stays.
  EXPECT_EQ(list[0].status.reach, "");
  EXPECT_EQ(list[0].status.login, "");
  EXPECT_EQ(list[0].status.login_message, "x");
  // The flags follow from the sealed values, not from the flags in the file: a password is there
  // although the file says false, and no enable password is there although it says true.
  EXPECT_TRUE(list[0].has_password);
  EXPECT_FALSE(list[0].has_enable);
  EXPECT_EQ(writes.load(), 0);  // nothing written at opening
  // A password that cannot be opened gives the fixed message and changes nothing.
  EXPECT_TRUE(base::Is(store->Access(list[0].id).error(), secret::ErrCannotOpen()));
  // The first save replaces the old format tag with the current one.
  ASSERT_TRUE(store->Update({list[0].id}, {.notes = "n"}).ok());
  EXPECT_NE(File().find("\"format\": \"kestrov.devices/1\""), std::string::npos);
  ASSERT_EQ(Reopen(), "");
  // The half second must survive a save and a reload; times are compared as instants, whatever the
  // offset they were written with.
  EXPECT_EQ(store->List()[0].created_at, *base::ParseRFC3339("2024-01-02T03:04:05.5+08:00"));
}

// Five kinds of damage: an unknown format version, a cut-off file, no format tag, a member of the
// wrong type, and a time in the year 1. One bad record is enough to set the whole file aside.
TEST_F(StoreTest, DamagedFilesAreSetAsideAndNeverOverwritten) {
  for (std::string content : {std::string(R"({"format":"kestrov.devices/2","devices":[]})"),
                              std::string("{\"format\":\"kestrov.devices/1\",\"devices\":["),
                              std::string(R"({"devices":[]})"),
                              std::string(R"({"format":"kestrov.devices/1","devices":[{"id":"a","customer":7}]})"),
                              std::string(R"({"format":"kestrov.devices/1","devices":[{"id":"a","created_at":"0001-01-01T00:00:00Z"}]})")}) {
    SCOPED_TRACE(content);
    // Removes the backup and the new library of the round before, so the directory holds only the
    // damaged file.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) std::filesystem::remove_all(e);
    std::ofstream(dir.Join("devices.json")) << content;
    std::string warning = Reopen();
    ASSERT_TRUE(warning.starts_with("设备库文件无法读取，已新建空的设备库，原文件备份为 " + dir.Join("devices.json.bad-")))
        << warning;
    // The warning ends with the backup's path, so everything from the directory name onward is
    // that path.
    std::string backup = warning.substr(warning.find(dir.path()));
    EXPECT_TRUE(store->List().empty());
    ASSERT_TRUE(store->Add(ServerAt("10.0.0.1")).ok());
    // Read after the Add above has saved a new library, to show that the save left the backup's
    // bytes alone.
    EXPECT_EQ(base::ReadFile(backup).value_or(""), content);
  }
}

TEST_F(StoreTest, DelayedSavesCoalesceAndCloseFlushes) {
  auto d = *store->Add(ServerAt("10.0.0.1"));
  int after_add = writes.load();
  auto start = std::chrono::steady_clock::now();
  store->SetIdentity(d.id, {.vendor = " Dell ", .model = "R750"});
  store->SetIdentity(d.id, {.serial = "ABC", .hostname = "h1"});
  EXPECT_EQ(writes.load(), after_add);
  // Polls with a limit of five seconds, so a save that never comes fails the test instead of
  // hanging it.
  while (writes.load() == after_add && std::chrono::steady_clock::now() - start < 5s)
    std::this_thread::sleep_for(10ms);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(writes.load(), after_add + 1);
  // The delay in StoreOptions is 1000 ms by default; the bound sits a little lower to allow for
  // timing.
  EXPECT_GE(waited, 900ms);
  // Longer than one delay, so a second write from the second change would have happened by now.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(writes.load(), after_add + 1);  // the two changes made one write
  EXPECT_NE(File().find("\"serial\": \"ABC\""), std::string::npos);
  EXPECT_NE(File().find("\"vendor\": \"Dell\""), std::string::npos);

  store->SetLastCollect(d.id, {.at = std::chrono::system_clock::now(), .ok = true, .message = "完成", .dir = "/out/x"});
  // An Error tests true when it holds a failure, so this expects success. The collection record
  // was still waiting for its delayed save, and Close has to write it.
  EXPECT_FALSE(store->Close());
  EXPECT_EQ(writes.load(), after_add + 2);
  EXPECT_NE(File().find("\"dir\": \"/out/x\""), std::string::npos);
  // After Close delayed saves stop; immediate ones still save.
  store->SetStatus(d.id, [](Status& s) { s.reach = "reachable"; });
  std::this_thread::sleep_for(1300ms);
  EXPECT_EQ(writes.load(), after_add + 2);
  ASSERT_TRUE(store->Update({d.id}, {.notes = "x"}).ok());
  EXPECT_EQ(writes.load(), after_add + 3);
}

// A finding fills a field that is empty and doesn't replace a vendor or hostname already entered.
// It leaves updated_at alone, and an unknown ID gives an empty optional instead of an error.
TEST_F(StoreTest, SetIdentityRules) {
  auto d = *store->Add({.vendor = "Mine", .hostname = "keep", .mgmt_ip = "10.0.0.1"});
  std::string long_model;
  for (int i = 0; i < 130; ++i) long_model += "型";
  auto u = store->SetIdentity(d.id, {.vendor = "  ", .model = long_model, .hostname = "theirs", .firmware = "2.1"});
  ASSERT_TRUE(u);
  EXPECT_EQ(u->vendor, "Mine");
  // The cut is made in characters: 130 become 128, which is 384 bytes in UTF-8.
  EXPECT_EQ(base::RuneCount(u->model), 128u);
  EXPECT_EQ(u->hostname, "keep");
  EXPECT_EQ(u->firmware, "2.1");
  EXPECT_EQ(u->updated_at, d.updated_at);
  EXPECT_FALSE(store->SetIdentity("missing", {}));
}

TEST_F(StoreTest, ConcurrentUseIsSafe) {
  // The options are read when the store opens, hence the Reopen. The short delay makes the
  // background thread save while the others are at work.
  flush_delay = 20ms;
  Reopen();
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(store->Add(ServerAt("10.0.0." + std::to_string(i + 1)))->id);
  std::vector<std::jthread> threads;
  // Two threads each set states, update notes and list. Their starting devices are shifted by t,
  // so they keep meeting on the same eight. None adds or deletes, so each list must hold 8.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        const std::string& id = ids[static_cast<size_t>((t + i) % 8)];
        switch (t % 3) {
          case 0: store->SetStatus(id, [i](Status& s) { s.reach = i % 2 ? "reachable" : "unreachable"; }); break;
          case 1: (void)store->Update({id}, {.notes = std::to_string(i)}); break;
          default: EXPECT_EQ(store->List().size(), 8u); break;
        }
      }
    });
  }
  // Destroying the threads joins them, so no call is still running when the store is closed.
  threads.clear();
  EXPECT_FALSE(store->Close());
  ASSERT_EQ(Reopen(), "");
  EXPECT_EQ(store->List().size(), 8u);
}

}  // namespace
}  // namespace kestrov::inventory

#ifndef _WIN32
namespace kestrov::inventory {
namespace {

// A library of 5,000 devices changed by a child process, one acknowledged
// change after another, and killed at random moments of its saves: each time
// the library opens without complaint, holds every device, and has every
// change the child had acknowledged (the one in flight may or may not be
// there). KESTROV_KILL_DEVICES and KESTROV_KILL_ROUNDS set the size (1,000
// devices and 20 kills here; 5,000 and 200 for the full trial).
TEST_F(StoreTest, AcknowledgedChangesSurviveKills) {
  const char* size = std::getenv("KESTROV_KILL_DEVICES");
  const int kDevices = size ? std::atoi(size) : 1000;
  std::vector<Patch> patches;
  for (int i = 0; i < kDevices; ++i) {
    // The index is spread over the last three octets: 889 gives 889 / 256 = 3 and 889 % 256 = 121,
    // hence 10.0.3.121.
    Patch p = ServerAt("10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                       std::to_string(i % 256), "医院" + std::to_string(i % 40));
    p.user = "admin";
    p.password = "Secret-" + std::to_string(i);
    patches.push_back(std::move(p));
  }
  ASSERT_TRUE(store->AddMany(patches, false).ok());
  const std::vector<Device> all = store->List();
  const char* env = std::getenv("KESTROV_KILL_ROUNDS");
  const int rounds = env ? std::atoi(env) : 20;
  // A fixed seed repeats the same devices and waiting times in each run; where the kill lands
  // within a save still varies.
  std::mt19937 rng(20261216);
  int acked_total = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    // Must come before fork, which copies only the calling thread: the child would get a store
    // without its background thread. It also leaves the child as the only one with the library
    // open.
    store.reset();
    const std::string id = all[rng() % all.size()].id;
    int acks[2];
    ASSERT_EQ(::pipe(acks), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(acks[0]);
      Reopen();
      // _exit skips destructors and exit handlers, so the child neither tears down the fixture nor
      // goes on as a second test run. The codes 3, 4 and 5 tell which step failed.
      if (!store) ::_exit(3);
      for (int n = 1;; ++n) {
        Patch p;
        p.notes = "round " + std::to_string(round) + " change " + std::to_string(n);
        if (!store->Update({id}, p).ok()) ::_exit(4);
        // The number is sent only after Update has returned success, so the parent never counts a
        // change that wasn't saved. A pipe write this small is not split, and it stays readable
        // after the child is dead.
        if (::write(acks[1], &n, sizeof n) != sizeof n) ::_exit(5);
      }
    }
    ::close(acks[1]);
    // Kill it some time after its first acknowledged change.
    int last = 0, n = 0;
    // This read blocks. With the parent's own write end closed, a child that dies early gives end
    // of file and a failed check, not an endless wait.
    ASSERT_EQ(::read(acks[0], &n, sizeof n), static_cast<ssize_t>(sizeof n)) << "the child never changed anything";
    last = n;
    // Between 0 and 59,999 microseconds.
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(rng() % 60000);
    ::fcntl(acks[0], F_SETFL, O_NONBLOCK);
    // Reads no longer block, so the loop keeps watching the clock; an empty pipe leaves last
    // unchanged.
    while (std::chrono::steady_clock::now() < until) {
      if (::read(acks[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n)) last = n;
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The child is gone by now, so the drain that follows meets a finite rest. Without it, numbers
    // sent just before the kill would be missed and last would be too low.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own: " << WEXITSTATUS(status);
    while (::read(acks[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n)) last = n;
    ::close(acks[0]);
    acked_total += last;

    ASSERT_EQ(Reopen(), "");
    ASSERT_EQ(store->List().size(), static_cast<size_t>(kDevices));
    auto d = store->Get(id);
    ASSERT_TRUE(d);
    const std::string acked = "round " + std::to_string(round) + " change " + std::to_string(last);
    const std::string next = "round " + std::to_string(round) + " change " + std::to_string(last + 1);
    // The kill can fall between a save and its report. With last = 7 the notes may say 7 or 8: 6
    // would be a lost change, and 9 can't occur because 8 is reported before 9 begins.
    EXPECT_TRUE(d->notes == acked || d->notes == next) << d->notes << " after " << acked;
  }
  // Secrets still open after all of it.
  for (const Device& d : all) {
    // The device made from index 889, whose password was built from the same number.
    if (d.mgmt_ip != "10.0.3.121") continue;
    auto access = store->Access(d.id);
    ASSERT_TRUE(access.ok());
    EXPECT_EQ(access->password, "Secret-889");
  }
  RecordProperty("acknowledged_changes", acked_total);
}

}  // namespace
}  // namespace kestrov::inventory
#endif

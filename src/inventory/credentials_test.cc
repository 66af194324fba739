/*
 * Checks the store's credential templates through its public calls: naming, field limits, binding
 * to devices and the effect of deletion. Each test gets its store from StoreFixture, and expected
 * error texts are compared word for word, so rewording a message in the store means editing these
 * tests. The last test changes the saved file on disk between Close and Reopen to reach a state
 * that the API itself does not produce.
 */
#include <gtest/gtest.h>

#include "inventory/store.h"
#include "inventory/store_test_util.h"

namespace kestrov::inventory {
namespace {

class CredentialsTest : public ::testing::Test, public StoreFixture {};

TEST_F(CredentialsTest, NamesAreFoldedAndUniqueIgnoringCase) {
  auto c = store->AddCredential({.name = "  机房  默认 账号 ", .user = " admin ", .password = "pw"});
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(c->name, "机房 默认 账号");
  EXPECT_EQ(c->user, "admin");
  EXPECT_TRUE(c->has_password);
  auto d = store->AddCredential({.name = "Ops", .user = "u"});
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(store->AddCredential({.name = "OPS", .user = "u"}).error().Text(), "已有名为“OPS”的凭据模板");
  EXPECT_TRUE(store->UpdateCredential(d->id, {.name = "ops"}).ok());  // itself is no conflict
  EXPECT_EQ(store->credentialByName(" OPS ")->id, d->id);
  EXPECT_FALSE(store->credentialByName("nobody"));
  ASSERT_TRUE(store->AddCredential({.name = "Österreich", .user = "u"}).ok());
  EXPECT_EQ(store->AddCredential({.name = "ÖSTERREICH", .user = "u"}).error().Text(), "已有名为“ÖSTERREICH”的凭据模板");
  EXPECT_TRUE(store->credentialByName("österreich"));
  // The search includes the quotes, so it looks for the password as a whole JSON string value.
  EXPECT_EQ(File().find("\"pw\""), std::string::npos);
}

TEST_F(CredentialsTest, ValidationTable) {
  struct Case {
    CredentialPatch patch;
    std::string err;
  } cases[] = {
      {{.name = " ", .user = "u"}, "请填写模板名称"},
      {{.name = "n", .user = ""}, "请填写账号"},
      {{.name = std::string(129, 'n'), .user = "u"}, "名称或账号太长（最多 128 个字）"},
      {{.name = "n", .user = "u", .notes = std::string(2001, 'x')}, "备注太长（最多 2000 个字）"},
      {{.name = "n", .user = "u", .password = std::string(257, 'p')}, "密码太长（最多 256 个字符）"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store->AddCredential(c.patch).error().Text(), c.err);
  }
  // Each rejected patch must leave nothing behind in the list.
  EXPECT_TRUE(store->Credentials().empty());
  // The lookup comes before validation, so even an empty patch reports a missing template and not
  // a missing name.
  EXPECT_TRUE(base::Is(store->UpdateCredential("x", {}).error(), ErrNotFound()));
  EXPECT_TRUE(base::Is(store->DeleteCredential("x").error, ErrNotFound()));
}

TEST_F(CredentialsTest, BoundDevicesUseTheTemplateAndLoginStateFollowsIt) {
  auto cred = *store->AddCredential({.name = "T", .user = "admin", .password = "tpw"});
  std::vector<std::string> ids;
  for (int i = 1; i <= 3; ++i) {
    // The devices carry their own account as well as the binding, which lets the test see which of
    // the two wins.
    auto d = store->Add({.mgmt_ip = "10.0.0." + std::to_string(i), .user = "own", .password = "own-pw",
                         .credential_id = cred.id});
    ASSERT_TRUE(d.ok()) << d.error().Text();
    ids.push_back(d->id);
  }
  auto access = *store->Access(ids[0]);
  EXPECT_EQ(access.user, "admin");
  EXPECT_EQ(access.password, "tpw");
  EXPECT_EQ(store->Credentials().front().used_by, 3);

  auto fail_all = [&] {
    for (const auto& id : ids) store->SetStatus(id, [](Status& s) { s.login = "auth_failed"; });
  };
  fail_all();
  // Only a new user or password resets the login state of bound devices, so a change of notes must
  // keep it.
  ASSERT_TRUE(store->UpdateCredential(cred.id, {.notes = "only notes"}).ok());
  EXPECT_EQ(store->Get(ids[1])->status.login, "auth_failed");
  ASSERT_TRUE(store->UpdateCredential(cred.id, {.password = "new"}).ok());
  EXPECT_EQ(store->Get(ids[1])->status.login, "");

  auto removed = store->UpdateCredential(cred.id, {.password = ""});
  ASSERT_TRUE(removed.ok());
  EXPECT_FALSE(removed->has_password);
  EXPECT_EQ(store->Access(ids[0]).error().Text(), "没有填写管理口密码");

  auto deleted = store->DeleteCredential(cred.id);
  EXPECT_FALSE(deleted.error);
  EXPECT_EQ(deleted.unbound, 3);
  // Deleting the template brings back the device's own account, which stayed stored while the
  // binding hid it.
  auto own = *store->Access(ids[2]);
  EXPECT_EQ(own.device.credential_id, "");
  EXPECT_EQ(own.user, "own");
  EXPECT_EQ(own.password, "own-pw");
}

TEST_F(CredentialsTest, DeletedTemplateInAHandEditedFile) {
  auto cred = *store->AddCredential({.name = "T", .user = "admin", .password = "tpw"});
  auto d = *store->Add({.mgmt_ip = "10.0.0.1", .credential_id = cred.id});
  ASSERT_FALSE(store->Close());
  std::string file = File();
  size_t at = file.find("\"credentials\": [");
  ASSERT_NE(at, std::string::npos);
  // The credentials list is the last member of the file, so cutting there and closing the object
  // leaves valid JSON.
  file = file.substr(0, at) + "\"credentials\": []\n}\n";
  ASSERT_FALSE(appdata::WriteFile(dir.Join("devices.json"), file));
  ASSERT_EQ(Reopen(), "");
  // The file loads although the binding points nowhere; the error appears only when the account is
  // needed.
  EXPECT_EQ(store->Access(d.id).error().Text(), "设备绑定的凭据模板已被删除，请重新设置账号");
}

}  // namespace
}  // namespace kestrov::inventory

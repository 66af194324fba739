#include "ui/api.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "appdata/appdata.h"
#include "base/fs.h"
#include "base/timefmt.h"
#include "inventory/store.h"
#include "results/verify.h"
#include "secret/secret.h"
#include "tasks/tasks.h"
#include "testing/devsim/dell_scenario.h"
#include "testing/devsim/redfish_sim.h"
#include "testing/tempdir.h"
#include "ui/app.h"
#include "ui/server.h"
#include "ui/ui_test_util.h"

namespace kestrov::ui {
namespace {

using namespace std::chrono_literals;
using testutil::Running;
using testutil::SseReader;

// The interface over a real data folder, device library, settings store and
// task queue, served on loopback and reached with a real session cookie.
class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = appdata::OpenSettings(data.path());
    ASSERT_TRUE(s.ok());
    settings = std::move(s->store);
    auto set = settings->Update([&](appdata::Settings& st) {
      st.output_dir = out.path();
      return base::Error();
    });
    ASSERT_FALSE(set.error);
    auto d = inventory::Store::Open(data.path(), secret::NewBox());
    ASSERT_TRUE(d.ok());
    devices = std::move(d->store);

    tasks::Options t;
    t.devices = devices.get();
    appdata::SettingsStore* st = settings.get();
    t.settings = [st] { return st->Get(); };
    t.publish = [this](std::string_view name, const base::OrderedJson& v) { hub.Publish(name, v); };
    t.logger = &base::DiscardLogger();
    t.sleep = [](const base::Context& ctx, base::Duration) { return ctx.Sleep(10ms); };
    manager = tasks::New(std::move(t));

    app.devices = devices.get();
    app.settings = settings.get();
    app.tasks = manager.get();
    app.data_dir = data.path();
    app.secret_method = "测试";
    app.warnings = {};

    Options o;
    o.app = &app;
    o.hub = &hub;
    o.files = testutil::kOnePage;
    o.logger = &base::DiscardLogger();
    auto server = Server::New(o);
    ASSERT_TRUE(server.ok());
    run = std::make_unique<Running>(std::move(*server));
    cookie = run->Login();
    ASSERT_FALSE(cookie.empty());
  }

  void TearDown() override {
    run.reset();
    manager->Shutdown(10s);
    (void)devices->Close();
  }

  struct Reply {
    int status = 0;
    std::string body;
    base::Json json;
    httplib::Headers headers;
  };

  Reply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    httplib::Client c("127.0.0.1", run->port());
    c.set_read_timeout(30s);
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.headers = {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:" + run->server().port()}};
    req.body = body;
    if (method == "POST") req.headers.emplace("Content-Type", "application/json");
    auto res = c.send(req);
    Reply r;
    if (!res) return r;
    r.status = res->status;
    r.body = res->body;
    r.headers = res->headers;
    auto parsed = base::ParseJson(r.body);
    if (parsed.ok()) r.json = *parsed;
    // No stored password ever leaves the server.
    for (const std::string& secret : passwords) {
      EXPECT_EQ(r.body.find(secret), std::string::npos) << method << " " << path << " leaked a password";
    }
    return r;
  }

  // A GET whose answer is returned exactly as it arrived, headers included.
  std::string RawGet(const std::string& path) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(run->port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + run->server().port() +
                        "\r\nCookie: " + cookie + "\r\nConnection: close\r\n\r\n";
      (void)::send(fd, req.data(), req.size(), 0);
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return answer;
  }

  std::string DevicesFile() { return base::ReadFile(data.Join("devices.json")).value_or(""); }

  testing::TempDir key_dir;
  testing::ScopedEnv key_env{"XDG_DATA_HOME", key_dir.path().c_str()};
  testing::TempDir data;
  testing::TempDir out;
  std::unique_ptr<appdata::SettingsStore> settings;
  std::unique_ptr<inventory::Store> devices;
  Hub hub;
  std::unique_ptr<tasks::Manager> manager;
  App app;
  std::unique_ptr<Running> run;
  std::string cookie;
  std::vector<std::string> passwords = {"S3cret-Pass!", "Batch-Pass-9"};
};

TEST_F(ApiTest, DevicesThroughTheAPI) {
  SseReader events(run->port(), cookie);
  ASSERT_TRUE(events.WaitEvents(1, 5s));

  Reply added = Call("POST", "/api/devices",
                     R"({"customer":"甲医院","mgmt_ip":"10.0.0.3","user":"root","password":"S3cret-Pass!"})");
  ASSERT_EQ(added.status, 200) << added.body;
  std::string id = added.json["id"];
  EXPECT_EQ(added.json["has_password"], true);
  EXPECT_EQ(added.json["mgmt_ip"], "10.0.0.3");
  ASSERT_TRUE(events.WaitEvents(2, 5s));
  EXPECT_EQ(events.events()[1].name, "devices");
  EXPECT_EQ(events.events()[1].data, "null");
  EXPECT_NE(DevicesFile().find("10.0.0.3"), std::string::npos);
  EXPECT_EQ(DevicesFile().find("S3cret-Pass!"), std::string::npos) << "stored in the clear";

  // A duplicate is refused with the library's text and announces nothing.
  Reply dup = Call("POST", "/api/devices", R"({"customer":"甲医院","mgmt_ip":"10.0.0.3"})");
  EXPECT_EQ(dup.status, 400);
  EXPECT_TRUE(dup.json.contains("error")) << dup.body;
  Reply wrong_type = Call("POST", "/api/devices", R"({"mgmt_ip":5})");
  EXPECT_EQ(wrong_type.status, 400);
  EXPECT_TRUE(std::string(wrong_type.json["error"]).starts_with("请求格式不对：")) << wrong_type.body;

  Reply batch = Call("POST", "/api/devices/batch",
                     R"({"addresses":"10.0.0.1-5","patch":{"customer":"甲医院","user":"admin","password":"Batch-Pass-9"}})");
  ASSERT_EQ(batch.status, 200) << batch.body;
  EXPECT_EQ(batch.json["added"], 4);
  EXPECT_EQ(batch.json["skipped"], 1);
  ASSERT_EQ(batch.json["ids"].size(), 4u);
  Reply bad_batch = Call("POST", "/api/devices/batch", R"({"addresses":"10.0.0.300"})");
  EXPECT_EQ(bad_batch.status, 400);

  Reply list = Call("GET", "/api/devices");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.json["devices"].size(), 5u);
  EXPECT_EQ(list.json["customers"], base::Json::array({"甲医院"}));
  EXPECT_TRUE(list.json["credentials"].is_array());

  const std::tuple<std::string, int, std::string> update_cases[] = {
      {R"({"ids":[],"patch":{"notes":"x"}})", 400, "没有选择设备"},
      {R"({"ids":["nope"],"patch":{"notes":"x"}})", 404, ""},
      {R"({"ids":"nope"})", 400, "请求格式不对："},
  };
  for (const auto& [body, status, error] : update_cases) {
    Reply r = Call("POST", "/api/devices/update", body);
    EXPECT_EQ(r.status, status) << body << " " << r.body;
    EXPECT_TRUE(std::string(r.json.value("error", "")).starts_with(error)) << r.body;
  }
  Reply updated = Call("POST", "/api/devices/update",
                       R"({"ids":[")" + id + R"("],"patch":{"notes":"三楼机房"}})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.json["devices"][0]["notes"], "三楼机房");
  EXPECT_NE(DevicesFile().find("三楼机房"), std::string::npos);

  Reply deleted = Call("POST", "/api/devices/delete", R"({"ids":[")" + id + R"(","nope"]})");
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.json["deleted"], 1);
  EXPECT_EQ(DevicesFile().find(id), std::string::npos);

  // One "devices" event per successful change: add, batch, update, delete.
  ASSERT_TRUE(events.WaitEvents(5, 5s));
  auto ev = events.events();
  EXPECT_EQ(ev.size(), 5u);
  for (size_t i = 1; i < ev.size(); ++i) EXPECT_EQ(ev[i].name, "devices");
}

TEST_F(ApiTest, StateAndSettings) {
  SseReader events(run->port(), cookie);
  ASSERT_TRUE(events.WaitEvents(1, 5s));
  Reply state = Call("GET", "/api/state");
  ASSERT_EQ(state.status, 200);
  for (const char* key : {"info", "os_version", "settings", "settings_revision", "data_dir", "devices_file",
                          "secret_method", "warnings", "supported", "supported_net"}) {
    EXPECT_TRUE(state.json.contains(key)) << key;
  }
  EXPECT_TRUE(state.json["warnings"].is_null());
  EXPECT_EQ(state.json["data_dir"], data.path());
  uint64_t revision = state.json["settings_revision"];

  Reply got = Call("GET", "/api/settings");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.json["settings_revision"], revision);
  EXPECT_EQ(got.json["defaults"]["output_dir"], appdata::DefaultOutputDir());
  EXPECT_EQ(got.json["defaults"]["concurrency"], appdata::Defaults().concurrency);

  std::string before = base::ReadFile(data.Join("settings.json")).value_or("");
  const std::pair<std::string, std::string> refused[] = {
      {R"({"concurrency":0})", ""},
      {R"({"concurrency":"4"})", "请求格式不对："},
      {R"([1,2])", "请求格式不对："},
      {R"({"output_dir":"relative/dir"})", ""},
  };
  for (const auto& [body, prefix] : refused) {
    Reply r = Call("POST", "/api/settings", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_TRUE(std::string(r.json.value("error", "")).starts_with(prefix)) << r.body;
  }
  EXPECT_EQ(base::ReadFile(data.Join("settings.json")).value_or(""), before) << "a refused change was written";
  EXPECT_EQ(Call("GET", "/api/settings").json["settings_revision"], revision);

  Reply set = Call("POST", "/api/settings", R"({"language":"en","unknown":1})");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.json["settings"]["language"], "en");
  EXPECT_EQ(set.json["settings"]["output_dir"], out.path()) << "an absent key changed";
  EXPECT_EQ(set.json["settings_revision"], revision + 1);
  ASSERT_TRUE(events.WaitEvents(2, 5s));
  EXPECT_EQ(events.events().size(), 2u) << "refused changes were announced";
  EXPECT_EQ(events.events()[1].name, "settings");
}

TEST_F(ApiTest, UnknownRoutesAndMethods) {
  EXPECT_EQ(Call("GET", "/api/nothing").status, 404);
  EXPECT_EQ(Call("POST", "/api/nothing", "{}").status, 405);
  EXPECT_EQ(Call("PUT", "/api/devices", "{}").status, 405);
  EXPECT_EQ(Call("POST", "/api/devices/import", "{}").status, 405) << "an extras route answered";
}

// A collection started, followed, listed, packaged and verified through the
// API alone, against a simulated iDRAC.
TEST_F(ApiTest, CollectFollowPackageVerify) {
  auto sim = devsim::RedfishSim::Start({.user = "admin", .password = "S3cret-Pass!"});
  ASSERT_TRUE(sim.ok());
  auto scenario = devsim::DellScenario::Install(**sim, {.steps = 2});
  ASSERT_TRUE(scenario.ok());
  std::string address = "127.0.0.1:" + std::to_string((*sim)->server().port());
  Reply added = Call("POST", "/api/devices",
                     R"({"customer":"演示医院","mgmt_ip":")" + address + R"(","user":"admin","password":"S3cret-Pass!"})");
  ASSERT_EQ(added.status, 200) << added.body;
  std::string id = added.json["id"];

  EXPECT_EQ(Call("POST", "/api/tasks", R"({"device_ids":[]})").json["error"], "没有选择设备");
  SseReader events(run->port(), cookie);
  ASSERT_TRUE(events.WaitEvents(1, 5s));
  Reply started = Call("POST", "/api/tasks", R"({"device_ids":[")" + id + R"(","missing"]})");
  ASSERT_EQ(started.status, 200) << started.body;
  ASSERT_EQ(started.json["started"].size(), 1u);
  ASSERT_EQ(started.json["skipped"].size(), 1u);
  std::string task_id = started.json["started"][0]["id"];

  // Followed on the event stream to the end.
  std::string final_state;
  for (int i = 0; i < 600 && final_state.empty(); ++i) {
    for (const auto& e : events.events()) {
      if (e.name != "task") continue;
      auto j = base::ParseJson(e.data);
      if (j.ok() && (*j)["id"] == task_id && ((*j)["state"] == "done" || (*j)["state"] == "failed")) {
        final_state = (*j)["state"];
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(final_state, "done");
  Reply tasks_list = Call("GET", "/api/tasks");
  EXPECT_EQ(tasks_list.json["tasks"][0]["id"], task_id);

  Reply results = Call("GET", "/api/results");
  ASSERT_EQ(results.status, 200) << results.body;
  EXPECT_EQ(results.json["output_dir"], out.path());
  ASSERT_EQ(results.json["entries"].size(), 1u) << results.body;
  std::string dir = results.json["entries"][0]["dir"];

  Reply pkg = Call("POST", "/api/results/package", R"({"dirs":[")" + dir + R"("]})");
  ASSERT_EQ(pkg.status, 200) << pkg.body;
  EXPECT_EQ(pkg.json["devices"], 1);
  auto verified = results::VerifyPackage(pkg.json["path"]);
  ASSERT_TRUE(verified.ok()) << verified.error().Text();
  EXPECT_TRUE(verified->OK()) << base::Marshal(verified->ToJson());
  Reply bad_pkg = Call("POST", "/api/results/package", R"({"dirs":["../elsewhere"]})");
  EXPECT_EQ(bad_pkg.status, 400);

  EXPECT_EQ(Call("POST", "/api/tasks/" + task_id + "/cancel").status, 200);
  Reply unknown = Call("POST", "/api/tasks/0000000000000000/cancel");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.json["error"], "任务不存在");
  EXPECT_EQ(Call("POST", "/api/tasks/clear").json["ok"], true);
  EXPECT_EQ(Call("GET", "/api/tasks").json["tasks"].size(), 0u);
}

TEST_F(ApiTest, FailedCollectionRecordDownload) {
  auto set = settings->Update([](appdata::Settings& s) {
    s.record = true;
    return base::Error();
  });
  ASSERT_FALSE(set.error);
  auto sim = devsim::RedfishSim::Start({.user = "admin", .password = "other-password"});
  ASSERT_TRUE(sim.ok());
  std::string address = "127.0.0.1:" + std::to_string((*sim)->server().port());
  Reply added = Call("POST", "/api/devices",
                     R"({"customer":"演示医院","mgmt_ip":")" + address + R"(","user":"admin","password":"S3cret-Pass!"})");
  ASSERT_EQ(added.status, 200);
  Reply started = Call("POST", "/api/tasks", R"({"device_ids":[")" + std::string(added.json["id"]) + R"("]})");
  ASSERT_EQ(started.status, 200);
  std::string task_id = started.json["started"][0]["id"];
  base::Json task;
  for (int i = 0; i < 600; ++i) {
    task = Call("GET", "/api/tasks").json["tasks"][0];
    if (task["state"] == "failed" || task["state"] == "done") break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(task["state"], "failed");
  ASSERT_EQ(task["has_record"], true);

  Reply rec = Call("GET", "/api/tasks/" + task_id + "/record");
  ASSERT_EQ(rec.status, 200) << rec.body;
  EXPECT_EQ(std::string(httplib::detail::get_header_value(rec.headers, "Content-Type", 0, "")),
            "application/json");
  // The header as it is on the wire (the HTTP client library decodes it).
  std::string raw = RawGet("/api/tasks/" + task_id + "/record");
  size_t at = raw.find("Content-Disposition: ");
  ASSERT_NE(at, std::string::npos) << raw;
  std::string disposition = raw.substr(at + 21, raw.find("\r\n", at) - at - 21);
  std::regex want(
      "attachment; filename\\*=utf-8''%E8%AF%8A%E6%96%AD%E8%AE%B0%E5%BD%95-([0-9]{8}-[0-9]{6})\\.json; "
      "filename=\"diagnostic-record-([0-9]{8}-[0-9]{6})\\.json\"");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(disposition, m, want)) << disposition;
  EXPECT_EQ(m[1], m[2]);
  EXPECT_TRUE(rec.json.is_object());
  EXPECT_TRUE(rec.body.ends_with("}\n"));

  Reply missing = Call("GET", "/api/tasks/0000000000000000/record");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json["error"], "任务不存在");
}

TEST_F(ApiTest, OpenRefusesWhatLiesOutside) {
  std::filesystem::create_directories(out.Join("甲医院/20261215/dev1"));
  std::filesystem::create_directories(data.Join("elsewhere"));
  std::filesystem::create_symlink(data.Join("elsewhere"), out.Join("甲医院/link"));
  const std::string refused = "只能打开保存位置里的文件夹";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"target":"path","path":"甲医院"})", refused},
      {R"({"target":"path","path":")" + out.path() + R"(/../x"})", refused},
      {R"({"target":"path","path":")" + out.path() + R"(/甲医院/../../etc"})", refused},
      {R"({"target":"path","path":"/etc"})", refused},
      {R"({"target":"path","path":")" + out.path() + R"(/甲医院/link"})", refused},
      {R"({"target":"path","path":")" + out.path() + R"(/甲医院/none"})", "找不到 " + out.path() + "/甲医院/none，可能已被移动或删除"},
      {R"({"target":"link","url":"http://kestrovan.example/"})", "只能打开 Kestrovan 网站和本项目的 GitHub 页面"},
      {R"({"target":"mailto","url":"mailto:someone@example.org"})", "只能打开发给 support@kestrovan.example 的邮件链接"},
      {R"({"target":"Data"})", "未知的打开目标"},
  };
  for (const auto& [body, error] : cases) {
    Reply r = Call("POST", "/api/open", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.json.value("error", ""), error) << body;
  }
}

TEST(AllowedLinksTest, Table) {
  const std::pair<std::string, bool> links[] = {
      {"https://kestrovan.example/", true},
      {"https://www.kestrovan-cn.example/download?x=1", true},
      {"HTTPS://kestrovan.example/a", true},
      {"https://github.com/kestrovan/kestrovan-center", true},
      {"https://github.com/kestrovan/kestrovan-center/issues/new", true},
      {"https://github.com/kestrovan/pemblor/releases", true},
      {"https://github.com/kestrovan/kestrovan-center-fork", false},
      {"https://github.com/kestrovan/other", false},
      {"https://github.com/", false},
      {"http://kestrovan.example/", false},
      {"https://kestrovan.example:8443/", false},
      {"https://user@kestrovan.example/", false},
      {"https://Kestrovan.example/", false},
      {"https://kestrovan.example.evil.example/", false},
      {"https://evil.example/kestrovan.example", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (const auto& [url, want] : links) EXPECT_EQ(allowedLink(url), want) << url;

  const std::string base = "mailto:support@kestrovan.example";
  const std::pair<std::string, bool> mails[] = {
      {base, true},
      {base + "?subject=%E5%8F%8D%E9%A6%88&body=x", true},
      {base + ".evil.example", false},
      {base + "?subject=a b", false},
      {base + "?subject=<x>", false},
      {base + "?subject=\"x\"", false},
      {base + "?body=" + std::string(2048 - base.size() - 6, 'a'), true},
      {base + "?body=" + std::string(2049 - base.size() - 6, 'a'), false},
      {"MAILTO:support@kestrovan.example", false},
      {base + "?x=\x7f", false},
  };
  for (const auto& [url, want] : mails) EXPECT_EQ(allowedMailto(url), want) << url.substr(0, 80);
}

TEST_F(ApiTest, StartTasksRefusals) {
  Reply added = Call("POST", "/api/devices", R"({"customer":"乙","mgmt_ip":"127.0.0.1:9"})");
  ASSERT_EQ(added.status, 200);
  std::string id = added.json["id"];
  // No password stored: nothing can start, and the answer says why.
  Reply none = Call("POST", "/api/tasks", R"({"device_ids":[")" + id + R"("]})");
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_TRUE(none.json["started"].is_array());
  EXPECT_EQ(none.json["started"].size(), 0u);
  ASSERT_EQ(none.json["skipped"].size(), 1u);
  EXPECT_EQ(none.json["skipped"][0]["device_id"], id);

  // An output folder that cannot be made: refused, and no task exists.
  std::ofstream(out.Join("file")) << "x";
  auto set = settings->Update([&](appdata::Settings& st) {
    st.output_dir = out.Join("file/sub");
    return base::Error();
  });
  ASSERT_FALSE(set.error);
  Reply r = Call("POST", "/api/tasks", R"({"device_ids":[")" + id + R"("]})");
  EXPECT_EQ(r.status, 400);
  std::string error = r.json.value("error", "");
  EXPECT_TRUE(error.starts_with("无法创建保存位置 " + out.Join("file/sub") + "：")) << error;
  EXPECT_TRUE(error.ends_with("。请在设置里换一个位置")) << error;
  EXPECT_EQ(Call("GET", "/api/tasks").json["tasks"].size(), 0u);
}

TEST(RecordNameTest, SuffixByKind) {
  auto t = std::chrono::system_clock::now();
  std::string stamp = base::LocalYYYYMMDD_HHMMSS(t);
  EXPECT_EQ(recordFileSuffix(static_cast<int>(tasks::DiagRecord::Kind::kHTTP), t), stamp + ".json");
  EXPECT_EQ(recordFileSuffix(static_cast<int>(tasks::DiagRecord::Kind::kSSH), t), stamp + ".sshrec.json");
  EXPECT_EQ(recordFileSuffix(static_cast<int>(tasks::DiagRecord::Kind::kNet), t), stamp + ".netrec.json");
}

TEST(AttachmentTest, Disposition) {
  EXPECT_EQ(attachmentDisposition("诊断记录-20261215-100405.json", "diagnostic-record-20261215-100405.json"),
            "attachment; filename*=utf-8''%E8%AF%8A%E6%96%AD%E8%AE%B0%E5%BD%95-20261215-100405.json; "
            "filename=\"diagnostic-record-20261215-100405.json\"");
  EXPECT_EQ(attachmentDisposition("a.json", "a.json"), "attachment; filename=\"a.json\"; filename=\"a.json\"");
}

}  // namespace
}  // namespace kestrov::ui

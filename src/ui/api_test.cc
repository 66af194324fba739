/*
 * Drives the JSON API over HTTP against a real server on loopback and checks the answers, the
 * files on disk and the announced events. ApiTest builds the stack in order (settings, device
 * library, task queue, server) and logs in once for a session cookie, which Call and RawGet send
 * with their requests. Changes travel from a handler into the stores and come back through the hub
 * as server-sent events, so tests open an SseReader before the change they count. ExtrasTest adds
 * form uploads and a movable clock. The plain TEST cases need no server and pin the link, mail and
 * file name helpers directly.
 */
#include "ui/api.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "appdata/appdata.h"
#include "base/fs.h"
#include "base/timefmt.h"
#include "inventory/store.h"
#include "inventory/tableio.h"
#include "buildinfo/buildinfo.h"
#include "xlsx/xlsx.h"
#include "results/verify.h"
#include "secret/secret.h"
#include "tasks/tasks.h"
#include "testing/devsim/dell_scenario.h"
#include "testing/devsim/redfish_sim.h"
#include "testing/listener.h"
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
  // Builds the parts in dependency order: the queue takes pointers to the library and settings,
  // and the routes take app, so the server comes last. Logging in needs the running server, which
  // is why the cookie is fetched at the very end.
  void SetUp() override {
    auto s = appdata::OpenSettings(data.path());
    ASSERT_TRUE(s.ok());
    settings = std::move(s->store);
    // Moves results into a temporary folder, so that collections and packages don't land in the
    // default output folder. Returning an empty error from the callback accepts the change.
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
    // The closure copies this raw pointer and reads the settings afresh at each call, so a change
    // made by a test later on reaches the queue. The settings store has to outlive the queue for
    // that.
    appdata::SettingsStore* st = settings.get();
    t.settings = [st] { return st->Get(); };
    // The queue publishes into the same hub that the server is given below, which is how task
    // progress reaches the event stream.
    t.publish = [this](std::string_view name, const base::OrderedJson& v) { hub.Publish(name, v); };
    t.logger = &base::DiscardLogger();
    // Replaces whatever wait the queue asks for by 10 ms, so pauses don't slow the tests. The
    // sleep still goes through the task's context.
    t.sleep = [](const base::Context& ctx, base::Duration) { return ctx.Sleep(10ms); };
    manager = tasks::New(std::move(t));

    // app borrows these pointers; the fixture keeps ownership and must keep the objects alive
    // while the server runs.
    app.devices = devices.get();
    app.settings = settings.get();
    app.tasks = manager.get();
    app.data_dir = data.path();
    app.secret_method = "测试";
    app.warnings = {};

    Options o;
    // Routes are registered over the fixture's own app, not a copy. Tests rely on this when they
    // replace app.now, app.update or app.feedback after the server has started.
    o.routes = [this](Router& r) { RegisterAPI(r, app); };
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
    // Takes things down in the reverse of the order they were built. The server goes first because
    // its handlers use the queue and the library, then the queue because its tasks use the
    // library, which is closed last.
    run.reset();
    manager->Shutdown(10s);
    (void)devices->Close();
  }

  // What came back from one request. A status of 0 means that no answer arrived, and json keeps
  // its default when the body doesn't parse, as with a CSV download.
  struct Reply {
    int status = 0;
    std::string body;
    base::Json json;
    httplib::Headers headers;
  };

  // Sends one request as the logged-in window would, on a fresh connection, with the session
  // cookie and the server's own origin. The path may carry a query string.
  Reply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    httplib::Client c("127.0.0.1", run->port());
    c.set_read_timeout(30s);
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.headers = {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:" + run->server().port()}};
    req.body = body;
    // Other methods go out without a content type, which the PUT in UnknownRoutesAndMethods does.
    if (method == "POST") req.headers.emplace("Content-Type", "application/json");
    auto res = c.send(req);
    Reply r;
    // Leaves the status at 0 when the transport fails, so the caller's status check reports it
    // instead of a missing result being dereferenced.
    if (!res) return r;
    r.status = res->status;
    r.body = res->body;
    r.headers = res->headers;
    auto parsed = base::ParseJson(r.body);
    if (parsed.ok()) r.json = *parsed;
    // No stored password ever leaves the server.
    for (const std::string& secret : passwords) {
      // An expectation rather than an assertion, so the reply is still returned and the test goes
      // on. It covers the body, not the headers, and finds only the passwords listed in the
      // fixture.
      EXPECT_EQ(r.body.find(secret), std::string::npos) << method << " " << path << " leaked a password";
    }
    return r;
  }

  // A GET whose answer is returned exactly as it arrived, headers included.
  std::string RawGet(const std::string& path) {
    // Speaks HTTP by hand over a plain socket, so no client library touches the answer. If the
    // connection fails the result is an empty string, which callers notice as a missing header.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(run->port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      // "Connection: close" makes the server end the connection after its answer. The loop below
      // reads until recv returns 0, so on a connection kept open it would go on waiting after the
      // last byte.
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

  // A header exactly as sent (the client library decodes some).
  std::string RawHeader(const std::string& path, const std::string& name) {
    // Makes a request of its own, separate from an earlier Call for the same path. Names that
    // carry the current time may therefore differ between the two, and tests match them by
    // pattern.
    std::string raw = RawGet(path);
    // The match is case-sensitive and takes the first place in the raw answer where the name and
    // ": " occur.
    size_t at = raw.find(name + ": ");
    if (at == std::string::npos) return "";
    // Steps over the name, the colon and the blank: for "Content-Disposition" that is 19 + 2 = 21
    // characters. The value then runs up to the next line end.
    at += name.size() + 2;
    return raw.substr(at, raw.find("\r\n", at) - at);
  }

  // An unreadable file reads as an empty string. A check that some text is absent therefore means
  // something only next to another check that shows the file or the library was really written.
  std::string DevicesFile() { return base::ReadFile(data.Join("devices.json")).value_or(""); }

  testing::TempDir key_dir;
  // Must follow key_dir, whose path its initializer uses. Members are built in this order before
  // SetUp runs, so the variable is already set when the secret box is made.
  testing::ScopedEnv key_env{"XDG_DATA_HOME", key_dir.path().c_str()};
  testing::TempDir data;
  testing::TempDir out;
  std::unique_ptr<appdata::SettingsStore> settings;
  std::unique_ptr<inventory::Store> devices;
  Hub hub;
  // Declared after the settings, the library and the hub because it refers to all three. Members
  // are destroyed in reverse order, so the queue is gone before them.
  std::unique_ptr<tasks::Manager> manager;
  App app;
  std::unique_ptr<Running> run;
  std::string cookie;
  // The plaintext passwords that Call and Upload look for in each body. A test that stores another
  // password has to add it here to have it looked for as well.
  std::vector<std::string> passwords = {"S3cret-Pass!", "Batch-Pass-9"};
};

TEST_F(ApiTest, DevicesThroughTheAPI) {
  SseReader events(run->port(), cookie);
  // One event arrives on connecting, before anything has changed. Waiting for it shows that the
  // reader is subscribed; it takes index 0, so the first change is at index 1.
  ASSERT_TRUE(events.WaitEvents(1, 5s));

  Reply added = Call("POST", "/api/devices",
                     R"({"customer":"甲医院","mgmt_ip":"10.0.0.3","user":"root","password":"S3cret-Pass!"})");
  ASSERT_EQ(added.status, 200) << added.body;
  std::string id = added.json["id"];
  EXPECT_EQ(added.json["has_password"], true);
  EXPECT_EQ(added.json["mgmt_ip"], "10.0.0.3");
  ASSERT_TRUE(events.WaitEvents(2, 5s));
  EXPECT_EQ(events.events()[1].name, "devices");
  // The event carries no data. It says that the list has changed, and the interface has to fetch
  // it again.
  EXPECT_EQ(events.events()[1].data, "null");
  EXPECT_NE(DevicesFile().find("10.0.0.3"), std::string::npos);
  EXPECT_EQ(DevicesFile().find("S3cret-Pass!"), std::string::npos) << "stored in the clear";

  // A duplicate is refused with the library's text and announces nothing.
  Reply dup = Call("POST", "/api/devices", R"({"customer":"甲医院","mgmt_ip":"10.0.0.3"})");
  EXPECT_EQ(dup.status, 400);
  EXPECT_TRUE(dup.json.contains("error")) << dup.body;
  // A number where text is expected is a format error, reported with its own prefix and not
  // converted to a string.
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
  // One device added singly plus four from the batch. They share a customer, so the customer list
  // holds that name once.
  EXPECT_EQ(list.json["devices"].size(), 5u);
  EXPECT_EQ(list.json["customers"], base::Json::array({"甲医院"}));
  EXPECT_TRUE(list.json["credentials"].is_array());

  // Body, expected status and the start of the error text. An empty prefix matches any text, so
  // the wording for an unknown id is left open and just its 404 is fixed.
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
  // The patch names one field. The answer holds the changed devices, and the new text must also be
  // in the file on disk by the time the answer arrives.
  Reply updated = Call("POST", "/api/devices/update",
                       R"({"ids":[")" + id + R"("],"patch":{"notes":"三楼机房"}})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.json["devices"][0]["notes"], "三楼机房");
  EXPECT_NE(DevicesFile().find("三楼机房"), std::string::npos);

  // Deleting passes over the unknown id and counts what was really removed, whereas an update
  // naming an unknown id is answered with 404.
  Reply deleted = Call("POST", "/api/devices/delete", R"({"ids":[")" + id + R"(","nope"]})");
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.json["deleted"], 1);
  EXPECT_EQ(DevicesFile().find(id), std::string::npos);

  // One "devices" event per successful change: add, batch, update, delete.
  ASSERT_TRUE(events.WaitEvents(5, 5s));
  auto ev = events.events();
  // The event from connecting plus four changes makes five; the loop starts at 1 to pass over the
  // first. The refused requests in between must not add any.
  EXPECT_EQ(ev.size(), 5u);
  for (size_t i = 1; i < ev.size(); ++i) EXPECT_EQ(ev[i].name, "devices");
}

// The list is answered from the last encoding until the library changes,
// whichever way it changes.
TEST_F(ApiTest, DeviceListFollowsEveryChange) {
  Reply added = Call("POST", "/api/devices", R"({"customer":"甲医院","mgmt_ip":"10.0.0.3"})");
  ASSERT_EQ(added.status, 200) << added.body;
  const std::string id = added.json["id"];
  Reply first = Call("GET", "/api/devices");
  // With no change in between, the second answer must be the same byte for byte.
  EXPECT_EQ(Call("GET", "/api/devices").body, first.body);

  auto device = [&](const Reply& r) { return r.json["devices"][0]; };
  // This goes straight to the library, past the API. The stored encoding therefore has to be
  // dropped when the library itself changes, not just when a handler changes it.
  devices->SetStatus(id, [](inventory::Status& s) { s.reach = "service"; });
  EXPECT_EQ(device(Call("GET", "/api/devices"))["status"]["reach"], "service");
  devices->SetIdentity(id, {"Dell", "PowerEdge R750", "ABC1234", "db01", "7.00"});
  EXPECT_EQ(device(Call("GET", "/api/devices"))["model"], "PowerEdge R750");
  ASSERT_EQ(Call("POST", "/api/devices/update", R"({"ids":[")" + id + R"("],"patch":{"notes":"机柜 3"}})").status, 200);
  EXPECT_EQ(device(Call("GET", "/api/devices"))["notes"], "机柜 3");
  // Credential templates are part of the same answer as the devices, so adding one must also renew
  // the list.
  ASSERT_TRUE(devices->AddCredential({.name = "默认", .user = "root", .password = "x"}).ok());
  EXPECT_EQ(Call("GET", "/api/devices").json["credentials"].size(), 1u);
  ASSERT_TRUE(devices->Delete({id}).ok());
  EXPECT_TRUE(Call("GET", "/api/devices").json["devices"].empty());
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
  // SetUp leaves the warnings empty, and that is sent as null instead of an empty array. Code
  // reading this field must accept null.
  EXPECT_TRUE(state.json["warnings"].is_null());
  EXPECT_EQ(state.json["data_dir"], data.path());
  uint64_t revision = state.json["settings_revision"];

  Reply got = Call("GET", "/api/settings");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.json["settings_revision"], revision);
  // The defaults are the program's own values, not the stored ones: the output folder in force
  // here is the temporary one set by SetUp.
  EXPECT_EQ(got.json["defaults"]["output_dir"], appdata::DefaultOutputDir());
  EXPECT_EQ(got.json["defaults"]["concurrency"], appdata::Defaults().concurrency);

  // Keeps the file's text so that the refused changes below can be shown to leave it exactly as it
  // was.
  std::string before = base::ReadFile(data.Join("settings.json")).value_or("");
  // The empty prefixes accept any wording, for values of the right type that are out of range or
  // not allowed. The other two are format errors: the text "4" isn't taken as a number, and an
  // array isn't taken as an object.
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

  // A change names just the keys it wants to set. The unknown key is ignored without an error, and
  // the output folder, which isn't named, keeps its value.
  Reply set = Call("POST", "/api/settings", R"({"language":"en","unknown":1})");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.json["settings"]["language"], "en");
  EXPECT_EQ(set.json["settings"]["output_dir"], out.path()) << "an absent key changed";
  // Exactly one step up: none of the four refused changes may have used up a revision.
  EXPECT_EQ(set.json["settings_revision"], revision + 1);
  ASSERT_TRUE(events.WaitEvents(2, 5s));
  // The event from connecting and one for the accepted change.
  EXPECT_EQ(events.events().size(), 2u) << "refused changes were announced";
  EXPECT_EQ(events.events()[1].name, "settings");
}

TEST_F(ApiTest, UnknownRoutesAndMethods) {
  EXPECT_EQ(Call("GET", "/api/nothing").status, 404);
  // An unknown path gives 404 to a GET but 405 to a POST, so a 405 doesn't show that the path
  // exists for some other method.
  EXPECT_EQ(Call("POST", "/api/nothing", "{}").status, 405);
  EXPECT_EQ(Call("PUT", "/api/devices", "{}").status, 405);
  EXPECT_EQ(Call("POST", "/api/devices/import/nothing", "{}").status, 405);
}

// A collection started, followed, listed, packaged and verified through the
// API alone, against a simulated iDRAC.
TEST_F(ApiTest, CollectFollowPackageVerify) {
  // The simulated controller accepts the same user and password that the device is stored with
  // below, so the login succeeds. FailedCollectionRecordDownload uses a different one to get the
  // opposite.
  auto sim = devsim::RedfishSim::Start({.user = "admin", .password = "S3cret-Pass!"});
  ASSERT_TRUE(sim.ok());
  auto scenario = devsim::DellScenario::Install(**sim, {.steps = 2});
  ASSERT_TRUE(scenario.ok());
  // The management address may carry a port, which lets the device point at the simulator on
  // loopback.
  std::string address = "127.0.0.1:" + std::to_string((*sim)->server().port());
  Reply added = Call("POST", "/api/devices",
                     R"({"customer":"演示医院","mgmt_ip":")" + address + R"(","user":"admin","password":"S3cret-Pass!"})");
  ASSERT_EQ(added.status, 200) << added.body;
  std::string id = added.json["id"];

  EXPECT_EQ(Call("POST", "/api/tasks", R"({"device_ids":[]})").json["error"], "没有选择设备");
  SseReader events(run->port(), cookie);
  ASSERT_TRUE(events.WaitEvents(1, 5s));
  // One known and one unknown id: the request succeeds as a whole, with the known device started
  // and the other reported as skipped.
  Reply started = Call("POST", "/api/tasks", R"({"device_ids":[")" + id + R"(","missing"]})");
  ASSERT_EQ(started.status, 200) << started.body;
  ASSERT_EQ(started.json["started"].size(), 1u);
  ASSERT_EQ(started.json["skipped"].size(), 1u);
  std::string task_id = started.json["started"][0]["id"];

  // Followed on the event stream to the end.
  std::string final_state;
  // Waits at most 600 rounds of 50 ms, about 30 seconds. Each round rereads the events received so
  // far and looks for this task in a final state; if none comes, final_state stays empty and the
  // assertion below fails.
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

  // The folder is passed back just as the results list gave it. The package is then checked from
  // disk by the independent verifier, not by trusting the API's answer.
  Reply pkg = Call("POST", "/api/results/package", R"({"dirs":[")" + dir + R"("]})");
  ASSERT_EQ(pkg.status, 200) << pkg.body;
  EXPECT_EQ(pkg.json["devices"], 1);
  auto verified = results::VerifyPackage(pkg.json["path"]);
  ASSERT_TRUE(verified.ok()) << verified.error().Text();
  EXPECT_TRUE(verified->OK()) << base::Marshal(verified->ToJson());
  // A folder that leads out of the output folder is refused with 400, and no package is made from
  // it.
  Reply bad_pkg = Call("POST", "/api/results/package", R"({"dirs":["../elsewhere"]})");
  EXPECT_EQ(bad_pkg.status, 400);

  // Cancelling a task that has already finished still succeeds, so a late click does no harm. An
  // unknown id is a 400 here, while the record download answers the same error text with 404.
  EXPECT_EQ(Call("POST", "/api/tasks/" + task_id + "/cancel").status, 200);
  Reply unknown = Call("POST", "/api/tasks/0000000000000000/cancel");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.json["error"], "任务不存在");
  EXPECT_EQ(Call("POST", "/api/tasks/clear").json["ok"], true);
  // Clearing removes the finished task from the list.
  EXPECT_EQ(Call("GET", "/api/tasks").json["tasks"].size(), 0u);
}

TEST_F(ApiTest, FailedCollectionRecordDownload) {
  // Recording has to be on before the task starts, since the test needs the finished task to have
  // a record to download.
  auto set = settings->Update([](appdata::Settings& s) {
    s.record = true;
    return base::Error();
  });
  ASSERT_FALSE(set.error);
  // The simulator expects another password than the one stored for the device, so the login is
  // rejected and the collection ends as failed.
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
  // Polls the task list instead of the event stream, again for about 30 seconds at most. The last
  // state read is kept, so the assertions after the loop show where the task got stuck.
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
  // Fetches the record a second time, which also shows that downloading it doesn't use it up.
  std::string disposition = RawHeader("/api/tasks/" + task_id + "/record", "Content-Disposition");
  ASSERT_FALSE(disposition.empty());
  // The percent-encoded bytes are the UTF-8 form of "诊断记录". The pattern must cover the whole
  // header, and its two groups capture the time stamp in each of the two names.
  std::regex want(
      "attachment; filename\\*=utf-8''%E8%AF%8A%E6%96%AD%E8%AE%B0%E5%BD%95-([0-9]{8}-[0-9]{6})\\.json; "
      "filename=\"diagnostic-record-([0-9]{8}-[0-9]{6})\\.json\"");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(disposition, m, want)) << disposition;
  // The localized name and its ASCII fallback must carry the same stamp.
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
  // The link lies inside the output folder but leads out of it. Comparing path text alone would
  // accept it, so the check has to follow links.
  std::filesystem::create_symlink(data.Join("elsewhere"), out.Join("甲医院/link"));
  const std::string refused = "只能打开保存位置里的文件夹";
  // Relative paths, climbing out with "..", foreign folders and links leading out share one
  // refusal. A missing folder inside the output folder gets its own message, which must not appear
  // for paths outside. The table holds refusals only, so a passing run opens nothing on the
  // machine.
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
  // The scheme may be in capitals but the host must match exactly, with no port or user name. A
  // repository name must end at a slash or at the end of the address:
  // "kestrovan-center/issues/new" passes and "kestrovan-center-fork" doesn't, though both begin
  // alike.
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
  // The limit is 2048 characters for the whole address. The base has 32 and "?body=" has 6, so
  // 2010 letters reach 2048 and pass, and 2011 make 2049 and fail. Blanks, angle brackets, quotes
  // and the DEL character must be percent-encoded, and unlike for links the scheme must be in
  // lower case.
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
  // The long cases are cut to 80 characters in the failure message.
  for (const auto& [url, want] : mails) EXPECT_EQ(allowedMailto(url), want) << url.substr(0, 80);
}

TEST_F(ApiTest, StartTasksRefusals) {
  Reply added = Call("POST", "/api/devices", R"({"customer":"乙","mgmt_ip":"127.0.0.1:9"})");
  ASSERT_EQ(added.status, 200);
  std::string id = added.json["id"];
  // No password stored: nothing can start, and the answer says why.
  Reply none = Call("POST", "/api/tasks", R"({"device_ids":[")" + id + R"("]})");
  ASSERT_EQ(none.status, 200) << none.body;
  // With nothing started the field must still be an array, not null.
  EXPECT_TRUE(none.json["started"].is_array());
  EXPECT_EQ(none.json["started"].size(), 0u);
  ASSERT_EQ(none.json["skipped"].size(), 1u);
  EXPECT_EQ(none.json["skipped"][0]["device_id"], id);

  // An output folder that cannot be made: refused, and no task exists.
  std::ofstream(out.Join("file")) << "x";
  // "file" is an ordinary file, so no folder can be made beneath it, whatever rights the test runs
  // with.
  auto set = settings->Update([&](appdata::Settings& st) {
    st.output_dir = out.Join("file/sub");
    return base::Error();
  });
  ASSERT_FALSE(set.error);
  // The same device was merely skipped with a 200 a moment ago. Now the whole request fails, so
  // the output folder is checked even when no device could start.
  Reply r = Call("POST", "/api/tasks", R"({"device_ids":[")" + id + R"("]})");
  EXPECT_EQ(r.status, 400);
  std::string error = r.json.value("error", "");
  // The system's own reason stands between the two fixed parts and isn't compared, since its
  // wording can vary.
  EXPECT_TRUE(error.starts_with("无法创建保存位置 " + out.Join("file/sub") + "：")) << error;
  EXPECT_TRUE(error.ends_with("。请在设置里换一个位置")) << error;
  EXPECT_EQ(Call("GET", "/api/tasks").json["tasks"].size(), 0u);
}

TEST(RecordNameTest, SuffixByKind) {
  auto t = std::chrono::system_clock::now();
  // The stamp is in local time and is made from the same instant that is passed to the function,
  // so the test can't fail by crossing a second.
  std::string stamp = base::LocalYYYYMMDD_HHMMSS(t);
  EXPECT_EQ(recordFileSuffix(static_cast<int>(tasks::DiagRecord::Kind::kHTTP), t), stamp + ".json");
  EXPECT_EQ(recordFileSuffix(static_cast<int>(tasks::DiagRecord::Kind::kSSH), t), stamp + ".sshrec.json");
  EXPECT_EQ(recordFileSuffix(static_cast<int>(tasks::DiagRecord::Kind::kNet), t), stamp + ".netrec.json");
}

TEST(AttachmentTest, Disposition) {
  // A name with non-ASCII characters goes percent-encoded into the extended form, followed by the
  // plain fallback.
  EXPECT_EQ(attachmentDisposition("诊断记录-20261215-100405.json", "diagnostic-record-20261215-100405.json"),
            "attachment; filename*=utf-8''%E8%AF%8A%E6%96%AD%E8%AE%B0%E5%BD%95-20261215-100405.json; "
            "filename=\"diagnostic-record-20261215-100405.json\"");
  // A plain ASCII name needs no extended form: it is quoted as it stands, and the fallback still
  // follows, so the parameter appears twice.
  EXPECT_EQ(attachmentDisposition("a.json", "a.json"), "attachment; filename=\"a.json\"; filename=\"a.json\"");
}


// --- Interface extras -------------------------------------------------------------

class ExtrasTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // Gives the handlers a clock that a test can push forward, so expiry can be tested without
    // waiting. The server already holds app by reference and sees the new function.
    app.now = [this] { return std::chrono::system_clock::now() + offset.load(); };
  }

  // A form upload with the file in the given field.
  Reply Upload(const std::string& field, const std::string& content, const std::string& name = "devices.csv",
               bool with_cookie = true) {
    // Call sends a plain body, so a form upload needs its own client code. It repeats the cookie,
    // the origin and the password search, because nothing here passes through Call.
    httplib::Client c("127.0.0.1", run->port());
    c.set_read_timeout(30s);
    c.set_write_timeout(30s);
    httplib::Headers headers = {{"Origin", "http://127.0.0.1:" + run->server().port()}};
    if (with_cookie) headers.emplace("Cookie", cookie);
    // The entries are the field name, the content, the file name and the content type. The type
    // stays text/csv whatever the file is called.
    httplib::MultipartFormDataItems items = {{field, content, name, "text/csv"}};
    auto res = c.Post("/api/devices/import", headers, items);
    Reply r;
    if (!res) return r;
    r.status = res->status;
    r.body = res->body;
    r.headers = res->headers;
    if (auto parsed = base::ParseJson(r.body); parsed.ok()) r.json = *parsed;
    for (const std::string& secret : passwords) EXPECT_EQ(r.body.find(secret), std::string::npos);
    return r;
  }

  // Gives the header as the client library hands it over, or an empty string when it is absent.
  // RawHeader is for values that must be compared exactly as sent.
  std::string Header(const Reply& r, const std::string& name) {
    auto it = r.headers.find(name);
    return it == r.headers.end() ? "" : it->second;
  }
  // Cuts empty cells from the end of each row, as rows read back from a workbook come without
  // them. A row "a", "", "b", "" becomes "a", "", "b"; the inner blank stays because it holds the
  // column's place.
  static inventory::Grid Trimmed(inventory::Grid g) {
    for (auto& row : g) {
      while (!row.empty() && row.back().empty()) row.pop_back();
    }
    return g;
  }

  // Atomic because the test thread sets it while the server's threads may be reading the clock.
  std::atomic<std::chrono::system_clock::duration> offset{std::chrono::system_clock::duration::zero()};
};

TEST_F(ExtrasTest, ImportPreviewCommitAndTokens) {
  Reply existing = Call("POST", "/api/devices", R"({"customer":"甲医院","mgmt_ip":"10.0.0.9"})");
  ASSERT_EQ(existing.status, 200);
  SseReader events(run->port(), cookie);
  ASSERT_TRUE(events.WaitEvents(1, 5s));

  // Of the four rows just the first can be added: the second is already in the library, the third
  // repeats the first, and the last has 256 in its address. That gives ready = 1 with four rows in
  // the preview.
  const std::string csv =
      "客户,管理口 IP,品牌,账号,密码\r\n"
      "甲医院,10.0.0.5,Dell,root,S3cret-Pass!\r\n"
      "甲医院,10.0.0.9,HPE,,\r\n"       // already in the library
      "甲医院,10.0.0.5,Dell,,\r\n"      // twice in the file
      ",10.0.0.256,,,\r\n";
  Reply preview = Upload("file", csv);
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_TRUE(preview.body.starts_with(R"({"token":")")) << preview.body.substr(0, 80);
  // Checked on the raw text, where the keys stand in the order they were sent.
  EXPECT_LT(preview.body.find(R"("preview":)"), preview.body.find(R"("ready":)"));
  const std::string token = preview.json["token"];
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << token;
  EXPECT_EQ(preview.json["ready"], 1) << preview.json["preview"]["rows"].dump();
  ASSERT_EQ(preview.json["preview"]["rows"].size(), 4u);
  EXPECT_EQ(preview.json["preview"]["format"], "table");
  // Nothing is written before the commit.
  EXPECT_EQ(DevicesFile().find("10.0.0.5"), std::string::npos);
  EXPECT_EQ(devices->List().size(), 1u);

  // Only the window's session may commit: without the cookie the request is
  // refused and the token stays good.
  httplib::Client stranger("127.0.0.1", run->port());
  // The origin is right and the token is valid, so the missing cookie is the one thing that can
  // cause the refusal. The commit that follows shows the token wasn't used up by it.
  auto refused = stranger.Post("/api/devices/import/commit",
                               {{"Origin", "http://127.0.0.1:" + run->server().port()}},
                               R"({"token":")" + token + R"("})", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->status == 401 || refused->status == 403) << refused->status;

  Reply committed = Call("POST", "/api/devices/import/commit",
                         R"({"token":")" + token + R"(","default_customer":"","credential_id":""})");
  ASSERT_EQ(committed.status, 200) << committed.body;
  EXPECT_EQ(committed.json["added"], 1);
  ASSERT_EQ(committed.json["ids"].size(), 1u);
  auto d = devices->Get(committed.json["ids"][0]);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->mgmt_ip, "10.0.0.5");
  EXPECT_TRUE(d->has_password);
  EXPECT_EQ(devices->List().size(), 2u);
  ASSERT_TRUE(events.WaitEvents(2, 5s));
  // The reader was opened after the first device was added, so this event belongs to the commit.
  EXPECT_EQ(events.events()[1].name, "devices");

  // A token works once.
  Reply again = Call("POST", "/api/devices/import/commit", R"({"token":")" + token + R"("})");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.json["error"], "导入预览已过期，请重新选择文件");
  // A token that was never issued gets the same answer as one already used or expired.
  Reply never = Call("POST", "/api/devices/import/commit", R"({"token":"0123456789abcdef0123456789abcdef"})");
  EXPECT_EQ(never.json["error"], "导入预览已过期，请重新选择文件");
  EXPECT_EQ(devices->List().size(), 2u);

  // Pasted text, committed after 31 minutes: expired, nothing added.
  Reply pasted = Call("POST", "/api/devices/import", R"({"text":"10.0.1.1\n10.0.1.2\n"})");
  ASSERT_EQ(pasted.status, 200) << pasted.body;
  EXPECT_EQ(pasted.json["preview"]["format"], "list");
  EXPECT_EQ(pasted.json["ready"], 2);
  // The clock moves after the preview was made, so to the server the token is 31 minutes old, one
  // more than it may be.
  offset = std::chrono::minutes(31);
  Reply late = Call("POST", "/api/devices/import/commit",
                    R"({"token":")" + std::string(pasted.json["token"]) + R"(","default_customer":"乙公司"})");
  EXPECT_EQ(late.status, 400);
  EXPECT_EQ(late.json["error"], "导入预览已过期，请重新选择文件");
  EXPECT_EQ(devices->List().size(), 2u);

  // Within the half hour the default customer applies.
  Reply fresh = Call("POST", "/api/devices/import", R"({"text":"10.0.1.1\n10.0.1.2\n"})");
  // The new preview was made with the clock already 31 minutes ahead. Moving it to 60 makes the
  // token 29 minutes old, just inside the half hour.
  offset = std::chrono::minutes(60);
  Reply in_time = Call("POST", "/api/devices/import/commit",
                       R"({"token":")" + std::string(fresh.json["token"]) + R"(","default_customer":"乙公司"})");
  ASSERT_EQ(in_time.status, 200) << in_time.body;
  EXPECT_EQ(in_time.json["added"], 2);
  // The pasted lines name no customer, so the default given at the commit is filled in, for the
  // second device as well.
  EXPECT_EQ(devices->Get(in_time.json["ids"][1])->customer, "乙公司");
}

TEST_F(ExtrasTest, UploadRefusals) {
  // The file is sent under a field name that the handler doesn't look for, so it counts as not
  // received.
  Reply no_file = Upload("other", "10.0.0.1\n");
  EXPECT_EQ(no_file.status, 400);
  EXPECT_TRUE(std::string(no_file.json.value("error", "")).starts_with("没有收到文件：")) << no_file.body;

  Reply empty = Call("POST", "/api/devices/import", R"({"text":""})");
  EXPECT_EQ(empty.status, 400);
  EXPECT_TRUE(empty.json.contains("error"));

  // Exactly 20 MiB is read (and refused for what it holds, not its size);
  // one byte more is too large.
  std::string big(inventory::kMaxTableBytes, 'x');
  Reply at_limit = Upload("file", big, "big.txt");
  EXPECT_EQ(at_limit.status, 400);
  EXPECT_NE(at_limit.json.value("error", ""), "文件太大（超过 20 MB）") << at_limit.body.substr(0, 200);
  big += 'x';
  Reply over = Upload("file", big, "big.txt");
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.json.value("error", ""), "文件太大（超过 20 MB）");
  // A body beyond the upload limit is refused before it is read.
  Reply huge = Upload("file", std::string(kMaxUpload + 1, 'x'), "huge.txt");
  EXPECT_EQ(huge.status, 400);
  EXPECT_TRUE(std::string(huge.json.value("error", "")).starts_with("没有收到文件：")) << huge.body.substr(0, 200);
  EXPECT_TRUE(devices->List().empty());
}

TEST_F(ExtrasTest, ExportAndTemplate) {
  ASSERT_EQ(Call("POST", "/api/devices",
                 R"({"customer":"甲医院","mgmt_ip":"10.0.0.3","user":"root","password":"S3cret-Pass!","model":"R750"})")
                .status,
            200);
  ASSERT_EQ(Call("POST", "/api/devices", R"({"customer":"乙公司","mgmt_ip":"10.0.0.4"})").status, 200);
  // Date, hour and minute. Seconds are left out, unlike in the names of diagnostic records.
  const std::string stamp_re = R"(\d{8}-\d{4})";

  Reply csv = Call("GET", "/api/devices/export?format=csv");
  ASSERT_EQ(csv.status, 200);
  EXPECT_EQ(Header(csv, "Content-Type"), "text/csv; charset=utf-8");
  const std::string disposition = RawHeader("/api/devices/export?format=csv", "Content-Disposition");
  EXPECT_TRUE(std::regex_match(disposition,
                               std::regex("attachment; filename\\*=utf-8''%E8%AE%BE%E5%A4%87%E5%88%97%E8%A1%A8-" +
                                          stamp_re + "\\.csv; filename=\"devices-" + stamp_re + "\\.csv\"")))
      << disposition;
  // Reads the export back with the importer's own table reader: one heading row and two devices.
  auto rows = inventory::ReadTable(csv.body);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 3u);
  for (const std::string& heading : (*rows)[0]) EXPECT_EQ(heading.find("密码"), std::string::npos) << heading;

  // The workbook holds the same cells.
  Reply xlsx_all = Call("GET", "/api/devices/export");
  ASSERT_EQ(xlsx_all.status, 200);
  EXPECT_EQ(Header(xlsx_all, "Content-Type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  auto book = xlsx::Read(xlsx_all.body);
  ASSERT_TRUE(book.ok()) << book.error().Text();
  // The workbook has no cells at the end of a row that are empty, so the CSV rows are trimmed
  // before the two are compared.
  EXPECT_EQ(*book, Trimmed(*rows));

  std::string first_id = devices->List()[0].id;
  // The id list also holds a blank and an empty entry, which are dropped. One device and the
  // heading make two rows.
  Reply one = Call("GET", "/api/devices/export?format=csv&ids=" + first_id + ",%20,");
  EXPECT_EQ(inventory::ReadTable(one.body)->size(), 2u);
  // An id that matches nothing exports the heading alone; it must not be taken as a missing
  // filter, which would export the whole library.
  Reply none = Call("GET", "/api/devices/export?format=csv&ids=nothing-here");
  EXPECT_EQ(inventory::ReadTable(none.body)->size(), 1u);

  // An unfamiliar format falls back to the workbook, and the file name then ends in .xlsx, not in
  // what was asked for.
  Reply tmpl = Call("GET", "/api/devices/template?format=xls");
  ASSERT_EQ(tmpl.status, 200);
  const std::string tmpl_disposition = RawHeader("/api/devices/template?format=xls", "Content-Disposition");
  EXPECT_TRUE(std::regex_match(tmpl_disposition,
                               std::regex("attachment; filename\\*=utf-8''%E8%AE%BE%E5%A4%87%E5%AF%BC%E5%85%A5%E6%A8%A1%E6%9D%BF-" +
                                          stamp_re + "\\.xlsx; filename=\"device-import-template-" + stamp_re +
                                          "\\.xlsx\"")))
      << tmpl_disposition;
  auto template_book = xlsx::Read(tmpl.body);
  ASSERT_TRUE(template_book.ok());
  EXPECT_EQ(*template_book, Trimmed(inventory::TemplateRows()));
  Reply tmpl_csv = Call("GET", "/api/devices/template?format=csv");
  // CSV keeps the empty cells at the end of a row, so this comparison needs no trimming.
  EXPECT_EQ(*inventory::ReadTable(tmpl_csv.body), inventory::TemplateRows());
}

TEST_F(ExtrasTest, CredentialTemplates) {
  SseReader events(run->port(), cookie);
  ASSERT_TRUE(events.WaitEvents(1, 5s));
  Reply made = Call("POST", "/api/credentials", R"({"name":"华为默认","user":"Administrator","password":"S3cret-Pass!"})");
  ASSERT_EQ(made.status, 200) << made.body;
  std::string id = made.json["id"];
  EXPECT_EQ(made.json["has_password"], true);
  ASSERT_TRUE(events.WaitEvents(2, 5s));
  // Templates are announced under the devices event because they are delivered with the device
  // list.
  EXPECT_EQ(events.events()[1].name, "devices");

  Reply dev = Call("POST", "/api/devices", R"({"mgmt_ip":"10.0.0.3","credential_id":")" + id + R"("})");
  ASSERT_EQ(dev.status, 200) << dev.body;
  // Sends the name alone, and the stored password must survive that. used_by counts the device
  // linked just above.
  Reply renamed = Call("POST", "/api/credentials/" + id, R"({"name":"华为默认账号"})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.json["name"], "华为默认账号");
  EXPECT_EQ(renamed.json["has_password"], true);
  EXPECT_EQ(renamed.json["used_by"], 1);
  EXPECT_EQ(Call("POST", "/api/credentials/" + id, R"({"name":5})").status, 400);
  EXPECT_EQ(Call("POST", "/api/credentials/nope", R"({"name":"x"})").status, 404);
  EXPECT_EQ(Call("POST", "/api/credentials/nope/delete").status, 404);

  Reply deleted = Call("POST", "/api/credentials/" + id + "/delete");
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  // Deleting a template in use is allowed. The device stays in the library and just loses its
  // link.
  EXPECT_EQ(deleted.json["unlinked"], 1);
  EXPECT_EQ(devices->Get(dev.json["id"])->credential_id, "");
}

TEST_F(ExtrasTest, ChecksAndIdentification) {
  // A port with no listener makes the connection fail at once, so the device is found unreachable
  // without a long timeout.
  const int closed = testing::FreePort();
  // fmt reads single braces as placeholders, so the braces of the JSON text are doubled.
  Reply dev = Call("POST", "/api/devices", fmt::format(R"({{"mgmt_ip":"127.0.0.1:{}","user":"root","password":"x"}})", closed));
  ASSERT_EQ(dev.status, 200);
  std::string id = dev.json["id"];
  Reply checked = Call("POST", "/api/devices/check", R"({"ids":[")" + id + R"(","missing"]})");
  ASSERT_EQ(checked.status, 200) << checked.body;
  EXPECT_EQ(checked.json["started"], 2);  // an unknown device ends its check quietly
  // The answer arrives before the checks are done, so the test watches the library for up to 20
  // seconds for the result.
  auto until = base::Clock::now() + 20s;
  while (base::Clock::now() < until && devices->Get(id)->status.reach != "unreachable") std::this_thread::sleep_for(10ms);
  EXPECT_EQ(devices->Get(id)->status.reach, "unreachable");

  Reply none = Call("POST", "/api/devices/identify", R"({"ids":["missing"]})");
  ASSERT_EQ(none.status, 200);
  // Unlike the check above, identification doesn't count an unknown device as started, nor does it
  // list it as skipped.
  EXPECT_EQ(none.json["started"], 0);
  EXPECT_TRUE(none.json["skipped"].is_array());
  EXPECT_EQ(none.json["skipped"].size(), 0u);
  EXPECT_EQ(Call("POST", "/api/devices/identify", R"({"ids":"x"})").status, 400);
}

TEST_F(ExtrasTest, UpdateCheckAndFeedback) {
  // A local HTTPS site stands in for the update source. It knows one path, and others get the 404
  // used further down.
  auto site = devsim::HttpsServer::Start([](const devsim::HttpRequest& req) {
    if (req.path == "/latest.json") return devsim::HttpReply::Json(200, R"({"version":"v9.0.0","url":""})");
    return devsim::HttpReply::Json(404, "{}");
  });
  ASSERT_TRUE(site.ok());
  std::string ca = out.Join("ca.pem");
  // The site's certificate isn't known to the system, so the client is told to accept it through
  // this file.
  ASSERT_FALSE(appdata::WriteFile(ca, (*site)->cert_pem()));
  update::Checker checker;
  checker.client_options.ca_file = ca;
  checker.client_options.proxy = [](const std::string&) -> base::Result<std::string> { return std::string(); };
  checker.sources = std::vector<update::Source>{{"site", (*site)->base_url() + "/latest.json"}};
  // Assigned between requests, while no handler is reading it. app holds its own copy, so the
  // later change to checker has to be assigned again.
  app.update = checker;

  Reply newer = Call("POST", "/api/update/check", R"({"language":"en"})");
  ASSERT_EQ(newer.status, 200) << newer.body;
  // The leading "v" of the published version is dropped.
  EXPECT_EQ(newer.json["latest"], "9.0.0");
  EXPECT_EQ(newer.json["newer"], true);
  EXPECT_EQ(newer.json["current"], std::string(buildinfo::kVersion));

  checker.sources = std::vector<update::Source>{{"site", (*site)->base_url() + "/missing.json"}};
  app.update = checker;
  // The body isn't JSON, yet the check still runs: the 502 is about the source's answer, and the
  // message comes in Chinese when no language could be read.
  Reply failed = Call("POST", "/api/update/check", "not json");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.json["error"], "无法检查更新。site：还没有版本信息（HTTP 404）。");

  feedback::Sender sender;
  sender.endpoint = "http://10.0.0.1/api/feedback";  // refused before any connection
  app.feedback = sender;
  Reply refused = Call("POST", "/api/feedback", R"({"kind":"problem","message":"hello","language":"zh"})");
  // A message that couldn't be sent is still a 200, with sent false and the reason in problem. A
  // 400 is kept for a request that is itself invalid, like the one below.
  ASSERT_EQ(refused.status, 200) << refused.body;
  EXPECT_EQ(refused.json["sent"], false);
  EXPECT_EQ(refused.json["problem"], "反馈地址不是 HTTPS，已停止发送。");
  Reply invalid = Call("POST", "/api/feedback", R"({"kind":"bug","message":"hello","language":"en"})");
  EXPECT_EQ(invalid.status, 400);
  // The error text follows the language named in the request.
  EXPECT_EQ(invalid.json["error"], "Invalid feedback type.");
}

}  // namespace
}  // namespace kestrov::ui

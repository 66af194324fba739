/*
 * Exercises the client against a Redfish simulator, plus table tests for address and path parsing
 * that need no server. Most simulator tests share a fixture that starts a server on a mockup and
 * gives the client a sleep function which records waits instead of sleeping. A test usually
 * scripts replies for a path, makes a call, and then checks both the returned error and what the
 * simulator saw. Scripted replies are used up in order, after which the simulator answers by
 * itself again.
 */
#include "redfish/client.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "testing/devsim/redfish_sim.h"

namespace kestrov::redfish {
namespace {

using devsim::HttpReply;
using devsim::RedfishSim;
using namespace std::chrono_literals;

// Each row sets either want or err; an empty err marks an address that must be accepted. Rows with
// err compare the whole message, so a change of wording in parseAddress has to be made here too.
TEST(AddressTest, ParseTable) {
  struct Case {
    std::string in, want, err;
  } cases[] = {
      {"10.0.0.5", "https://10.0.0.5", ""},
      {" http://bmc:8080/redfish/v1?x#frag ", "http://bmc:8080", ""},
      {"fe80::1", "https://[fe80::1]", ""},
      {"[fe80::1]:8443", "https://[fe80::1]:8443", ""},
      {"HTTPS://BMC-01", "https://BMC-01", ""},
      {"ftp://10.0.0.5", "", "管理口地址 \"ftp://10.0.0.5\" 的协议必须是 https 或 http"},
      {":443", "", "管理口地址 \":443\" 缺少主机名或 IP"},
      {"   ", "", "管理口地址为空"},
      {"bmc:port", "", "管理口地址 \"bmc:port\" 无效：invalid port \":port\" after host"},
      {"10.0.0.5:8443", "https://10.0.0.5:8443", ""},
      {"bmc-01.lab:65535", "https://bmc-01.lab:65535", ""},
      {"10.0.0.5:70000", "", "管理口地址 \"10.0.0.5:70000\" 的端口 70000 无效，应为 1 到 65535"},
      {"10.0.0.5:0", "", "管理口地址 \"10.0.0.5:0\" 的端口 0 无效，应为 1 到 65535"},
      {"999.1.1.1", "", "管理口地址 \"999.1.1.1\" 不是有效的 IPv4 地址"},
      {"10.0.0", "", "管理口地址 \"10.0.0\" 不是有效的 IPv4 地址"},
      {"10.0.0.5 10.0.0.6", "", "管理口地址 \"10.0.0.5 10.0.0.6\" 无效：invalid character in host name"},
  };
  for (const auto& c : cases) {
    // Adds the input to any failure message, since all rows share the same assertions.
    SCOPED_TRACE(c.in);
    auto r = parseAddress(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

// Covers a plain path, a missing leading slash, an absolute link that loses host and fragment but
// keeps its query, a link without a path, and an empty query whose "?" is dropped.
TEST(PathTest, Table) {
  EXPECT_EQ(pathOf("/redfish/v1/Systems"), "/redfish/v1/Systems");
  EXPECT_EQ(pathOf("redfish/v1"), "/redfish/v1");
  EXPECT_EQ(pathOf("https://other-host:9443/redfish/v1/Managers/1?$expand=.#x"), "/redfish/v1/Managers/1?$expand=.");
  EXPECT_EQ(pathOf("https://h"), "/");
  EXPECT_EQ(pathOf("/a?"), "/a");
}

// Cancelled while the controller is still answering the login: the session
// it opened is closed at once, so repeated cancels cannot use up the few
// sessions a controller allows.
TEST(LoginTest, CancelledInFlightLeavesNoSession) {
  // The login is answered after 800 ms and the cancel comes at 200 ms, so it is meant to land
  // while the request is under way.
  auto sim = std::move(*RedfishSim::Start({.login_delay = 800ms}));
  for (int i = 0; i < 3; ++i) {
    auto c = std::move(*Client::New(sim->base_url()));
    auto [ctx, cancel] = base::WithCancel(base::Context());
    // The thread holds its own copy of cancel. A jthread joins when it goes out of scope, so each
    // round's canceller has ended before the next round starts.
    std::jthread canceller([cancel = cancel] {
      std::this_thread::sleep_for(200ms);
      cancel();
    });
    base::Error e = c->Login(ctx, "admin", "secret");
    // The simulator accepted the login, yet the caller must see its own cancellation: Login stores
    // the session, logs out and then returns the context's error.
    EXPECT_TRUE(base::Is(e, base::ErrCanceled())) << e.Text();
    EXPECT_FALSE(c->LoggedIn());
  }
  EXPECT_EQ(sim->logins(), 3);
  // Three logouts for three logins show that sessions were really opened and then closed, which a
  // count of zero active sessions alone would not prove.
  EXPECT_EQ(sim->logouts(), 3);
  EXPECT_EQ(sim->active_sessions(), 0);
  // Not even sent when the caller has already given up.
  auto [done, cancel] = base::WithCancel(base::Context());
  cancel();
  auto c = std::move(*Client::New(sim->base_url()));
  EXPECT_TRUE(base::Is(c->Login(done, "admin", "secret"), base::ErrCanceled()));
  // Still the three logins from the loop above.
  EXPECT_EQ(sim->logins(), 3);
}

// Gives each test its own simulator and client. The sleep function notes the requested wait and
// returns at once with the context's state, so retry tests run without delay and a cancelled
// context still ends the retries.
struct SimFixture : ::testing::Test {
  void SetUp() override {
    // The options are read here, before the test body runs, so changing them inside a test has no
    // effect on this simulator.
    auto s = RedfishSim::Start(options);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    sim = std::move(*s);
    auto c = Client::New(sim->base_url(), nullptr, "KestrovanCenter/0.1.0-beta.1",
                         [this](const base::Context& ctx, base::Duration d) {
                           // The callback runs on whichever thread called the client, hence the
                           // lock around waits.
                           std::lock_guard lock(mu);
                           waits.push_back(d);
                           return ctx.Err();
                         });
    ASSERT_TRUE(c.ok());
    client = std::move(*c);
  }
  std::vector<base::Duration> Waits() {
    std::lock_guard lock(mu);
    return waits;
  }

  devsim::RedfishOptions options{.mockup_dir = KESTROV_FIXTURES "/redfish/public-rackmount1"};
  std::unique_ptr<RedfishSim> sim;
  // Declared after sim and therefore destroyed before it, while the simulator still exists.
  std::unique_ptr<Client> client;
  std::mutex mu;
  std::vector<base::Duration> waits;
};

using ClientTest = SimFixture;

TEST_F(ClientTest, ReadsTheMockupAfterLogin) {
  base::Context ctx;
  // An error converts to true when it is set, so ASSERT_FALSE means that the call succeeded.
  ASSERT_FALSE(client->Login(ctx, "admin", "secret"));
  EXPECT_TRUE(client->LoggedIn());
  auto root = client->ServiceRoot(ctx);
  ASSERT_TRUE(root.ok()) << root.error().Text();
  EXPECT_EQ(root->redfish_version, "1.15.0");
  EXPECT_EQ(root->systems, "/redfish/v1/Systems");
  auto members = client->Members(ctx, root->systems);
  ASSERT_TRUE(members.ok()) << members.error().Text();
  EXPECT_EQ(*members, std::vector<std::string>{"/redfish/v1/Systems/437XR1138R2"});
  base::Json j;
  ASSERT_TRUE(client->Get(ctx, (*members)[0], &j).ok());
  EXPECT_EQ(Resource::FromJson(j).serial_number, "437XR1138R2");
  auto seen = sim->requests();
  // The last request is the GET of the system: it must carry the common headers and the token, but
  // no Content-Type because it has no body.
  const auto& last = seen.back();
  EXPECT_EQ(last.header.Get("Accept"), "application/json");
  EXPECT_EQ(last.header.Get("OData-Version"), "4.0");
  EXPECT_EQ(last.header.Get("User-Agent"), "KestrovanCenter/0.1.0-beta.1");
  EXPECT_FALSE(last.header.Get("X-Auth-Token").empty());
  EXPECT_FALSE(last.header.Has("Content-Type"));
  ASSERT_FALSE(client->Logout(ctx));
  EXPECT_EQ(sim->logouts(), 1);
}

// Names under .invalid never resolve, so the call can succeed only if the link's host and port are
// dropped. The count checks that the query survived.
TEST_F(ClientTest, LinkOnAnotherHostUsesTheConfiguredBase) {
  sim->SetJSON("/redfish/v1/Elsewhere", R"({"ok":1})");
  ASSERT_FALSE(client->Login(base::Context(), "admin", "secret"));
  base::Json j;
  auto r = client->Get(base::Context(), "https://bmc.other.invalid:9443/redfish/v1/Elsewhere?only=1", &j);
  ASSERT_TRUE(r.ok()) << r.error.Text();
  EXPECT_EQ(sim->count("GET", "/redfish/v1/Elsewhere?only=1"), 1);
}

TEST_F(ClientTest, RetrySequences) {
  ASSERT_FALSE(client->Login(base::Context(), "admin", "secret"));
  auto reply = [](int status) { return HttpReply::Json(status, RedfishSim::ErrorBody("Base.1.0.Busy", "busy")); };
  // Three failures use up all three retries, and the fourth request gets the simulator's normal
  // answer.
  sim->Script("GET", "/redfish/v1/Systems", {reply(503), reply(503), reply(503)});
  auto ok = client->Get(base::Context(), "/redfish/v1/Systems");
  ASSERT_TRUE(ok.ok()) << ok.error.Text();
  EXPECT_EQ(Waits(), (std::vector<base::Duration>{1s, 2s, 4s}));

  waits.clear();
  // Four failures exhaust the first try and its three retries. The last reply decides the result,
  // so the order matters: ending on 504 would give kTimeout instead of kBusy.
  sim->Script("GET", "/redfish/v1/Managers", {reply(503), reply(502), reply(504), reply(503)});
  auto busy = client->Get(base::Context(), "/redfish/v1/Managers");
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(base::As<HTTPError>(busy.error)->status_code, 503);
  EXPECT_EQ(KindOf(busy.error), Kind::kBusy);
  EXPECT_EQ(busy.response.status_code, 503);
  EXPECT_EQ(sim->count("GET", "/redfish/v1/Managers"), 4);

  waits.clear();
  // A 401 is final: no wait may be recorded, so there was no second attempt.
  sim->Script("GET", "/redfish/v1/Chassis", {reply(401)});
  auto auth = client->Get(base::Context(), "/redfish/v1/Chassis");
  EXPECT_EQ(KindOf(auth.error), Kind::kAuth);
  EXPECT_TRUE(Waits().empty());

  // A connection dropped without an answer is a failure below HTTP. (On a
  // fresh connection: a reused one that dies is retried by the transport.)
  sim->Script("GET", "/redfish/v1/", {HttpReply{.drop = true}});
  auto fresh = *Client::New(sim->base_url(), nullptr, "", [this](const base::Context& ctx, base::Duration d) {
    std::lock_guard lock(mu);
    waits.push_back(d);
    return ctx.Err();
  });
  EXPECT_TRUE(fresh->Get(base::Context(), "/redfish/v1/").ok());
  // The dropped request gives an error without a status, which Get retries after the first wait of
  // 1 s.
  EXPECT_EQ(Waits(), std::vector<base::Duration>{1s});
}

// The sleep function cancels the context during the first wait. Get must then return the
// cancellation, not the 503 that caused the wait, or the error would be classed as busy.
TEST_F(ClientTest, CancelledWaitEndsTheRetries) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto c = *Client::New(sim->base_url(), nullptr, "", [&](const base::Context& c2, base::Duration) {
    cancel();
    return c2.Err();
  });
  sim->Script("GET", "/redfish/v1/", {HttpReply::Json(503, "{}")});
  auto r = c->Get(ctx, "/redfish/v1/");
  EXPECT_TRUE(base::Is(r.error, base::ErrCanceled()));
  EXPECT_EQ(KindOf(r.error), Kind::kCanceled);
}

// Checks both sides of the limit: a body of exactly kMaxResponse bytes passes and one byte more is
// refused.
TEST_F(ClientTest, ResponseSizeCap) {
  ASSERT_FALSE(client->Login(base::Context(), "admin", "secret"));
  sim->Script("GET", "/exact", {HttpReply{.body = std::string(kMaxResponse, 'a')}});
  sim->Script("GET", "/over", {HttpReply{.body = std::string(kMaxResponse + 1, 'a')}});
  // No target is passed, so the body is not parsed and need not be JSON.
  auto exact = client->Get(base::Context(), "/exact");
  ASSERT_TRUE(exact.ok()) << exact.error.Text();
  EXPECT_EQ(exact.response.body.size(), kMaxResponse);
  auto over = client->Get(base::Context(), "/over");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error.Text(), "GET /over 的响应超过 32 MB");
  EXPECT_EQ(sim->count("GET", "/over"), 1);  // not retried
}

TEST_F(ClientTest, PostDecodeAndErrorBodies) {
  ASSERT_FALSE(client->Login(base::Context(), "admin", "secret"));
  // The body carries two messages, and the first entry of the extended info must win over "m" and
  // its code.
  sim->Script("POST", "/act", {HttpReply::Json(400, R"({"error":{"code":"Base.1.0.GeneralError","message":"m",
      "@Message.ExtendedInfo":[{"MessageId":"IDRAC.2.8.SRV085","Message":"EULA"}]}})")});
  auto r = client->Post(base::Context(), "/act");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error.Text(), "POST /act 返回 400 Bad Request：EULA（IDRAC.2.8.SRV085）");
  // Post was given no body and has to send an empty JSON object, unlike Do below, which sends
  // nothing.
  EXPECT_EQ(sim->requests().back().body, "{}");
  EXPECT_EQ(sim->requests().back().header.Get("Content-Type"), "application/json");

  // A body that is not JSON is an error only because a target is passed here.
  sim->Script("GET", "/bad", {HttpReply{.body = "not json"}});
  base::Json j;
  auto bad = client->Get(base::Context(), "/bad", &j);
  EXPECT_TRUE(bad.error.Text().starts_with("解析 /bad 的响应：")) << bad.error.Text();
  // Nothing is scripted for this path, so the 404 and its message are the simulator's own.
  auto del = client->Do(base::Context(), "DELETE", "/gone");
  EXPECT_EQ(del.error.Text(), "DELETE /gone 返回 404 Not Found：The resource was not found（Base.1.8.ResourceMissingAtURI）");
  EXPECT_TRUE(sim->requests().back().body.empty());
}

TEST_F(ClientTest, LoginRules) {
  base::Context ctx;
  base::Error wrong = client->Login(ctx, "admin", "nope");
  EXPECT_EQ(KindOf(wrong), Kind::kAuth);
  // The refused attempt is counted as well, so 1 means a single POST.
  EXPECT_EQ(sim->logins(), 1);  // never retried
  EXPECT_FALSE(client->LoggedIn());

  // Without Location, the session comes from the body's @odata.id.
  sim->Script("POST", "/redfish/v1/SessionService/Sessions", {[] {
                HttpReply r = HttpReply::Json(201, R"({"@odata.id":"/redfish/v1/SessionService/Sessions/77"})");
                // Login refuses a reply without this header, so the scripted one has to set it.
                r.header.Set("X-Auth-Token", "t77");
                return r;
              }()});
  ASSERT_FALSE(client->Login(ctx, "admin", "secret"));
  EXPECT_FALSE(client->Logout(ctx));  // 404 at the simulator counts as logged out
  EXPECT_EQ(sim->count("DELETE", "/redfish/v1/SessionService/Sessions/77"), 1);

  // The status says success but there is no token to use, so Login has to fail.
  sim->Script("POST", "/redfish/v1/SessionService/Sessions", {HttpReply::Json(201, "{}")});
  EXPECT_EQ(client->Login(ctx, "admin", "secret").Text(), "设备接受了登录（201），但没有返回 X-Auth-Token");
}

// A 401 on the service root must not end the login, because the root is only needed to find the
// sessions path.
TEST_F(ClientTest, LoginWhenTheRootNeedsAuthUsesTheDefaultPath) {
  sim->Script("GET", "/redfish/v1/", {HttpReply::Json(401, "{}")});
  auto fresh = *Client::New(sim->base_url());
  ASSERT_FALSE(fresh->Login(base::Context(), "admin", "secret"));
  // A successful login sends nothing after its POST, so the last request shows which path was
  // used.
  EXPECT_EQ(sim->requests().back().target, "/redfish/v1/SessionService/Sessions");
}

TEST_F(ClientTest, LogoutAfterCancelStillDeletesOnce) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  ASSERT_FALSE(client->Login(ctx, "admin", "secret"));
  cancel();
  EXPECT_FALSE(client->Logout(ctx));
  EXPECT_EQ(sim->logouts(), 1);
  EXPECT_EQ(sim->active_sessions(), 0);
  // The first call already took the token and path out of the client, so this one returns without
  // a request.
  EXPECT_FALSE(client->Logout(ctx));
  int deletes = 0;
  for (const auto& s : sim->requests()) deletes += s.method == "DELETE";
  EXPECT_EQ(deletes, 1);
}

TEST_F(ClientTest, PinWithColonsAndUpperCase) {
  std::string pin;
  // Rebuilds the fingerprint in pairs with a colon before each but the first: 64 hex digits become
  // 32 pairs and 31 colons, 95 characters.
  for (size_t i = 0; i < sim->cert_sha256().size(); i += 2) {
    if (i) pin += ':';
    pin += sim->cert_sha256().substr(i, 2);
  }
  // The cast matters because std::toupper is undefined for negative char values.
  for (char& c : pin) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string seen;
  auto pinned = *Client::New(sim->base_url(), NewHTTPClient({.pinned_sha256 = pin, .on_certificate = [&](const std::string& fp) { seen = fp; }}));
  EXPECT_TRUE(pinned->ServiceRoot(base::Context()).ok());
  EXPECT_EQ(seen, sim->cert_sha256());
  // This pin has the right length but the wrong value. The refusal is a network error, which Get
  // retries, so the sleep function returns at once to avoid waiting 1 + 2 + 4 s.
  auto wrong = *Client::New(sim->base_url(), NewHTTPClient({.pinned_sha256 = std::string(64, 'A')}), "",
                            [](const base::Context& c, base::Duration) { return c.Err(); });
  auto r = wrong->ServiceRoot(base::Context());
  ASSERT_FALSE(r.ok());
  // The message shows the pin in lower case although it was given in upper case, which confirms
  // that NewHTTPClient normalised it.
  EXPECT_NE(r.error().Text().find("与已保存的 " + std::string(64, 'a') + " 不一致"), std::string::npos);
  EXPECT_EQ(KindOf(r.error()), Kind::kNetwork);
}

}  // namespace
}  // namespace kestrov::redfish

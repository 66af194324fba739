#include "feedback/feedback.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "buildinfo/buildinfo.h"
#include "testing/connect_proxy.h"
#include "testing/devsim/https_server.h"
#include "testing/listener.h"
#include "testing/tempdir.h"

namespace kestrov::feedback {
namespace {

TEST(ValidateTest, Table) {
  struct Case {
    Item in;
    std::string error;  // "" when valid
  };
  const std::string id = "0f8e2a7c-1b2d-4c3e-9f00-aabbccddeeff";
  const Case cases[] = {
      {{"", "hi", "", "zh", id}, ""},
      {{" suggestion ", "hi", "", "en", id}, ""},
      {{"bug", "hi", "", "zh", id}, "反馈类型不正确。"},
      {{"bug", "hi", "", " EN ", id}, "Invalid feedback type."},
      {{"", "\x01\x02 \x7f\t \r\n", "", "zh", id}, "请填写内容。"},
      {{"", "", "", "en", id}, "Please describe the problem or suggestion."},
      {{"", std::string(5001, 'a'), "", "zh", id}, "内容不能超过 5000 字。"},
      {{"", std::string(5001, 'a'), "", "en", id}, "Please keep it under 5000 characters."},
      {{"", base::ReplaceAll(std::string(5000, 'a'), "a", "问"), "", "zh", id}, ""},
      {{"", "hi", std::string(201, 'c'), "zh", id}, "联系方式不能超过 200 字。"},
      {{"", "hi", std::string(201, 'c'), "en", id}, "The contact must be under 200 characters."},
      {{"", "hi", std::string(200, 'c'), "en", id}, ""},
      {{"", "bad \xff byte", "", "zh", id}, "内容包含无效字符。"},
      {{"", "hi", "\xc3", "en", id}, "Text contains invalid characters."},
      {{"", "hi", "", "zh", "0F8E2A7C-1B2D-4C3E-9F00-AABBCCDDEEFF"}, ""},
      {{"", "hi", "", "zh", "0f8e2a7c1b2d4c3e9f00aabbccddeeff"}, "反馈编号格式不正确。"},
      {{"", "hi", "", "en", "0f8e2a7c-1b2d-4c3e-9f00-aabbccddeefg"}, "Invalid feedback ID."},
      {{"", "hi", "", "zh", ""}, ""},
  };
  for (const Case& c : cases) {
    Item item = c.in;
    base::Error e = item.Validate();
    EXPECT_EQ(e ? e.Text() : "", c.error) << c.in.message.substr(0, 20) << " / " << c.in.id;
  }

  Item item{"", "  line one\r\n\x1b[31mline two\x07  ", " \x01me@example.org ", "de", " 0F8E2A7C-1B2D-4C3E-9F00-AABBCCDDEEFF "};
  ASSERT_FALSE(item.Validate());
  EXPECT_EQ(item.kind, "problem");
  EXPECT_EQ(item.language, "zh");
  EXPECT_EQ(item.message, "line one\r\n[31mline two");
  EXPECT_EQ(item.contact, "me@example.org");
  EXPECT_EQ(item.id, "0f8e2a7c-1b2d-4c3e-9f00-aabbccddeeff");

  Item fresh{"", "hi", "", "zh", ""};
  ASSERT_FALSE(fresh.Validate());
  Item again = fresh;
  again.id = "";
  ASSERT_FALSE(again.Validate());
  EXPECT_NE(fresh.id, again.id);
  for (const std::string& u : {fresh.id, again.id}) {
    ASSERT_EQ(u.size(), 36u) << u;
    EXPECT_EQ(u[14], '4') << u;                          // version 4
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;  // variant 10
    Item check{"", "x", "", "zh", u};
    EXPECT_FALSE(check.Validate()) << u;
  }
}

TEST(AllowedURLTest, Table) {
  const std::pair<std::string, bool> cases[] = {
      {"https://kestrovan.example/api/feedback", true},
      {" https://10.0.0.1:8443/api/feedback ", true},
      {"http://127.0.0.1:8080/api/feedback", true},
      {"http://127.1.2.3/api/feedback", true},
      {"http://LocalHost:9/api/feedback", true},
      {"http://[::1]:9/api/feedback", true},
      {"http://10.0.0.1/api/feedback", false},
      {"http://127.0.0.1.evil.example/", false},
      {"http://localhost.evil.example/", false},
      {"https://user:pw@kestrovan.example/", false},
      {"ftp://kestrovan.example/", false},
      {"https:///nohost", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(AllowedURL(url), want) << url;
}

// The feedback service on loopback over plain HTTP (allowed there).
class SendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Post("/api/feedback", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        bodies_.push_back(req.body);
        agents_.push_back(req.get_header_value("User-Agent"));
        types_.push_back(req.get_header_value("Content-Type"));
      }
      std::lock_guard lock(mu_);
      res.status = status_;
      for (const auto& [k, v] : headers_) res.set_header(k, v);
      res.set_content(answer_, content_type_);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::jthread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  void TearDown() override { server_.stop(); }

  void Answer(int status, std::string body, std::map<std::string, std::string> headers = {},
              std::string type = "application/json") {
    std::lock_guard lock(mu_);
    status_ = status;
    answer_ = std::move(body);
    headers_ = std::move(headers);
    content_type_ = std::move(type);
  }

  Sender Make() const {
    Sender s;
    s.endpoint = fmt::format("http://127.0.0.1:{}/api/feedback", port_);
    s.version = "1.2.3";
    s.windows = "Debian GNU/Linux 12 (bookworm)\n(6.1.0)";
    s.client_options.proxy = [](const std::string&) -> base::Result<std::string> { return std::string(); };
    return s;
  }

  size_t Posts() {
    std::lock_guard lock(mu_);
    return bodies_.size();
  }

  httplib::Server server_;
  int port_ = 0;
  std::jthread thread_;
  std::mutex mu_;
  int status_ = 200;
  std::string answer_ = R"({"ok":true,"id":"FB-1"})";
  std::map<std::string, std::string> headers_;
  std::string content_type_ = "application/json";
  std::vector<std::string> bodies_, agents_, types_;
};

TEST_F(SendTest, AcceptedWithThePayloadInOrder) {
  auto r = Make().Send(base::Context(), "suggestion", " 希望支持更多品牌 ", "qq 12345", "zh",
                       "0F8E2A7C-1B2D-4C3E-9F00-AABBCCDDEEFF");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_TRUE(r->sent);
  EXPECT_EQ(r->reference, "FB-1");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(base::Marshal(r->ToJson()), R"({"sent":true,"reference":"FB-1","status":200})");

  std::lock_guard lock(mu_);
  ASSERT_EQ(bodies_.size(), 1u);
  EXPECT_EQ(bodies_[0],
            R"({"app":"KestrovanCenter","version":"1.2.3","kind":"suggestion","message":"希望支持更多品牌",)"
            R"x("contact":"qq 12345","windows":"Debian GNU/Linux 12 (bookworm) (6.1.0)","language":"zh",)x"
            R"("id":"0f8e2a7c-1b2d-4c3e-9f00-aabbccddeeff"})");
  EXPECT_EQ(agents_[0], "KestrovanCenter/1.2.3 (Debian GNU/Linux 12 (bookworm) (6.1.0))");
  EXPECT_EQ(types_[0], "application/json; charset=utf-8");
}

TEST_F(SendTest, Answers) {
  struct Case {
    int status;
    std::string body;
    std::map<std::string, std::string> headers;
    std::string lang;
    bool sent;
    std::string problem;
    int retry_after;
  };
  const std::string long_message(300, 'm');
  const Case cases[] = {
      {200, R"({"ok":true,"id":"  "})", {}, "zh", true, "", 0},
      {400, R"({"ok":false,"message":" 内容含有敏感词 ","error":"bad"})", {}, "zh", false,
       "网站未接受这条反馈（HTTP 400）：内容含有敏感词", 0},
      {400, R"({"ok":false,"error":"invalid_kind"})", {}, "en", false,
       "The site did not accept this feedback (HTTP 400): invalid_kind", 0},
      {403, "<html>Forbidden</html>", {}, "zh", false, "网站未接受这条反馈（HTTP 403）。", 0},
      {403, "", {}, "en", false, "The site did not accept this feedback (HTTP 403).", 0},
      {422, R"({"message":")" + long_message + R"("})", {}, "en", false,
       "The site did not accept this feedback (HTTP 422): " + std::string(200, 'm'), 0},
      {429, "{}", {{"Retry-After", "90"}}, "zh", false, "提交太频繁，请 2 分钟后再试。", 90},
      {429, "{}", {}, "en", false, "Too many submissions; please try again in 1 min.", 60},
      {429, "{}", {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}, "zh", false, "提交太频繁，请 1 分钟后再试。", 60},
      {429, "{}", {{"Retry-After", "0"}}, "zh", false, "提交太频繁，请 1 分钟后再试。", 60},
      {429, "{}", {{"Retry-After", "3600"}}, "en", false, "Too many submissions; please try again in 60 min.", 3600},
      {503, R"({"ok":false,"message":"maintenance"})", {}, "zh", false, "网站暂时不可用（HTTP 503）。", 0},
      {502, "", {}, "en", false, "The site is unavailable right now (HTTP 502).", 0},
      {302, "", {{"Location", "https://portal.example/login"}}, "zh", false, "网站暂时不可用（HTTP 302）。", 0},
      {200, "<html>Welcome to the hotel Wi-Fi</html>", {}, "zh", false,
       "网站的回应不是反馈接口的格式，可能被网络代理或登录页拦截。", 0},
      {200, R"({"ok":false})", {}, "en", false,
       "The reply was not from the feedback service; a proxy or sign-in page may have intercepted it.", 0},
      {204, "", {}, "zh", false, "网站的回应不是反馈接口的格式，可能被网络代理或登录页拦截。", 0},
  };
  for (const Case& c : cases) {
    Answer(c.status, c.body, c.headers);
    auto r = Make().Send(base::Context(), "", "hello", "", c.lang, "0f8e2a7c-1b2d-4c3e-9f00-aabbccddeeff");
    ASSERT_TRUE(r.ok()) << c.status;
    EXPECT_EQ(r->sent, c.sent) << c.status << " " << c.body;
    EXPECT_EQ(r->problem, c.problem) << c.status << " " << c.body;
    EXPECT_EQ(r->retry_after, c.retry_after) << c.status;
    EXPECT_EQ(r->status, c.status);
    if (c.sent) {
      EXPECT_EQ(r->reference, "0f8e2a7c-1b2d-4c3e-9f00-aabbccddeeff");
    }
  }
  // The redirect was read as the answer, not followed.
  EXPECT_EQ(Posts(), std::size(cases));
}

TEST_F(SendTest, InvalidInputIsAnErrorAndSendsNothing) {
  auto r = Make().Send(base::Context(), "bug", "hello", "", "zh", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "反馈类型不正确。");
  auto empty = Make().Send(base::Context(), "", " \x01 ", "", "en", "");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Text(), "Please describe the problem or suggestion.");
  EXPECT_EQ(Posts(), 0u);
}

TEST_F(SendTest, AddressesThatMayNotReceiveFeedback) {
  for (const std::string lang : {"zh", "en"}) {
    Sender s = Make();
    s.endpoint = "http://10.0.0.1/api/feedback";  // refused before any connection
    auto r = s.Send(base::Context(), "", "hello", "", lang, "");
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->sent);
    EXPECT_EQ(r->problem, lang == "en" ? "The feedback address is not HTTPS; nothing was sent."
                                       : "反馈地址不是 HTTPS，已停止发送。");
    EXPECT_EQ(base::Marshal(r->ToJson()), R"({"sent":false,"problem":")" + r->problem + R"("})");
  }
  EXPECT_EQ(DefaultEndpoint("en"), fmt::format("https://{}/api/feedback", buildinfo::kSiteEN));
  EXPECT_EQ(DefaultEndpoint("zh"), fmt::format("https://{}/api/feedback", buildinfo::kSiteZH));
  EXPECT_EQ(Posts(), 0u);
}

TEST(SendNetworkTest, ProblemsReachingTheService) {
  const std::string zh_site(buildinfo::kSiteZH), en_site(buildinfo::kSiteEN);
  auto send = [](std::string endpoint, std::string lang, base::Context ctx = {}) {
    Sender s;
    s.endpoint = std::move(endpoint);
    s.version = "1.0.0";
    s.windows = "test";
    s.client_options.proxy = [](const std::string&) -> base::Result<std::string> { return std::string(); };
    auto r = s.Send(ctx, "", "hello", "", lang, "");
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : Result{};
  };
  int closed = testing::FreePort();
  Result r = send(fmt::format("http://127.0.0.1:{}/api/feedback", closed), "zh");
  EXPECT_FALSE(r.sent);
  EXPECT_EQ(r.problem, "无法连接 " + zh_site + "，电脑可能没有连接外网。");
  EXPECT_EQ(r.status, 0);
  r = send(fmt::format("http://127.0.0.1:{}/api/feedback", closed), "en");
  EXPECT_EQ(r.problem, "Could not connect to " + en_site + "; this computer may be offline.");

  testing::SilentListener silent;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::milliseconds(800));
  r = send("https://" + silent.address() + "/api/feedback", "zh", ctx);
  cancel();
  EXPECT_EQ(r.problem, "连接 " + zh_site + " 超时。");

  auto [done, cancel_now] = base::WithCancel(base::Context());
  cancel_now();
  EXPECT_EQ(send(fmt::format("http://127.0.0.1:{}/api/feedback", closed), "en", done).problem, "Canceled.");
}

TEST(SendHttpsTest, VerifiedServiceThroughAProxyAndAnUntrustedOne) {
  std::atomic<int> posts{0};
  auto server = devsim::HttpsServer::Start([&](const devsim::HttpRequest& req) {
    if (req.method == "POST" && req.path == "/api/feedback") ++posts;
    return devsim::HttpReply::Json(201, R"({"ok":true,"id":"REF-9"})");
  });
  ASSERT_TRUE(server.ok());
  testing::TempDir dir;
  std::string ca = dir.path() + "/ca.pem";
  std::ofstream(ca) << (*server)->cert_pem();
  testing::ConnectProxy proxy;

  Sender s;
  s.endpoint = (*server)->base_url() + "/api/feedback";
  s.version = "1.0.0";
  s.windows = "test";
  s.client_options.ca_file = ca;
  s.client_options.proxy = [&](const std::string&) -> base::Result<std::string> { return proxy.url(); };
  auto r = s.Send(base::Context(), "problem", "hello", "", "en", "");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->sent) << r->problem;
  EXPECT_EQ(r->reference, "REF-9");
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(posts.load(), 1);
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{fmt::format("127.0.0.1:{}", (*server)->port())});

  // Without trusting the test certificate: nothing is posted.
  s.client_options.ca_file.clear();
  s.client_options.proxy = [](const std::string&) -> base::Result<std::string> { return std::string(); };
  for (const std::string lang : {"zh", "en"}) {
    auto refused = s.Send(base::Context(), "problem", "hello", "", lang, "");
    ASSERT_TRUE(refused.ok());
    EXPECT_FALSE(refused->sent);
    EXPECT_EQ(refused->problem, lang == "en"
                                    ? "A secure HTTPS connection could not be made (certificate or protocol problem)."
                                    : "无法建立安全的 HTTPS 连接（证书或加密协议问题）。");
  }
  EXPECT_EQ(posts.load(), 1);
}

}  // namespace
}  // namespace kestrov::feedback

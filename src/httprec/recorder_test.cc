#include "httprec/recorder.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/io.h"
#include "base/json.h"
#include "redfish/client.h"
#include "testing/devsim/redfish_sim.h"
#include "testing/listener.h"
#include "testing/tempdir.h"

namespace kestrov::httprec {
namespace {

using devsim::HttpReply;
using namespace std::chrono_literals;

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = std::move(*devsim::RedfishSim::Start(
        {.user = "root", .password = "calvin-s3cret", .mockup_dir = KESTROV_FIXTURES "/redfish/public-rackmount1"}));
    recorder = NewRecorder(redfish::NewHTTPClient({}));
    client = std::move(*redfish::Client::New(sim->base_url(), recorder));
  }
  base::Json File() {
    testing::TempDir dir;
    EXPECT_FALSE(recorder->Snapshot().Save(dir.Join("rec.json")));
    return *base::ParseJson(*base::ReadFile(dir.Join("rec.json")));
  }
  std::string Host() const { return "127.0.0.1"; }

  std::unique_ptr<devsim::RedfishSim> sim;
  std::shared_ptr<Recorder> recorder;
  std::unique_ptr<redfish::Client> client;
};

TEST_F(RecorderTest, WithoutATransportUsesTheDefaultOne) {
  auto bare = std::make_shared<Recorder>(nullptr);
  auto c = redfish::Client::New(sim->base_url(), bare);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  ASSERT_TRUE((*c)->Get(base::Context(), "/redfish/v1/").ok());
  ASSERT_EQ(bare->Snapshot().interactions.size(), 1u);
  EXPECT_EQ(bare->Snapshot().interactions[0].response.status, 200);
}

TEST_F(RecorderTest, LoginIsRecordedWithoutSecrets) {
  ASSERT_FALSE(client->Login(base::Context(), "root", "calvin-s3cret"));
  ASSERT_TRUE(client->Get(base::Context(), "/redfish/v1/Systems").ok());
  ASSERT_FALSE(client->Logout(base::Context()));
  Cassette c = recorder->Snapshot();
  std::string text = c.Marshal();
  EXPECT_EQ(text.find("calvin-s3cret"), std::string::npos);
  EXPECT_EQ(text.find(client->BaseURL()), std::string::npos);
  EXPECT_EQ(text.find("127.0.0.1"), std::string::npos);
  // GET root, POST login, GET systems, DELETE session.
  ASSERT_EQ(c.interactions.size(), 4u);
  const Interaction& login = c.interactions[1];
  EXPECT_EQ(login.request.method, "POST");
  EXPECT_EQ(login.request.body.json, R"({"Password":"REDACTED","UserName":"root"})");
  EXPECT_EQ(login.response.status, 201);
  EXPECT_EQ(login.response.header.at("X-Auth-Token"), std::vector<std::string>{"REDACTED"});
  EXPECT_EQ(c.interactions[2].request.header.at("X-Auth-Token"), std::vector<std::string>{"REDACTED"});
  EXPECT_EQ(c.interactions[2].request.header.at("Odata-Version"), std::vector<std::string>{"4.0"});
  EXPECT_FALSE(c.interactions[2].response.body.json.empty());
  EXPECT_EQ(c.interactions[3].request.method, "DELETE");
  EXPECT_EQ(c.interactions[3].response.status, 204);
  // The client above saw the real token.
  EXPECT_EQ(sim->logouts(), 1);
}

TEST_F(RecorderTest, BodyLimitBoundary) {
  sim = std::move(*devsim::RedfishSim::Start({.require_auth = false}));
  client = std::move(*redfish::Client::New(sim->base_url(), recorder));
  sim->Script("GET", "/exact", {HttpReply{.body = std::string(kDefaultMaxBody, 'a')}});
  std::string over(kDefaultMaxBody + 1, 'b');
  sim->Script("GET", "/over", {HttpReply{.body = over}});
  ASSERT_TRUE(client->Get(base::Context(), "/exact").ok());
  ASSERT_TRUE(client->Get(base::Context(), "/over").ok());
  Cassette c = recorder->Snapshot();
  ASSERT_EQ(c.interactions.size(), 2u);
  const Body& exact = c.interactions[0].response.body;
  EXPECT_EQ(exact.text.size(), kDefaultMaxBody);
  EXPECT_FALSE(exact.truncated);
  EXPECT_EQ(exact.size, 0);
  const Body& cut = c.interactions[1].response.body;
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(cut.size, static_cast<int64_t>(kDefaultMaxBody + 1));
  EXPECT_EQ(cut.text, std::string(kPreview, 'b'));
  EXPECT_EQ(cut.sha256, base::Sha256Hex(over));
}

TEST_F(RecorderTest, CallerClosingEarlyLeavesNoDigest) {
  sim = std::move(*devsim::RedfishSim::Start({.require_auth = false}));
  sim->Route("GET", "/download", [](const devsim::HttpRequest&) {
    HttpReply r;
    r.header.Set("Content-Type", "application/zip");
    r.declared_length = 1 << 20;
    r.stream = [](const std::function<bool(std::string_view)>& write) {
      std::string piece(16384, '\0');
      for (int i = 0; i < 64; ++i) {
        if (!write(piece)) return;
      }
    };
    return r;
  });
  http::Request req;
  req.url = sim->base_url() + "/download";
  size_t got = 0;
  http::ResponseHandler h;
  h.on_body = [&](std::string_view chunk) {
    got += chunk.size();
    return got >= 65536 ? base::ErrStop() : base::Error();
  };
  ASSERT_FALSE(recorder->RoundTrip(base::Context(), req, h));
  Cassette c = recorder->Snapshot();
  const Body& b = c.interactions.at(0).response.body;
  EXPECT_TRUE(b.truncated);
  EXPECT_EQ(b.size, static_cast<int64_t>(got));
  EXPECT_GE(b.size, 65536);
  EXPECT_LT(b.size, 1 << 20);
  EXPECT_EQ(b.sha256, "");
  EXPECT_EQ(b.base64.size(), 684u);  // 512 bytes of preview
}

TEST_F(RecorderTest, ContentTypeDecidesJSONOrText) {
  sim = std::move(*devsim::RedfishSim::Start({.require_auth = false}));
  client = std::move(*redfish::Client::New(sim->base_url(), recorder));
  std::string body = "{ \"Password\": \"p\", \"Name\": \"x\", \"Link\": \"" + sim->base_url() + "/redfish/v1\" }";
  HttpReply typed;
  typed.header.Set("Content-Type", "application/json; charset=utf-8");
  typed.body = body;
  sim->Script("GET", "/typed", {typed});
  sim->Script("GET", "/untyped", {HttpReply{.body = body}});
  ASSERT_TRUE(client->Get(base::Context(), "/typed").ok());
  ASSERT_TRUE(client->Get(base::Context(), "/untyped").ok());
  Cassette c = recorder->Snapshot();
  EXPECT_EQ(c.interactions[0].response.body.json, R"({"Link":"{{base}}/redfish/v1","Name":"x","Password":"REDACTED"})");
  EXPECT_EQ(c.interactions[1].response.body.json, "");
  EXPECT_EQ(c.interactions[1].response.body.text, R"({"Link":"{{base}}/redfish/v1","Name":"x","Password":"REDACTED"})");
}

TEST_F(RecorderTest, QueriesAndPaths) {
  sim = std::move(*devsim::RedfishSim::Start({.require_auth = false}));
  client = std::move(*redfish::Client::New(sim->base_url(), recorder));
  (void)client->Get(base::Context(), "/q?user=admin&password=s3cret");
  (void)client->Get(base::Context(), "/q?z=1&a=2");
  Cassette c = recorder->Snapshot();
  EXPECT_EQ(c.interactions[0].request.path, "/q?password=REDACTED&user=admin");
  EXPECT_EQ(c.interactions[1].request.path, "/q?z=1&a=2");
  EXPECT_EQ(sim->requests()[0].target, "/q?user=admin&password=s3cret");  // the device got the real one
}

TEST_F(RecorderTest, FailedConnectionHasRequestAndErrorOnly) {
  testing::SilentListener silent_listener;
  ASSERT_NE(silent_listener.port(), 0);
  std::string base = "https://" + silent_listener.address();
  auto silent = std::move(*redfish::Client::New(base, recorder, "", [](const base::Context& c, base::Duration) { return c.Err(); }));
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 150ms);
  EXPECT_FALSE(silent->Get(ctx, "/redfish/v1/").ok());
  base::Json j = File();
  ASSERT_EQ(j["interactions"].size(), 1u);
  const base::Json& x = j["interactions"][0];
  EXPECT_EQ(x["request"]["path"], "/redfish/v1/");
  EXPECT_FALSE(x.contains("response"));
  ASSERT_TRUE(x.contains("error"));
  EXPECT_NE(x["error"].get<std::string>().find("{{base}}"), std::string::npos) << x["error"];
  EXPECT_GE(x["duration_ms"].get<int64_t>(), 100);
}

TEST_F(RecorderTest, SavedFileFormat) {
  testing::TempDir dir;
  Cassette empty = recorder->Snapshot();
  empty.note = "真机录制";
  ASSERT_FALSE(empty.Save(dir.Join("empty.json")));
  EXPECT_EQ(*base::ReadFile(dir.Join("empty.json")),
            "{\n  \"format\": \"kestrov.httprec/1\",\n  \"note\": \"真机录制\",\n  \"interactions\": null\n}\n");
  struct stat st;
  ASSERT_EQ(stat(dir.Join("empty.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(client->ServiceRoot(base::Context()).ok());
  base::Json j = File();
  EXPECT_EQ(j["format"], "kestrov.httprec/1");
  EXPECT_EQ(j["interactions"][0]["response"]["body"]["json"]["RedfishVersion"], "1.15.0");
}

}  // namespace
}  // namespace kestrov::httprec

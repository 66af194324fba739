#include "http/curl_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/io.h"
#include "testing/devsim/https_server.h"
#include "testing/listener.h"

#if defined(__SANITIZE_ADDRESS__)
// Frames of calls that returned are poisoned, so that a callback reaching
// into one is caught.
extern "C" const char* __asan_default_options() { return "detect_stack_use_after_return=1"; }
#endif

namespace kestrov::http {
namespace {

using devsim::HttpReply;
using devsim::HttpRequest;
using devsim::HttpsServer;
using namespace std::chrono_literals;

std::unique_ptr<HttpsServer> Serve(devsim::Handler h, devsim::ServerOptions o = {}) {
  auto s = HttpsServer::Start(std::move(h), o);
  EXPECT_TRUE(s.ok()) << s.error().Text();
  return std::move(*s);
}

Request Get(const std::string& url) {
  Request r;
  r.url = url;
  return r;
}

// A server that renegotiates on a kept connection makes the client check the
// certificate again during a later request. The check must not reach back
// into the request that opened the connection (long returned, and here on a
// thread that is gone); the pin holds on the new handshake too.
TEST(CurlTransportTest, RenegotiationOnAReusedConnection) {
  auto server = Serve([](const HttpRequest&) { return HttpReply::Json(200, R"({"ok":true})"); }, {.renegotiate = true});
  std::atomic<int> checks = 0;
  auto t = NewCurlTransport({.pinned_sha256 = server->cert_sha256(), .on_certificate = [&](const std::string& fp) {
                               if (fp == server->cert_sha256()) ++checks;
                             }});
  std::jthread([&] { ASSERT_FALSE(Fetch(base::Context(), *t, Get(server->base_url() + "/1"), 1 << 20).error); }).join();
  for (int i = 2; i <= 4; ++i) {
    auto f = Fetch(base::Context(), *t, Get(server->base_url() + "/" + std::to_string(i)), 1 << 20);
    ASSERT_FALSE(f.error) << f.error.Text();
    EXPECT_EQ(f.response.body, R"({"ok":true})");
  }
  EXPECT_EQ(server->connections(), 1);
  EXPECT_GE(checks.load(), 2);  // the first handshake and at least one renegotiation
}

TEST(CurlTransportTest, ExchangesRequestAndResponse) {
  HttpRequest seen;
  auto server = Serve([&](const HttpRequest& r) {
    seen = r;
    HttpReply reply = HttpReply::Json(201, R"({"ok":true})");
    reply.header.Add("X-Auth-Token", "tok");
    return reply;
  });
  auto t = NewCurlTransport({});
  Request req;
  req.method = "POST";
  req.url = server->base_url() + "/redfish/v1/SessionService/Sessions?a=1";
  req.header.Set("Content-Type", "application/json");
  req.header.Set("User-Agent", "KestrovanCenter/test");
  req.body = std::string("{\"x\":\"\0y\"}", 10);
  auto f = Fetch(base::Context(), *t, req, 1 << 20);
  ASSERT_FALSE(f.error) << f.error.Text();
  EXPECT_EQ(f.response.status, 201);
  EXPECT_EQ(f.response.header.Get("x-auth-token"), "tok");
  EXPECT_EQ(f.response.body, R"({"ok":true})");
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/redfish/v1/SessionService/Sessions?a=1");
  EXPECT_EQ(seen.body, std::string("{\"x\":\"\0y\"}", 10));
  EXPECT_EQ(seen.header.Get("User-Agent"), "KestrovanCenter/test");
  EXPECT_FALSE(seen.header.Has("Expect"));
  EXPECT_FALSE(seen.header.Has("Accept"));
}

TEST(CurlTransportTest, RedirectsAreHandedBack) {
  auto server = Serve([](const HttpRequest&) {
    HttpReply r;
    r.status = 302;
    r.header.Set("Location", "https://elsewhere.invalid/");
    return r;
  });
  auto f = Fetch(base::Context(), *NewCurlTransport({}), Get(server->base_url() + "/"), 1024);
  ASSERT_FALSE(f.error);
  EXPECT_EQ(f.response.status, 302);
  EXPECT_EQ(f.response.header.Get("Location"), "https://elsewhere.invalid/");
}

TEST(CurlTransportTest, CertificateFingerprintAndPin) {
  auto server = Serve([](const HttpRequest&) { return HttpReply::Json(200, "{}"); });
  std::mutex mu;
  std::vector<std::string> seen;
  CurlOptions o;
  o.on_certificate = [&](const std::string& fp) {
    std::lock_guard lock(mu);
    seen.push_back(fp);
  };
  o.pinned_sha256 = server->cert_sha256();
  auto t = NewCurlTransport(o);
  ASSERT_FALSE(Fetch(base::Context(), *t, Get(server->base_url() + "/"), 1024).error);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0], server->cert_sha256());
  EXPECT_EQ(seen[0].size(), 64u);

  o.pinned_sha256 = std::string(64, '0');
  auto f = Fetch(base::Context(), *NewCurlTransport(o), Get(server->base_url() + "/"), 1024);
  ASSERT_TRUE(f.error);
  EXPECT_NE(f.error.Text().find("设备证书指纹 " + server->cert_sha256() + " 与已保存的 " +
                                  std::string(64, '0') + " 不一致，设备可能被更换或存在中间人"),
            std::string::npos)
      << f.error.Text();
  EXPECT_NE(base::As<NetError>(f.error), nullptr);
}

TEST(CurlTransportTest, OldTLSServerIsReachedOnlyInLegacyMode) {
  auto server = Serve([](const HttpRequest&) { return HttpReply::Json(200, "{}"); }, {.tls10_only = true});
  auto modern = Fetch(base::Context(), *NewCurlTransport({}), Get(server->base_url() + "/"), 1024);
  ASSERT_TRUE(modern.error);
  EXPECT_NE(base::As<NetError>(modern.error), nullptr);
  auto legacy = Fetch(base::Context(), *NewCurlTransport({.legacy = true}), Get(server->base_url() + "/"), 1024);
  ASSERT_FALSE(legacy.error) << legacy.error.Text();
  EXPECT_EQ(legacy.response.status, 200);
}

TEST(CurlTransportTest, CancelEndsAStalledRequestPromptly) {
  auto server = Serve([](const HttpRequest&) {
    HttpReply r;
    r.declared_length = 1000;
    r.stall_forever = true;
    return r;
  });
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::jthread canceller([c = cancel] {
    std::this_thread::sleep_for(200ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  auto f = Fetch(ctx, *NewCurlTransport({}), Get(server->base_url() + "/big"), 1 << 20);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(f.error);
  EXPECT_TRUE(base::Is(f.error, base::ErrCanceled())) << f.error.Text();
  EXPECT_LT(took, 1200ms);
}

TEST(CurlTransportTest, DeadlineDuringConnectToASilentListener) {
  testing::SilentListener silent_listener;
  ASSERT_NE(silent_listener.port(), 0);
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 300ms);
  auto start = std::chrono::steady_clock::now();
  auto f = Fetch(ctx, *NewCurlTransport({}),
                 Get("https://" + silent_listener.address() + "/"), 1024);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1300ms);
  ASSERT_TRUE(f.error);
  EXPECT_TRUE(base::Is(f.error, base::ErrDeadlineExceeded())) << f.error.Text();
}

TEST(CurlTransportTest, BrokenExchangesAreNetworkErrors) {
  auto server = Serve([](const HttpRequest& r) {
    HttpReply reply;
    if (r.path == "/short") {
      reply.body = std::string(999, 'x');
      reply.declared_length = 1000;
    } else if (r.path == "/drop") {
      reply.drop = true;
    }
    return reply;
  });
  auto t = NewCurlTransport({});
  for (const char* path : {"/short", "/drop"}) {
    SCOPED_TRACE(path);
    auto f = Fetch(base::Context(), *t, Get(server->base_url() + path), 1 << 20);
    ASSERT_TRUE(f.error);
    const NetError* n = base::As<NetError>(f.error);
    ASSERT_NE(n, nullptr) << f.error.Text();
    EXPECT_FALSE(n->timeout);
    EXPECT_TRUE(f.error.Text().starts_with("GET " + server->base_url() + path + ": ")) << f.error.Text();
  }
  // Nothing listens on port 1.
  auto refused = Fetch(base::Context(), *t, Get("https://127.0.0.1:1/"), 1024);
  ASSERT_TRUE(refused.error);
  EXPECT_NE(base::As<NetError>(refused.error), nullptr);
}

TEST(CurlTransportTest, HandlerCanStopEarly) {
  auto server = Serve([](const HttpRequest&) {
    HttpReply r;
    r.body = std::string(1 << 20, 'z');
    return r;
  });
  size_t got = 0;
  ResponseHandler h;
  h.on_body = [&](std::string_view chunk) {
    got += chunk.size();
    return base::ErrStop();
  };
  EXPECT_FALSE(NewCurlTransport({})->RoundTrip(base::Context(), Get(server->base_url() + "/"), h));
  EXPECT_GT(got, 0u);
  EXPECT_LT(got, 1u << 20);
}

TEST(CurlTransportTest, ConnectionsAreReused) {
  auto server = Serve([](const HttpRequest&) { return HttpReply::Json(200, "{}"); });
  auto t = NewCurlTransport({});
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(Fetch(base::Context(), *t, Get(server->base_url() + "/"), 1024).error);
  EXPECT_EQ(server->connections(), 1);
}

}  // namespace
}  // namespace kestrov::http

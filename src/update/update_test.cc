#include "update/update.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#include "base/text.h"
#include "buildinfo/buildinfo.h"
#include "testing/connect_proxy.h"
#include "testing/devsim/https_server.h"
#include "testing/listener.h"
#include "testing/tempdir.h"

namespace kestrov::update {
namespace {

using devsim::HttpReply;
using devsim::HttpRequest;

TEST(VersionTest, ParseAndPrint) {
  const std::pair<std::string, std::string> cases[] = {
      {"1.2.3", "1.2.3"},
      {"v1.2.0", "1.2.0"},
      {"  v0.1.0-beta.1 ", "0.1.0-beta.1"},
      {"1.2.0-rc.1+build.5", "1.2.0-rc.1"},
      {"1.0.0+20260101", "1.0.0"},
      {"999999999.0.0", "999999999.0.0"},
      {"1.2.3-x-y.0a", "1.2.3-x-y.0a"},
      // Refused: "" stands for no version.
      {"1.2", ""},
      {"1.2.3.4", ""},
      {"1000000000.0.0", ""},
      {"V1.2.3", ""},
      {"1.2.3-", ""},
      {"1.2.3-beta..1", ""},
      {"1.2.3-beta_1", ""},
      {"1.2.3+", ""},
      {"-1.2.3", ""},
      {"1.2.x", ""},
      {"", ""},
      {"<html>", ""},
  };
  for (const auto& [text, want] : cases) {
    std::optional<Version> v = ParseVersion(text);
    EXPECT_EQ(v ? v->String() : "", want) << text;
  }
  EXPECT_TRUE(ParseVersion("0.1.0-dev")->Dev());
  EXPECT_TRUE(ParseVersion("0.1.0-dev.3")->Dev());
  EXPECT_FALSE(ParseVersion("0.1.0-beta.dev")->Dev());
  EXPECT_FALSE(ParseVersion("0.1.0")->Dev());
}

TEST(VersionTest, Precedence) {
  // Each lower than the next.
  const char* chain[] = {"0.9.9",          "1.0.0-0",        "1.0.0-2",          "1.0.0-10",
                         "1.0.0-1234567890", "1.0.0-alpha",  "1.0.0-alpha.1",    "1.0.0-alpha.beta",
                         "1.2.0-beta.2",   "1.2.0-beta.10",  "1.2.0-rc.1",       "1.2.0",
                         "1.2.1",          "1.10.0",         "2.0.0"};
  for (size_t i = 0; i + 1 < std::size(chain); ++i) {
    Version a = *ParseVersion(chain[i]), b = *ParseVersion(chain[i + 1]);
    EXPECT_EQ(a.Compare(b), -1) << chain[i] << " < " << chain[i + 1];
    EXPECT_EQ(b.Compare(a), 1) << chain[i + 1] << " > " << chain[i];
    EXPECT_EQ(a.Compare(a), 0) << chain[i];
  }
  EXPECT_EQ(ParseVersion("v1.2.0+a")->Compare(*ParseVersion("1.2.0+b")), 0);
}

TEST(ParseTest, DocumentsAndOtherAnswers) {
  auto latest = Parse(R"({"schema":"kestrov.latest/1","product":"Kestrovan Center","version":"v1.2.0",
    "released_at":"2026-12-01","url":"https://kestrovan.example/download","notes":" fixes ",
    "min_supported":"0.9.0","downloads":[{"name":"a.zip","os":"windows","arch":"amd64","size":12,
    "sha256":"ab","url":"https://kestrovan.example/a.zip"}]})");
  ASSERT_TRUE(latest.ok()) << latest.error().Text();
  EXPECT_EQ(latest->version, "v1.2.0");
  EXPECT_EQ(latest->min_supported, "0.9.0");
  ASSERT_EQ(latest->downloads.size(), 1u);
  EXPECT_EQ(latest->downloads[0].size, 12);

  // A release record: only tag, page and time count.
  auto release = Parse(R"({"tag_name":"v0.2.0","html_url":"https://github.com/kestrovan/kestrovan-center/releases/tag/v0.2.0",
    "published_at":"2026-11-30T08:00:00Z","body":"long text","notes":"ignored","version":"9.9.9","min_supported":"5.0.0"})");
  ASSERT_TRUE(release.ok());
  EXPECT_EQ(release->version, "v0.2.0");
  EXPECT_EQ(release->released_at, "2026-11-30T08:00:00Z");
  EXPECT_EQ(release->notes, "");
  EXPECT_EQ(release->min_supported, "");

  for (const char* bad : {"<html><body>Sign in</body></html>", "", "[]", "{}", R"({"version":"latest","url":"x"})",
                          R"({"version":12})", R"({"tag_name":"","version":"nope"})", "{\"version\":\"1.2.3\""}) {
    auto r = Parse(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(base::Is(r.error(), ErrNotVersion())) << bad;
  }
}

TEST(CompareTest, Outcomes) {
  Latest doc;
  doc.version = "v1.2.0";
  doc.url = fmt::format("https://{}/download", buildinfo::kSiteZH);
  doc.min_supported = "1.0.0";
  doc.released_at = "2026-12-01";

  Result r = Compare(doc, "0.1.0-beta.1", "site");
  EXPECT_EQ(r.latest, "1.2.0");
  EXPECT_TRUE(r.newer);
  EXPECT_FALSE(r.dev);
  EXPECT_TRUE(r.required);
  EXPECT_EQ(r.current, "0.1.0-beta.1");
  EXPECT_EQ(r.source, "site");
  EXPECT_EQ(r.released_at, "2026-12-01");
  EXPECT_EQ(r.page, fmt::format("https://{}/download?utm_medium=app&utm_source=center", buildinfo::kSiteZH));

  r = Compare(doc, "0.1.0-dev", "site");  // a development build is never told it must update
  EXPECT_TRUE(r.dev);
  EXPECT_FALSE(r.required);
  EXPECT_TRUE(r.newer);

  r = Compare(doc, "v1.2.0", "site");
  EXPECT_FALSE(r.newer);
  EXPECT_FALSE(r.required);
  r = Compare(doc, "1.3.0", "site");
  EXPECT_FALSE(r.newer);
  r = Compare(doc, "1.2.0-rc.1", "site");
  EXPECT_TRUE(r.newer);
  EXPECT_FALSE(r.required);

  r = Compare(doc, "custom build", "site");  // not a version: counts as 0.0.0
  EXPECT_TRUE(r.dev);
  EXPECT_TRUE(r.newer);
  EXPECT_FALSE(r.required);

  doc.min_supported = "not a version";
  EXPECT_FALSE(Compare(doc, "0.1.0", "site").required);

  doc.notes = "  " + std::string(650, 'x') + std::string(50, 'y') + "\n";
  r = Compare(doc, "1.0.0", "site");
  EXPECT_EQ(r.notes, std::string(600, 'x') + "…");
  doc.notes = std::string(600, 'x');  // exactly the limit: kept whole
  EXPECT_EQ(Compare(doc, "1.0.0", "site").notes, doc.notes);
  doc.notes = std::string(700, 'x').replace(0, 3, "新");  // characters, not bytes
  EXPECT_EQ(base::RuneCount(Compare(doc, "1.0.0", "site").notes), 601u);

  base::OrderedJson j = Compare(doc, "1.0.0", "GitHub").ToJson();
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"current", "latest", "newer", "required", "dev", "page", "notes",
                                            "released_at", "source"}));
}

TEST(PageLinkTest, Table) {
  const std::string en(buildinfo::kSiteEN), zh(buildinfo::kSiteZH);
  const std::string repo = fmt::format("https://{}/{}/{}", buildinfo::kCodeHost, buildinfo::kCodeOrg,
                                       buildinfo::kRepoNames[0]);
  const std::string former = fmt::format("https://{}/{}/{}", buildinfo::kCodeHost, buildinfo::kCodeOrg,
                                         buildinfo::kRepoNames[1]);
  const std::pair<std::string, std::string> cases[] = {
      {"https://" + en + "/", "https://" + en + "/?utm_medium=app&utm_source=center"},
      {" https://www." + zh + "/a?b=2&a=1 ", "https://www." + zh + "/a?a=1&b=2&utm_medium=app&utm_source=center"},
      {"https://" + en + "/x?utm_source=mail&z=1", "https://" + en + "/x?utm_source=mail&z=1"},
      {"https://" + en + "/x?utm_source=&q=a+b", "https://" + en + "/x?q=a+b&utm_medium=app&utm_source=center"},
      {"https://" + en + "/x#notes", "https://" + en + "/x?utm_medium=app&utm_source=center#notes"},
      {repo + "/releases/tag/v1.2.0", repo + "/releases/tag/v1.2.0?utm_medium=app&utm_source=center"},
      {repo, repo + "?utm_medium=app&utm_source=center"},
      {former + "/releases", former + "/releases?utm_medium=app&utm_source=center"},
      // Refused.
      {repo + "-fork/releases", ""},
      {fmt::format("https://{}/{}/other", buildinfo::kCodeHost, buildinfo::kCodeOrg), ""},
      {"http://" + en + "/", ""},
      {"https://" + en + ":443/", ""},
      {"https://user@" + en + "/", ""},
      {"https://" + en + ".evil.example/", ""},
      {"https://evil.example/" + en, ""},
      {"https://mirror." + en + "/", ""},
      {"javascript:alert(1)", ""},
      {"", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(PageLink(text), want) << text;
}

TEST(ProxyTest, WindowsSettings) {
  struct Case {
    bool enable;
    std::string server, override_list, url, want;
  };
  const Case cases[] = {
      {true, "http=10.0.0.1:8080;https=10.0.0.2:8443", "", "https://a.example/x", "http://10.0.0.2:8443"},
      {true, "http=10.0.0.1:8080;https=10.0.0.2:8443", "", "http://a.example/x", "http://10.0.0.1:8080"},
      {true, "http=10.0.0.1:8080", "", "https://a.example/x", "http://10.0.0.1:8080"},
      {true, " HTTPS = socks5://10.0.0.3:1080 ; ftp=10.0.0.9:21", "", "https://a.example/", "socks5://10.0.0.3:1080"},
      {true, "ftp=10.0.0.9:21", "", "https://a.example/", ""},
      {true, "10.0.0.1:3128", "", "https://a.example/", "http://10.0.0.1:3128"},
      {true, " https://10.0.0.1:3128 ", "", "https://a.example/", "https://10.0.0.1:3128"},
      {false, "10.0.0.1:3128", "", "https://a.example/", ""},
      {true, "", "", "https://a.example/", ""},
      {true, "10.0.0.1:3128", "<local>", "https://intranet/", ""},
      {true, "10.0.0.1:3128", "<local>", "https://a.example/", "http://10.0.0.1:3128"},
      {true, "10.0.0.1:3128", "*.example; 10.*", "https://A.Example.org/", "http://10.0.0.1:3128"},
      {true, "10.0.0.1:3128", "*.example; 10.*", "https://A.Example/", ""},
      {true, "10.0.0.1:3128", "*.example; 10.*", "https://b.a.example/", ""},
      {true, "10.0.0.1:3128", " ; https://*.corp.example ;", "https://x.corp.example/", ""},
      {true, "10.0.0.1:3128", "10.0.0.[1-3]", "https://10.0.0.2/", ""},
      {true, "10.0.0.1:3128", "10.0.0.[!1-3]", "https://10.0.0.2/", "http://10.0.0.1:3128"},
      {true, "10.0.0.1:3128", "a?c.example", "https://abc.example/", ""},
  };
  for (const Case& c : cases) {
    auto got = ProxyFromSettings(c.enable, c.server, c.override_list, c.url);
    ASSERT_TRUE(got.ok()) << c.server << " " << c.url << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.server << " | " << c.override_list << " | " << c.url;
  }
  EXPECT_FALSE(ProxyFromSettings(true, "http://[bad", "", "https://a.example/").ok());
}

TEST(ProxyTest, Environment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string url, want;
  };
  const Case cases[] = {
      {{{"HTTPS_PROXY", "10.0.0.1:3128"}}, "https://a.example/", "http://10.0.0.1:3128"},
      {{{"https_proxy", "http://10.0.0.1:3128"}}, "https://a.example/", "http://10.0.0.1:3128"},
      {{{"HTTPS_PROXY", "http://10.0.0.1:1"}, {"https_proxy", "http://10.0.0.2:2"}}, "https://a.example/",
       "http://10.0.0.1:1"},
      {{{"HTTP_PROXY", "10.0.0.1:3128"}}, "https://a.example/", ""},
      {{{"HTTP_PROXY", "10.0.0.1:3128"}}, "http://a.example/", "http://10.0.0.1:3128"},
      {{{"HTTPS_PROXY", "10.0.0.1:3128"}, {"NO_PROXY", "a.example"}}, "https://a.example/", ""},
      {{{"HTTPS_PROXY", "10.0.0.1:3128"}, {"NO_PROXY", "a.example"}}, "https://b.a.example/", ""},
      {{{"HTTPS_PROXY", "10.0.0.1:3128"}, {"NO_PROXY", "a.example"}}, "https://ba.example/", "http://10.0.0.1:3128"},
      {{{"HTTPS_PROXY", "10.0.0.1:3128"}, {"no_proxy", " .corp.example, 127.0.0.1"}}, "https://127.0.0.1:8443/", ""},
      {{{"HTTPS_PROXY", "10.0.0.1:3128"}, {"NO_PROXY", "a.example:8443"}}, "https://a.example/", "http://10.0.0.1:3128"},
      {{{"HTTPS_PROXY", "10.0.0.1:3128"}, {"NO_PROXY", "a.example:443"}}, "https://a.example/", ""},
      {{{"HTTPS_PROXY", "10.0.0.1:3128"}, {"NO_PROXY", "*"}}, "https://a.example/", ""},
      {{}, "https://a.example/", ""},
  };
  for (const Case& c : cases) {
    auto got = ProxyFromEnvironment(c.url, [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    ASSERT_TRUE(got.ok()) << c.url;
    EXPECT_EQ(*got, c.want) << c.url;
  }
  auto bad = ProxyFromEnvironment("https://a.example/", [](const char* name) -> const char* {
    return std::string_view(name) == "HTTPS_PROXY" ? "http://[::1" : nullptr;
  });
  EXPECT_FALSE(bad.ok());
}

// A local vendor site and release API: each path answers as the test says.
class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = devsim::HttpsServer::Start([this](const HttpRequest& req) {
      std::lock_guard lock(mu_);
      seen_.push_back(req);
      auto it = routes_.find(req.path);
      if (it == routes_.end()) return HttpReply::Json(404, R"({"message":"Not Found"})");
      return it->second;
    });
    ASSERT_TRUE(s.ok()) << s.error().Text();
    server_ = std::move(*s);
    ca_ = dir_.path() + "/ca.pem";
    std::ofstream(ca_) << server_->cert_pem();
  }

  void Route(const std::string& path, HttpReply reply) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(reply);
  }
  static HttpReply Redirect(std::string to) {
    HttpReply r;
    r.status = 302;
    r.header.Set("Location", std::move(to));
    return r;
  }
  std::string Url(const std::string& path) const { return server_->base_url() + path; }

  Checker Make(std::vector<Source> sources) const {
    Checker c;
    c.client_options.ca_file = ca_;
    c.client_options.proxy = [](const std::string&) -> base::Result<std::string> { return std::string(); };
    c.sources = std::move(sources);
    c.user_agent = "KestrovanCenter/test";
    return c;
  }

  testing::TempDir dir_;
  std::string ca_;
  std::unique_ptr<devsim::HttpsServer> server_;
  std::mutex mu_;
  std::map<std::string, HttpReply> routes_;
  std::vector<HttpRequest> seen_;
};

TEST_F(CheckTest, NewerSameOlderAndHeaders) {
  Route("/center/latest.json",
        HttpReply::Json(200, fmt::format(R"({{"version":"v1.2.0","url":"https://{}/download","notes":"n",
        "released_at":"2026-12-01"}})", buildinfo::kSiteEN)));
  Checker c = Make({{"site", Url("/center/latest.json")}});
  struct Case {
    std::string current;
    bool newer;
  };
  for (const Case& k : {Case{"0.1.0-beta.1", true}, Case{"1.2.0", false}, Case{"2.0.0", false}}) {
    auto r = c.CheckLang(base::Context(), k.current, "zh");
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->newer, k.newer) << k.current;
    EXPECT_EQ(r->latest, "1.2.0");
    EXPECT_EQ(r->source, "site");
    EXPECT_EQ(r->notes, "n");
  }
  std::lock_guard lock(mu_);
  ASSERT_FALSE(seen_.empty());
  EXPECT_EQ(seen_[0].method, "GET");
  EXPECT_EQ(seen_[0].header.Get("Accept"), "application/json");
  EXPECT_EQ(seen_[0].header.Get("User-Agent"), "KestrovanCenter/test");
}

TEST_F(CheckTest, FallsThroughToTheReleaseRecord) {
  Route("/repos/x/releases/latest",
        HttpReply::Json(200, R"({"tag_name":"v0.2.0","html_url":"https://github.com/kestrovan/kestrovan-center/releases/tag/v0.2.0",
        "published_at":"2026-11-30T08:00:00Z","body":"ignored"})"));
  Checker c = Make({{"site", Url("/center/latest.json")}, {"GitHub", Url("/repos/x/releases/latest")}});
  auto r = c.CheckLang(base::Context(), "0.1.0-beta.1", "en");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->source, "GitHub");
  EXPECT_EQ(r->latest, "0.2.0");
  EXPECT_TRUE(r->newer);
  EXPECT_EQ(r->notes, "");
  EXPECT_EQ(r->released_at, "2026-11-30T08:00:00Z");
  if (buildinfo::kCodeHost == "github.com" && buildinfo::kCodeOrg == "kestrovan" &&
      buildinfo::kRepoNames[0] == "kestrovan-center") {
    EXPECT_EQ(r->page,
              "https://github.com/kestrovan/kestrovan-center/releases/tag/v0.2.0?utm_medium=app&utm_source=center");
  }
}

TEST_F(CheckTest, FailuresInBothLanguages) {
  Route("/html", HttpReply{.status = 200, .body = "<html>Sign in</html>"});
  Route("/500", HttpReply::Json(503, "{}"));
  Route("/to-http", Redirect("http://127.0.0.1:1/latest.json"));
  Route("/r1", Redirect("/r2"));
  Route("/r2", Redirect(Url("/r3")));
  Route("/r3", Redirect("r4"));
  Route("/r4", HttpReply::Json(200, R"({"version":"1.0.0","url":""})"));
  Route("/two", Redirect("/r3"));

  struct Case {
    std::string path, lang, want;
  };
  const Case cases[] = {
      {"/missing", "zh", "无法检查更新。a：还没有版本信息（HTTP 404）。"},
      {"/missing", "EN ", "Could not check for updates. a: no version information yet (HTTP 404)."},
      {"/html", "zh", "无法检查更新。a：回应不是版本信息，可能被网络代理或登录页拦截。"},
      {"/html", "en",
       "Could not check for updates. a: reply was not version information; a proxy or sign-in page may have "
       "intercepted it."},
      {"/500", "zh", "无法检查更新。a：暂时没有回应（HTTP 503）。"},
      {"/500", "en", "Could not check for updates. a: did not answer (HTTP 503)."},
      {"/to-http", "zh", "无法检查更新。a：被转到了不是 HTTPS 的网址，已停止。"},
      {"/to-http", "en", "Could not check for updates. a: redirected to a non-HTTPS address; stopped."},
      {"/r1", "zh", "无法检查更新。a：重定向次数太多。"},
      {"/r1", "en", "Could not check for updates. a: too many redirects."},
  };
  for (const Case& k : cases) {
    auto r = Make({{"a", Url(k.path)}}).CheckLang(base::Context(), "1.0.0", k.lang);
    ASSERT_FALSE(r.ok()) << k.path;
    EXPECT_EQ(r.error().Text(), k.want);
  }
  // Two redirects are followed, relative ones included.
  auto two = Make({{"a", Url("/two")}}).CheckLang(base::Context(), "1.0.0", "zh");
  ASSERT_TRUE(two.ok()) << two.error().Text();
  EXPECT_FALSE(two->newer);

  // Plain http is refused before any request.
  size_t before = seen_.size();
  auto plain = Make({{"a", "http://127.0.0.1:1/latest.json"}}).CheckLang(base::Context(), "1.0.0", "zh");
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().Text(), "无法检查更新。a：被转到了不是 HTTPS 的网址，已停止。");
  EXPECT_EQ(seen_.size(), before);
}

TEST_F(CheckTest, CertificateOfAnotherServerIsRefused) {
  auto other = devsim::HttpsServer::Start([](const HttpRequest&) {
    return HttpReply::Json(200, R"({"version":"9.0.0","url":""})");
  });
  ASSERT_TRUE(other.ok());
  // Trusts only this fixture's certificate, not the other server's.
  auto r = Make({{"a", (*other)->base_url() + "/latest.json"}}).CheckLang(base::Context(), "1.0.0", "zh");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "无法检查更新。a：网站证书校验没有通过，可能被公司网络的安全设备拦截。");
  // The same server with the system's authorities only: refused as well.
  Checker c = Make({{"a", (*other)->base_url() + "/latest.json"}});
  c.client_options.ca_file.clear();
  auto r2 = c.CheckLang(base::Context(), "1.0.0", "en");
  ASSERT_FALSE(r2.ok());
  EXPECT_NE(r2.error().Text().find("certificate verification failed"), std::string::npos) << r2.error().Text();
}

TEST_F(CheckTest, NetworkFailuresGiveTheProxyHint) {
  int closed = testing::FreePort();
  testing::SilentListener silent;
  const std::string hint_zh =
      "请确认这台电脑能上网；公司网络要通过代理上网时，在 Windows 设置 → 网络和 Internet → "
      "代理里手动设置代理服务器（暂不支持自动配置脚本）。";
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::milliseconds(1500));
  auto r = Make({{"a", fmt::format("https://127.0.0.1:{}/latest.json", closed)},
                 {"b", "https://" + silent.address() + "/latest.json"}})
               .CheckLang(ctx, "1.0.0", "zh");
  cancel();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "无法检查更新。a：连不上；b：连接超时。" + hint_zh);

  auto [ctx2, cancel2] = base::WithTimeout(base::Context(), std::chrono::milliseconds(1500));
  auto en = Make({{"b", "https://" + silent.address() + "/latest.json"}}).CheckLang(ctx2, "1.0.0", "en");
  cancel2();
  ASSERT_FALSE(en.ok());
  EXPECT_EQ(en.error().Text(),
            "Could not check for updates. b: connection timed out. Make sure this computer is online; if your "
            "network uses a proxy, configure a manual proxy server in Windows Settings → Network & internet → "
            "Proxy (PAC scripts are not supported yet).");

  // One answer that is not a version document: no hint.
  Route("/html", HttpReply{.status = 200, .body = "<html></html>"});
  auto mixed = Make({{"a", fmt::format("https://127.0.0.1:{}/latest.json", closed)}, {"b", Url("/html")}})
                   .CheckLang(base::Context(), "1.0.0", "zh");
  ASSERT_FALSE(mixed.ok());
  EXPECT_EQ(mixed.error().Text(), "无法检查更新。a：连不上；b：回应不是版本信息，可能被网络代理或登录页拦截。");

  // Cancelled by the caller.
  auto [ctx3, cancel3] = base::WithCancel(base::Context());
  cancel3();
  auto canceled = Make({{"a", Url("/html")}}).CheckLang(ctx3, "1.0.0", "zh");
  ASSERT_FALSE(canceled.ok());
  EXPECT_EQ(canceled.error().Text(), "无法检查更新。a：已取消。");
}

TEST_F(CheckTest, ProxyFromTheEnvironment) {
  Route("/center/latest.json", HttpReply::Json(200, R"({"version":"1.5.0","url":""})"));
  testing::ConnectProxy proxy;
  ASSERT_NE(proxy.port(), 0);
  const char* saved = std::getenv("HTTPS_PROXY");
  std::string saved_value = saved ? saved : "";
  ::setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");

  Checker c;  // the default client and the system proxy
  c.client_options.ca_file = ca_;
  c.sources = std::vector<Source>{{"site", Url("/center/latest.json")}};
  auto r = c.CheckLang(base::Context(), "1.0.0", "zh");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_TRUE(r->newer);
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{fmt::format("127.0.0.1:{}", server_->port())});

  // A failure names the proxy it went through.
  int closed = testing::FreePort();
  c.sources = std::vector<Source>{{"site", fmt::format("https://127.0.0.1:{}/latest.json", closed)}};
  auto failed = c.CheckLang(base::Context(), "1.0.0", "zh");
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().Text().find(fmt::format("，经代理 127.0.0.1:{}", proxy.port())), std::string::npos)
      << failed.error().Text();
  auto failed_en = c.CheckLang(base::Context(), "1.0.0", "en");
  ASSERT_FALSE(failed_en.ok());
  EXPECT_NE(failed_en.error().Text().find(fmt::format(", via proxy 127.0.0.1:{}", proxy.port())), std::string::npos)
      << failed_en.error().Text();

  if (saved) {
    ::setenv("HTTPS_PROXY", saved_value.c_str(), 1);
  } else {
    ::unsetenv("HTTPS_PROXY");
  }
}

TEST(SourcesTest, ByLanguage) {
  auto zh = SourcesFor("zh");
  auto en = SourcesFor(" En ");
  ASSERT_EQ(zh.size(), 2u);
  ASSERT_EQ(en.size(), 2u);
  EXPECT_EQ(zh[0].name, buildinfo::kSiteZH);
  EXPECT_EQ(zh[0].url, fmt::format("https://{}/center/latest.json", buildinfo::kSiteZH));
  EXPECT_EQ(en[0].name, buildinfo::kSiteEN);
  EXPECT_EQ(SourcesFor("fr")[0].name, buildinfo::kSiteZH);
  EXPECT_EQ(zh[1].name, "GitHub");
  EXPECT_EQ(zh[1].url, fmt::format("{}/repos/{}/{}/releases/latest", buildinfo::kReleaseAPI, buildinfo::kCodeOrg,
                                   buildinfo::kRepoNames[0]));
  EXPECT_EQ(en[1].url, zh[1].url);
}

}  // namespace
}  // namespace kestrov::update

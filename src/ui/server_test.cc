/*
 * Drives the interface server from outside, over real loopback sockets. The address tests stop at
 * Server::New, which already binds the port; the rest register any extra routes, hand the server
 * to Running, and then act as browsers through httplib clients, raw sockets or SseReader event
 * streams. Apart from the access test, which redeems the launch token by hand, they get the
 * session cookie from Running's Login and send it with their requests. Open streams stand for open
 * windows, so closing a reader is what drives the window count and the idle exit. Timing checks
 * use shortened intervals and bounded polling, because the server reacts on its own threads.
 */
#include "ui/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <gtest/gtest.h>

#include "inventory/store.h"
#include "ui/ui_test_util.h"

namespace kestrov::ui {
namespace {

using namespace std::chrono_literals;
using testutil::Running;
using testutil::SseReader;

// One file for each content type the access test checks. Options holds a span over these entries
// rather than a copy, so they need static storage to outlive every server built from them.
const base::EmbeddedFile kFiles[] = {
    {"index.html", "<!doctype html><title>t</title>"},
    {"assets/app.js", "export {};"},
    {"assets/style.css", "body{}"},
};

// Fills in only what the caller left unset: the small file set and a discarding logger. A failed
// start is recorded as a test failure and comes back as null, so callers assert on the pointer
// before using it.
std::unique_ptr<Server> NewServer(Options o = {}) {
  if (o.files.empty()) o.files = kFiles;
  if (!o.logger) o.logger = &base::DiscardLogger();
  auto s = Server::New(std::move(o));
  EXPECT_TRUE(s.ok()) << s.error().Text();
  return s.ok() ? std::move(*s) : nullptr;
}

// Accepted addresses must be loopback and carry a numeric port in range. Refusals come in two
// kinds, told apart by their text: a well-formed address with a host that isn't allowed, and an
// address that can't be parsed.
TEST(ServerTest, ListenAddresses) {
  struct Case {
    std::string addr;
    // Matched as a substring, so one row can hold the full sentence and the others just the part
    // that names the rejected input.
    std::string error;  // empty: accepted
  };
  // An empty address falls back to the default, but an empty host as in ":0" is refused, since it
  // would commonly mean every interface. 70000 fails because ports end at 65535.
  const Case cases[] = {
      {"", ""},
      {"127.0.0.1:0", ""},
      {"localhost:0", ""},
      {"127.0.0.2:0", ""},
      {"0.0.0.0:0",
       "出于安全考虑，界面只能监听本机回环地址（如 127.0.0.1），不能用 \"0.0.0.0\"；局域网模式尚未开放"},
      {"192.168.1.5:0", "不能用 \"192.168.1.5\""},
      {"[::]:0", "不能用 \"::\""},
      {":0", "不能用 \"\""},
      {"kestrov-ui:0", "不能用 \"kestrov-ui\""},
      {"127.0.0.1", "监听地址 \"127.0.0.1\" 无效："},
      {"127.0.0.1:http", "监听地址 \"127.0.0.1:http\" 无效："},
      {"127.0.0.1:70000", "监听地址 \"127.0.0.1:70000\" 无效："},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    Options o;
    o.addr = c.addr;
    o.files = kFiles;
    // Calls New directly, because NewServer would report the expected refusals as failures.
    auto s = Server::New(o);
    if (c.error.empty()) {
      ASSERT_TRUE(s.ok()) << s.error().Text();
      // Port 0 asks the system to choose, so port() has to report the number actually bound, not
      // the one requested.
      EXPECT_NE((*s)->port(), "0");
      EXPECT_EQ((*s)->baseAddress(), "http://127.0.0.1:" + (*s)->port() + "/");
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_NE(s.error().Text().find(c.error), std::string::npos) << s.error().Text();
    }
  }
}

// The first server never runs, yet it holds its port from New until it is destroyed, so it must
// stay alive while the second one tries.
TEST(ServerTest, PortInUse) {
  auto first = NewServer();
  ASSERT_TRUE(first);
  Options o;
  o.addr = "127.0.0.1:" + first->port();
  o.files = kFiles;
  auto second = Server::New(o);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Text(), "无法监听 127.0.0.1:" + first->port() + "：Address already in use");
}

// Probes for an IPv6 loopback first, so that a machine without one skips the test instead of
// failing it. The zeroed sockaddr leaves the port at 0, so the probe can't collide with a used
// port, and its socket is closed before the server binds.
TEST(ServerTest, IPv6LoopbackIsAccepted) {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool have_v6 = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) ::close(fd);
  if (!have_v6) GTEST_SKIP() << "no IPv6 loopback here";
  Options o;
  o.addr = "[::1]:0";
  o.files = kFiles;
  auto s = Server::New(o);
  ASSERT_TRUE(s.ok()) << s.error().Text();
}

// Every way in that must be refused, each as a real request.
TEST(ServerTest, AccessControl) {
  auto server = NewServer();
  ASSERT_TRUE(server);
  std::atomic<int> changes{0};
  // The counter goes up only after the body has decoded, so it shows whether a request got past
  // both the access check and the parser.
  server->Handle("POST", "/api/change", [&](const httplib::Request& req, httplib::Response&) -> ApiResult {
    auto body = decode(req);
    if (!body.ok()) return body.error();
    ++changes;
    return std::optional<base::OrderedJson>(base::OrderedJson{{"ok", true}});
  });
  // Running takes over the server, so the route is added before this point and later access goes
  // through run.server().
  Running run(std::move(server));
  const std::string port = std::to_string(run.port());
  const std::string host = "127.0.0.1:" + port;
  std::string launch = run.server().launchAddress();
  // The 7 is the length of "?token=", leaving just the token.
  std::string token = launch.substr(launch.find("?token=") + 7);
  ASSERT_EQ(token.size(), 64u);

  httplib::Client c("127.0.0.1", run.port());
  // The launch address works once.
  auto first = c.Get("/?token=" + token);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 303);
  EXPECT_EQ(first->get_header_value("Location"), "/");
  std::string set_cookie = first->get_header_value("Set-Cookie");
  EXPECT_TRUE(set_cookie.starts_with("kvn_" + port + "=")) << set_cookie;
  EXPECT_NE(set_cookie.find("; Path=/; HttpOnly; SameSite=Strict"), std::string::npos) << set_cookie;
  // The interface is served over plain HTTP, so the cookie is expected without the Secure
  // attribute.
  EXPECT_EQ(set_cookie.find("Secure"), std::string::npos);
  // Keeps the name=value pair before the first semicolon, which is what a browser sends back; the
  // attributes after it stay behind.
  const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
  const std::string session = cookie.substr(cookie.find('=') + 1);
  ASSERT_EQ(session.size(), 64u);

  // One byte over the limit, so the row tests the boundary itself.
  const std::string big(kMaxBody + 1, ' ');
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    httplib::Headers headers;
    std::string body;
    int status;
    std::string content_type;  // prefix
    std::string body_has;
  };
  const std::string page = "请通过 Kestrovan中心程序打开此页面。";
  // The expected body shows which check refused the request: the HTML page for a missing or wrong
  // token or session, plain text for a bad host or origin. A bad Host is answered in plain text
  // even when a token is present, so the host check comes first. Prefixing the port with 1 gives a
  // near miss: with port 40000 the cookie becomes kvn_140000, which must not match kvn_40000.
  const Case cases[] = {
      {"token used twice", "GET", "/?token=" + token, {}, "", 403, "text/html", page},
      {"unknown token", "GET", "/?token=" + std::string(64, 'a'), {}, "", 403, "text/html", page},
      {"empty token", "GET", "/?token=", {}, "", 403, "text/html", page},
      {"no cookie", "GET", "/api/info", {}, "", 403, "text/html", page},
      {"no cookie for the page", "GET", "/", {}, "", 403, "text/html", page},
      {"wrong cookie", "GET", "/api/info", {{"Cookie", "kvn_" + port + "=" + std::string(64, '0')}},
       "", 403, "text/html", page},
      {"cookie of another port", "GET", "/api/info",
       {{"Cookie", "kvn_1" + port + "=" + session}}, "", 403, "text/html", page},
      {"session as another cookie's value", "GET", "/api/info",
       {{"Cookie", "other=" + session}}, "", 403, "text/html", page},
      {"rebinding host name", "GET", "/api/info", {{"Cookie", cookie}, {"Host", "evil.example:" + port}},
       "", 403, "text/plain", "forbidden\n"},
      {"loopback on another port", "GET", "/api/info",
       {{"Cookie", cookie}, {"Host", "127.0.0.1:1" + port}}, "", 403, "text/plain", "forbidden\n"},
      {"host without port", "GET", "/api/info", {{"Cookie", cookie}, {"Host", "127.0.0.1"}}, "", 403,
       "text/plain", "forbidden\n"},
      {"token behind a bad host", "GET", "/?token=" + token, {{"Host", "evil.example:" + port}}, "",
       403, "text/plain", "forbidden\n"},
      {"post without origin", "POST", "/api/change", {{"Cookie", cookie}}, "{}", 403, "text/plain",
       "forbidden origin\n"},
      {"cross-origin post", "POST", "/api/change",
       {{"Cookie", cookie}, {"Origin", "http://evil.example"}}, "{}", 403, "text/plain",
       "forbidden origin\n"},
      {"origin of another port", "POST", "/api/change",
       {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:1" + port}}, "{}", 403, "text/plain",
       "forbidden origin\n"},
      {"post without cookie", "POST", "/api/change", {{"Origin", "http://" + host}}, "{}", 403,
       "text/html", page},
      {"oversized body", "POST", "/api/change", {{"Cookie", cookie}, {"Origin", "http://" + host}},
       big, 400, "application/json", "{\"error\":\"请求格式不对：请求内容超过 4 MiB\"}\n"},
      {"malformed body", "POST", "/api/change", {{"Cookie", cookie}, {"Origin", "http://" + host}},
       "{nope", 400, "application/json", "{\"error\":\"请求格式不对："},
      {"path outside the files", "GET", "/../../etc/passwd", {{"Cookie", cookie}}, "", 404,
       "text/plain", "404 page not found\n"},
      {"encoded path outside the files", "GET", "/assets/..%2f..%2fetc%2fpasswd", {{"Cookie", cookie}},
       "", 404, "text/plain", "404 page not found\n"},
      {"missing file", "GET", "/assets/none.js", {{"Cookie", cookie}}, "", 404, "text/plain",
       "404 page not found\n"},
      {"unknown api", "GET", "/api/nothing", {{"Cookie", cookie}}, "", 404, "text/plain",
       "404 page not found\n"},
      {"instance handshake by GET", "GET", "/instance/open", {}, "", 403, "text/plain", "forbidden\n"},
      {"instance handshake without key", "POST", "/instance/open", {}, "", 403, "text/plain",
       "forbidden\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A fresh client for each row keeps connection state left by one refusal from affecting the
    // next.
    httplib::Client cl("127.0.0.1", run.port());
    httplib::Request req;
    req.method = k.method;
    req.path = k.path;
    req.headers = k.headers;
    req.body = k.body;
    if (!k.body.empty()) req.headers.emplace("Content-Type", "application/json");
    auto res = cl.send(req);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, k.status);
    EXPECT_TRUE(res->get_header_value("Content-Type").starts_with(k.content_type))
        << res->get_header_value("Content-Type");
    EXPECT_NE(res->body.find(k.body_has), std::string::npos) << res->body;
    // The protective headers are required on refusals as well, not just on pages that are served.
    EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY");
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
  }
  // The malformed body does pass the access check, but decode fails before the increment, so it
  // leaves the count at zero too.
  EXPECT_EQ(changes.load(), 0) << "a refused request changed something";

  // And what is let through.
  struct Ok {
    std::string method, path;
    httplib::Headers headers;
    std::string content_type;
  };
  // Covers the tolerated variations: the session cookie between unrelated ones, and the localhost
  // and [::1] spellings of Host with the right port.
  const Ok oks[] = {
      {"GET", "/", {{"Cookie", cookie}}, "text/html; charset=utf-8"},
      {"GET", "/assets/app.js", {{"Cookie", cookie}}, "text/javascript; charset=utf-8"},
      {"GET", "/assets/style.css", {{"Cookie", "a=b; " + cookie + "; c=d"}}, "text/css; charset=utf-8"},
      {"GET", "/api/info", {{"Cookie", cookie}, {"Host", "localhost:" + port}},
       "application/json; charset=utf-8"},
      {"GET", "/api/info", {{"Cookie", cookie}, {"Host", "[::1]:" + port}},
       "application/json; charset=utf-8"},
      {"POST", "/api/change", {{"Cookie", cookie}, {"Origin", "http://" + host}},
       "application/json; charset=utf-8"},
  };
  for (const Ok& k : oks) {
    SCOPED_TRACE(k.method + " " + k.path);
    httplib::Request req;
    req.method = k.method;
    req.path = k.path;
    req.headers = k.headers;
    if (k.method == "POST") req.body = "{\"x\":1}";
    auto res = c.send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), k.content_type);
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"),
              "default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; "
              "form-action 'self'; frame-ancestors 'none'");
    EXPECT_EQ(res->get_header_value("Referrer-Policy"), "no-referrer");
  }
  // Exactly one row is a POST, so the handler must have run once.
  EXPECT_EQ(changes.load(), 1);
}

TEST(ServerTest, InfoAndErrorEnvelope) {
  auto server = NewServer();
  ASSERT_TRUE(server);
  // The captured word picks which kind of result the handler returns, so one route covers the
  // whole mapping from errors to status codes.
  server->Handle("GET", "/api/fail/([a-z]+)", [](const httplib::Request& req, httplib::Response&) -> ApiResult {
    std::string kind = req.matches[1];
    if (kind == "user") return UserError(409, "已经在收集");
    // The not-found error is wrapped in a longer message, yet 404 is expected, so the mapping has
    // to look through the wrapping. The plain error below has no such cause and falls to 400.
    if (kind == "missing") return base::Errorf("设备：{}", inventory::ErrNotFound());
    if (kind == "plain") return base::Error::New("出错了");
    return std::optional<base::OrderedJson>();  // the handler wrote its own answer
  });
  Running run(std::move(server));
  std::string cookie = run.Login();
  ASSERT_FALSE(cookie.empty());
  httplib::Client c("127.0.0.1", run.port());
  httplib::Headers h = {{"Cookie", cookie}};

  auto info = c.Get("/api/info", h);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
  EXPECT_NE(info->body.find("\"product\":\"Kestrovan Center\""), std::string::npos) << info->body;
  EXPECT_TRUE(info->body.ends_with("}\n"));

  // An empty body means only the status is compared.
  const std::tuple<std::string, int, std::string> cases[] = {
      {"user", 409, "{\"error\":\"已经在收集\"}\n"},
      {"missing", 404, ""},
      {"plain", 400, "{\"error\":\"出错了\"}\n"},
  };
  for (const auto& [kind, status, body] : cases) {
    auto res = c.Get("/api/fail/" + kind, h);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, status) << kind;
    if (!body.empty()) {
      EXPECT_EQ(res->body, body);
    }
  }
}

TEST(ServerTest, EventStreamDeliversInOrderAndDropsASlowWindow) {
  Options o;
  // Short enough for a keep-alive to arrive within the test's wait; the default is 15 seconds.
  o.ping_interval = 200ms;
  auto server = NewServer(o);
  ASSERT_TRUE(server);
  Running run(std::move(server));
  std::string cookie = run.Login();

  SseReader fast(run.port(), cookie);
  ASSERT_TRUE(fast.WaitEvents(1, 5s));
  EXPECT_EQ(fast.events()[0].name, "hello");
  EXPECT_EQ(fast.events()[0].data, "{}");
  EXPECT_TRUE(fast.WaitPings(1, 5s)) << "no keep-alive comment";

  // A window that never reads.
  int slow = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(run.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A small receive buffer, set before connecting, makes the unread stream back up to the server
  // sooner.
  int small = 4096;
  ::setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_EQ(::connect(slow, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Written by hand on a raw socket because a client library would read the response; this window
  // must connect and then never read.
  std::string req = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + run.server().port() +
                    "\r\nCookie: " + cookie + "\r\n\r\n";
  ASSERT_EQ(::send(slow, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  // Subscribing happens on a server thread after the request arrives, so this polls for up to 2
  // seconds (200 times 10 ms). Publishing earlier could miss the slow window.
  for (int i = 0; i < 200 && run.server().hub().Subscribers() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(run.server().hub().Subscribers(), 2u);
  EXPECT_EQ(run.server().clients(), 2);

  // 1500 events with 2000 bytes of padding come to about 3 MB, meant to overrun what the stalled
  // connection can buffer.
  const int kEvents = 1500;
  const std::string pad(2000, 'x');
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kEvents; ++i) {
    run.server().hub().Publish("task", base::OrderedJson{{"n", i}, {"pad", pad}});
  }
  auto publish_time = std::chrono::steady_clock::now() - start;
  // Publish must hand events over without waiting for a reader, or one stalled window would hold
  // up the work that reports progress.
  EXPECT_LT(publish_time, 5s) << "publishing waited on a window";

  // One more than was published, because the hello event comes first; that is also why event i is
  // found at index i + 1.
  ASSERT_TRUE(fast.WaitEvents(kEvents + 1, 60s)) << fast.events().size();
  auto got = fast.events();
  for (int i = 0; i < kEvents; ++i) {
    ASSERT_EQ(got[i + 1].name, "task");
    ASSERT_EQ(got[i + 1].data, base::Marshal(base::OrderedJson{{"n", i}, {"pad", pad}})) << i;
  }
  // The stalled window was dropped; the fast one is still there.
  EXPECT_EQ(run.server().hub().Subscribers(), 1u);
  ::close(slow);
  // The hub drops the subscriber at once, but the window count falls only when its stream ends, so
  // the test closes the socket and polls.
  for (int i = 0; i < 1000 && run.server().clients() != 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(run.server().clients(), 1);
}

// An open event stream has no natural end, so stopping must end it actively. Both the reader's end
// and the whole stop are held to 5 seconds, and a requested stop must not count as an error.
TEST(ServerTest, ShutdownEndsStreams) {
  auto server = NewServer();
  ASSERT_TRUE(server);
  auto run = std::make_unique<Running>(std::move(server));
  std::string cookie = run->Login();
  SseReader reader(run->port(), cookie);
  ASSERT_TRUE(reader.WaitEvents(1, 5s));
  auto start = std::chrono::steady_clock::now();
  run->Stop();
  EXPECT_TRUE(reader.WaitEnded(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(run->err()) << run->err().Text();
}

// Walks the idle exit through its states in order: no window yet, a window replaced in time, the
// last window closed during work, and the work finished. The log and the busy flag are declared
// before the server because it keeps references to them until it is destroyed.
TEST(ServerTest, IdleExitAfterTheLastWindowUnlessBusy) {
  testutil::SyncWriter log_out;
  base::Logger log(&log_out);
  std::atomic<bool> busy{false};
  Options o;
  o.idle_exit = 300ms;
  o.busy_recheck = 100ms;
  o.logger = &log;
  o.busy = [&] { return busy.load(); };
  auto server = NewServer(o);
  ASSERT_TRUE(server);
  Running run(std::move(server));
  std::string cookie = run.Login();

  // No countdown before the first window.
  std::this_thread::sleep_for(600ms);
  // The wait was twice the idle time, so a countdown started at launch would have fired by now.
  EXPECT_FALSE(run.server().idleFired());

  // Closing and reopening within the idle time keeps the program.
  {
    // Leaving the scope destroys the reader and so closes the window. The next reader has to
    // connect within the 300 ms idle time to cancel the countdown.
    SseReader w(run.port(), cookie);
    ASSERT_TRUE(w.WaitEvents(1, 5s));
  }
  SseReader again(run.port(), cookie);
  ASSERT_TRUE(again.WaitEvents(1, 5s));
  std::this_thread::sleep_for(1500ms);
  // 1500 ms is five idle periods, so a countdown that was not cancelled would show here.
  EXPECT_FALSE(run.server().idleFired());

  // The last window closes while a task runs: the program waits for it.
  busy = true;
  // Busy was set before closing, so the deadline can't pass while the server still sees no work.
  again.Close();
  // Waits up to 3 seconds for the notice, which marks the moment the idle time ran out and the
  // busy check held the exit back.
  for (int i = 0; i < 300 && log_out.str().find("还有收集任务在进行") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // Spans about five rechecks at 100 ms, enough to show that the server keeps waiting and doesn't
  // repeat the notice on each one.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(run.server().idleFired());
  std::string text = log_out.str();
  const std::string notice_text = "界面已关闭，还有收集任务在进行，完成后自动退出；期间再次运行程序会重新打开界面";
  size_t notice = text.find(notice_text);
  ASSERT_NE(notice, std::string::npos) << text;
  EXPECT_EQ(text.find(notice_text, notice + 1), std::string::npos) << "notice logged twice";

  busy = false;
  // Nothing calls Stop here, so the run can end only through the idle signal raised by a later
  // recheck.
  ASSERT_TRUE(run.WaitDone(5s)) << "no idle exit after the task ended";
  EXPECT_TRUE(run.server().idleFired());
  EXPECT_FALSE(run.err());
  EXPECT_NE(log_out.str().find("界面已关闭，程序退出"), std::string::npos);
}

// Zero turns off the countdown, not the explicit request: after 1500 ms without a window the
// server still runs, and shutdownIfIdle then ends it.
TEST(ServerTest, IdleExitZeroNeverExits) {
  Options o;
  o.idle_exit = base::Duration::zero();
  auto server = NewServer(o);
  ASSERT_TRUE(server);
  Running run(std::move(server));
  std::string cookie = run.Login();
  {
    SseReader w(run.port(), cookie);
    ASSERT_TRUE(w.WaitEvents(1, 5s));
  }
  EXPECT_FALSE(run.WaitDone(1500ms));
  EXPECT_FALSE(run.server().idleFired());
  EXPECT_TRUE(run.server().shutdownIfIdle()) << "no window and nothing busy";
  EXPECT_TRUE(run.WaitDone(5s));
}

TEST(ServerTest, ReopenAndShutdownIfIdle) {
  std::atomic<bool> busy{false};
  Options o;
  // Long enough that the countdown can't fire during the test, so any exit comes from
  // shutdownIfIdle.
  o.idle_exit = 30s;
  o.busy = [&] { return busy.load(); };
  auto server = NewServer(o);
  ASSERT_TRUE(server);
  Running run(std::move(server));
  std::string cookie = run.Login();

  // Each new launch address opens exactly one session.
  auto url = run.server().reopen();
  ASSERT_TRUE(url);
  std::string prefix = run.server().baseAddress() + "?token=";
  ASSERT_TRUE(url->starts_with(prefix));
  httplib::Client c("127.0.0.1", run.port());
  auto res = c.Get("/?token=" + url->substr(prefix.size()));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 303);
  // The new token leads to the same session value as the first login, so all windows share one
  // cookie and a later one doesn't log the earlier ones out.
  EXPECT_EQ(res->get_header_value("Set-Cookie").substr(0, cookie.size()), cookie);
  res = c.Get("/?token=" + url->substr(prefix.size()));
  EXPECT_EQ(res->status, 403);

  SseReader w(run.port(), cookie);
  ASSERT_TRUE(w.WaitEvents(1, 5s));
  EXPECT_FALSE(run.server().shutdownIfIdle()) << "a window is open";
  w.Close();
  // The server notices a closed stream with some delay. Without this wait, the next refusal could
  // come from the window still being counted instead of from the busy flag.
  for (int i = 0; i < 500 && run.server().clients() != 0; ++i) std::this_thread::sleep_for(10ms);
  busy = true;
  EXPECT_FALSE(run.server().shutdownIfIdle()) << "a task runs";
  busy = false;
  EXPECT_TRUE(run.server().shutdownIfIdle());
  // Asking again must still answer true, so a repeated request gets the same answer as the one
  // that started the exit.
  EXPECT_TRUE(run.server().shutdownIfIdle()) << "asked again while exiting";
  // An address handed out now would point at a server about to stop, so the result is empty.
  EXPECT_FALSE(run.server().reopen()) << "no new window from a program that is exiting";
  EXPECT_TRUE(run.WaitDone(5s));
}

}  // namespace
}  // namespace kestrov::ui

/*
 * Checks how a task record is read, how Retry-After values become durations, and how StartAction,
 * WaitTask and the downloads behave against a simulated Redfish device. A test scripts the replies
 * for a method and path, runs the call, then looks at the result, the recorded requests and the
 * pauses. The fixture's client notes each requested pause and returns at once, so polling costs no
 * waiting and the exact durations can be compared. The timeout test builds its own client with a
 * short real sleep, because there time has to pass.
 */
#include "redfish/task.h"

#include <gtest/gtest.h>

#include <mutex>

#include "testing/devsim/redfish_sim.h"

namespace kestrov::redfish {
namespace {

using devsim::HttpReply;
using devsim::RedfishSim;
using namespace std::chrono_literals;

// The parse result is dereferenced without a check, so s has to be valid JSON.
base::Json J(std::string_view s) { return *base::ParseJson(s); }

TEST(TaskRecordTest, StatePercentAndTexts) {
  // A PercentComplete of 0 must stay 0, distinct from an absent one, which gives -1. The Oem
  // percentage may be a number or text: " 45% " with blanks and sign reads as 45, while 120 is
  // outside 0..100 and counts as absent. Job states map onto task states, so Scheduled reads as
  // Running and RebootFailed as Exception.
  struct Case {
    const char* body;
    std::string state;
    int percent;
  } cases[] = {
      {R"({"TaskState":"Running","PercentComplete":0})", "Running", 0},
      {R"({"TaskState":"Running"})", "Running", -1},
      {R"({"JobState":"Scheduled","Oem":{"Dell":{"TaskPercentage":" 45% "}}})", "Running", 45},
      {R"({"JobState":"Running","Oem":{"Dell":{"TaskPercentage":120}}})", "Running", -1},
      {R"({"JobState":"Running","Oem":{"Dell":{"TaskPercentage":60}}})", "Running", 60},
      {R"({"JobState":"Failed"})", "Exception", -1},
      {R"({"JobState":"RebootFailed"})", "Exception", -1},
      {R"({"JobState":"CompletedWithErrors"})", "Completed", -1},
      {R"({"Name":"x"})", "", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Task t = Task::FromJson(J(c.body));
    EXPECT_EQ(t.State(), c.state);
    EXPECT_EQ(t.Percent(), c.percent);
  }
  // The first message has no text, so messageTexts falls back to its id "A.1"; the top-level
  // Message is ignored once Messages has entries.
  Task t = Task::FromJson(J(R"({"Message":"job msg","Messages":[{"MessageId":"A.1"},{"Message":"last","MessageId":"A.2"}]})"));
  EXPECT_EQ(t.Text(), "last");
  EXPECT_EQ(t.messageTexts(), (std::vector<std::string>{"A.1", "last"}));
  EXPECT_EQ(Task::FromJson(J(R"({"Message":"only"})")).messageTexts(), std::vector<std::string>{"only"});
  // An empty text in the last message is returned as it is; Text does not fall back to "m".
  EXPECT_EQ(Task::FromJson(J(R"({"Message":"m","Messages":[{"Message":""}]})")).Text(), "");
}

TEST(RetryAfterTest, SecondsAndTheThreeDateForms) {
  // A fixed clock makes the date cases exact: 08:50:37 less 08:49:37 is 60 s.
  auto now = std::chrono::system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(ParseRetryAfter("120", now), std::chrono::nanoseconds(120s));
  EXPECT_FALSE(ParseRetryAfter("0", now));
  EXPECT_FALSE(ParseRetryAfter("soon", now));
  EXPECT_FALSE(ParseRetryAfter("", now));
  EXPECT_EQ(ParseRetryAfter("Sun, 06 Nov 1994 08:50:37 GMT", now), std::chrono::nanoseconds(60s));
  // The older form has a two-digit year, and 94 must be read as 1994 for the result to be 30 s.
  EXPECT_EQ(ParseRetryAfter("Sunday, 06-Nov-94 08:50:07 GMT", now), std::chrono::nanoseconds(30s));
  EXPECT_EQ(ParseRetryAfter("Sun Nov  6 08:49:47 1994", now), std::chrono::nanoseconds(10s));
  EXPECT_FALSE(ParseRetryAfter("Sun, 06 Nov 1994 08:40:00 GMT", now));  // past
  // Huge values are clamped before they become a duration.
  const auto longest = std::chrono::nanoseconds(std::chrono::hours(366 * 24));
  // This many seconds fits in 64 bits but not once multiplied into nanoseconds, the next value
  // does not even fit as seconds, and the year 9999 is further off than 64-bit nanoseconds can
  // reach. The three must end at the 366-day cap instead of wrapping round.
  EXPECT_EQ(ParseRetryAfter("9223372036854775807", now), longest);
  EXPECT_EQ(ParseRetryAfter("99999999999999999999999", now), longest);
  EXPECT_EQ(ParseRetryAfter("Fri, 31 Dec 9999 23:59:59 GMT", now), longest);
}

class TaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = std::move(*RedfishSim::Start({.require_auth = false}));
    // The last argument stands in for sleeping. It returns ctx.Err(), so a canceled context still
    // stops a wait although no time passes.
    client = std::move(*Client::New(sim->base_url(), nullptr, "KestrovanCenter/t",
                                    [this](const base::Context& ctx, base::Duration d) {
                                      std::lock_guard lock(mu);
                                      pauses.push_back(d);
                                      return ctx.Err();
                                    }));
  }
  // Members are destroyed in reverse order, so the client goes before the simulator it talks to.
  std::unique_ptr<RedfishSim> sim;
  std::unique_ptr<Client> client;
  std::mutex mu;
  std::vector<base::Duration> pauses;
};

HttpReply WithLocation(int status, std::string body, std::string location) {
  HttpReply r = HttpReply::Json(status, std::move(body));
  if (!location.empty()) r.header.Set("Location", location);
  // A non-200 reply without a body also loses its Content-Type, so it looks like a bare 202.
  if (status != 200 && r.body.empty()) r.header.Del("Content-Type");
  return r;
}

TEST_F(TaskTest, StartActionMonitorRules) {
  // The replies cover the order in which a monitor is chosen. A Location header beats TaskMonitor
  // and is cut down to its path, TaskMonitor beats @odata.id, and a running task with neither
  // falls back to its own @odata.id. A completed task gives an empty monitor, and a 202 that names
  // no address is an error.
  sim->Script("POST", "/a", {WithLocation(202, R"({"TaskState":"Running","TaskMonitor":"/tm"})", "https://x/monitor/1")});
  sim->Script("POST", "/b", {HttpReply::Json(200, R"({"TaskState":"Running","TaskMonitor":"/tm/2","@odata.id":"/t/2"})")});
  sim->Script("POST", "/c", {HttpReply::Json(200, R"({"TaskState":"Completed","@odata.id":"/t/3"})")});
  sim->Script("POST", "/d", {WithLocation(202, "", "")});
  sim->Script("POST", "/e", {HttpReply::Json(200, R"({"TaskState":"Running","@odata.id":"/t/5"})")});
  struct Case {
    const char* path;
    std::string monitor;
    std::string err;
  } cases[] = {
      {"/a", "/monitor/1", ""},
      {"/b", "/tm/2", ""},
      {"/c", "", ""},
      {"/d", "", "设备接受了 /d，但没有给出任务地址"},
      {"/e", "/t/5", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    base::OrderedJson body;
    body["ShareType"] = "Local";
    auto r = StartAction(*client, base::Context(), c.path, &body);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->monitor, c.monitor);
  }
  EXPECT_EQ(sim->requests()[0].body, R"({"ShareType":"Local"})");
}

TEST_F(TaskTest, MonitorAnsweringWithTheFinalResult) {
  // A 202 with an empty body counts as still running, with percent -1 and no message.
  HttpReply pending;
  pending.status = 202;
  sim->Script("GET", "/tm", {pending, pending, pending, HttpReply::Json(200, R"({"Done":true})")});
  std::vector<std::string> progress;
  PollOptions o;
  o.progress = [&](const std::string& s, int p, const std::string& m) { progress.push_back(fmt::format("{}|{}|{}", s, p, m)); };
  auto out = WaitTask(*client, base::Context(), "/tm", o);
  ASSERT_FALSE(out.error) << out.error.Text();
  // The final 200 carries no task state, so it is taken as the produced result: the response is
  // kept and no task is set.
  EXPECT_FALSE(out.result.task);
  EXPECT_EQ(out.result.response->body, R"({"Done":true})");
  // Three identical pending answers lead to one progress call, and the default 5 s pause follows
  // each of them.
  EXPECT_EQ(progress, std::vector<std::string>{"Running|-1|"});
  EXPECT_EQ(pauses, (std::vector<base::Duration>{5s, 5s, 5s}));
}

TEST_F(TaskTest, ProgressOnChangeAndTerminalStates) {
  auto job = [](std::string state, int pct) {
    return HttpReply::Json(202, fmt::format(R"({{"Id":"JID_1","JobState":"{}","Message":"m{}","Oem":{{"Dell":{{"TaskPercentage":"{}%"}}}}}})", state, pct, pct));
  };
  // The repeated 10 is reported once, and the terminal answer ends the wait without a progress
  // call. CompletedWithErrors maps to Completed, so it is no error.
  sim->Script("GET", "/jobs/1", {job("Running", 10), job("Running", 10), job("Running", 50), job("CompletedWithErrors", 100)});
  std::vector<std::string> progress;
  PollOptions o;
  o.progress = [&](const std::string& s, int p, const std::string& m) { progress.push_back(fmt::format("{}|{}|{}", s, p, m)); };
  auto ok = WaitTask(*client, base::Context(), "/jobs/1", o);
  ASSERT_FALSE(ok.error) << ok.error.Text();
  EXPECT_EQ(ok.result.task->job_state, "CompletedWithErrors");
  EXPECT_EQ(progress, (std::vector<std::string>{"Running|10|m10", "Running|50|m50"}));

  sim->Script("GET", "/jobs/2", {HttpReply::Json(200, R"({"JobState":"RebootFailed","TaskStatus":"Critical","Message":"reboot failed"})")});
  auto failed = WaitTask(*client, base::Context(), "/jobs/2", {});
  ASSERT_TRUE(failed.error);
  const TaskError* te = base::As<TaskError>(failed.error);
  ASSERT_NE(te, nullptr);
  // The error carries the mapped state, not the raw RebootFailed.
  EXPECT_EQ(te->state, "Exception");
  EXPECT_EQ(te->status, "Critical");
  EXPECT_EQ(failed.error.Text(), "设备端任务 /jobs/2 以 Exception 状态结束：reboot failed");
  EXPECT_EQ(KindOf(failed.error), Kind::kTaskFailed);
  EXPECT_TRUE(failed.result.task);
}

TEST_F(TaskTest, FailedPollsAndVanishedMonitors) {
  auto busy = HttpReply::Json(503, "{}");
  // With max_failures at its default of 3, three failed polls in a row are tolerated and the
  // fourth ends the wait. Here the fourth succeeds; for /t/down it fails too, hence the count of 4
  // below.
  sim->Script("GET", "/t/flaky", {busy, busy, busy, HttpReply::Json(200, R"({"TaskState":"Completed"})")});
  EXPECT_FALSE(WaitTask(*client, base::Context(), "/t/flaky", {}).error);
  sim->Script("GET", "/t/down", {busy, busy, busy, busy});
  auto down = WaitTask(*client, base::Context(), "/t/down", {});
  EXPECT_TRUE(down.error.Text().starts_with("轮询任务 /t/down 连续失败 4 次：GET /t/down 返回 503 Service Unavailable"))
      << down.error.Text();
  EXPECT_EQ(sim->count("GET", "/t/down"), 4);
  // This path has no script and answers 404, which ends the wait after one request instead of
  // using up the allowed failures.
  auto gone = WaitTask(*client, base::Context(), "/t/none", {});
  ASSERT_NE(base::As<HTTPError>(gone.error), nullptr);
  EXPECT_EQ(base::As<HTTPError>(gone.error)->status_code, 404);
  EXPECT_EQ(sim->count("GET", "/t/none"), 1);
}

TEST_F(TaskTest, RetryAfterPauses) {
  auto running = [](std::string retry_after) {
    HttpReply r = HttpReply::Json(202, R"({"TaskState":"Running"})");
    r.header.Set("Retry-After", retry_after);
    return r;
  };
  // "120" is cut to the 30 s maximum, "0" and the past date fall back to the 5 s interval, and "2"
  // is honored although it is shorter than the interval.
  sim->Script("GET", "/t/ra", {running("120"), running("0"), running("Sun, 06 Nov 1994 08:49:37 GMT"), running("2"),
                               HttpReply::Json(200, R"({"TaskState":"Completed"})")});
  ASSERT_FALSE(WaitTask(*client, base::Context(), "/t/ra", {}).error);
  EXPECT_EQ(pauses, (std::vector<base::Duration>{30s, 5s, 5s, 2s}));
}

TEST_F(TaskTest, TimeOutAndCancel) {
  // Sleeping 20 ms whatever pause is asked for lets the 300 ms limit pass after about 15 polls,
  // far fewer than the 200 scripted replies.
  auto real = *Client::New(sim->base_url(), nullptr, "", [](const base::Context& ctx, base::Duration) {
    return ctx.Sleep(20ms);
  });
  HttpReply running = HttpReply::Json(202, R"({"TaskState":"Running"})");
  std::vector<HttpReply> many(200, running);
  sim->Script("GET", "/t/slow", many);
  PollOptions o;
  o.timeout = 300ms;
  auto slow = WaitTask(*real, base::Context(), "/t/slow", o);
  EXPECT_EQ(slow.error.Text(), "任务 /t/slow 超过 300ms 仍未完成：等待设备超时");
  EXPECT_EQ(KindOf(slow.error), Kind::kTimeout);
  EXPECT_TRUE(base::Is(slow.error, ErrTimeout()));

  auto [ctx, cancel] = base::WithCancel(base::Context());
  // Canceled before the wait starts, so the outcome must be a cancellation even though a timeout
  // is set as well.
  cancel();
  auto canceled = WaitTask(*real, ctx, "/t/slow", o);
  EXPECT_TRUE(base::Is(canceled.error, base::ErrCanceled()));
  EXPECT_EQ(KindOf(canceled.error), Kind::kCanceled);
}

class FailingWriter final : public base::Writer {
 public:
  base::Error Write(std::string_view d) override {
    // A chunk that would pass 100 bytes is refused whole and not counted. The 100000-byte file
    // therefore fails however it is split into chunks.
    if (n_ + d.size() > 100) return base::Error::New("disk full");
    n_ += d.size();
    return {};
  }

 private:
  size_t n_ = 0;
};

TEST_F(TaskTest, Downloads) {
  std::string zip(100000, 'z');
  sim->Script("GET", "/file", {HttpReply{.body = zip}});
  base::StringWriter out;
  auto ok = Download(*client, base::Context(), "/file", out);
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(ok->bytes, 100000);
  EXPECT_EQ(ok->sha256, base::Sha256Hex(zip));
  EXPECT_EQ(out.str(), zip);
  auto seen = sim->requests().back();
  EXPECT_EQ(seen.header.Get("Accept"), "*/*");
  EXPECT_FALSE(seen.header.Has("OData-Version"));

  // One byte fewer than declared must be noticed, or a cut-off file would pass as complete.
  sim->Script("GET", "/short", {HttpReply{.body = std::string(999, 'a'), .declared_length = 1000}});
  base::StringWriter sink;
  EXPECT_EQ(Download(*client, base::Context(), "/short", sink).error().Text(),
            "下载 /short 不完整：收到 999 字节，设备声明 1000 字节");

  // 206 lies in the success range but means only part of the file, so it must come back as an
  // HTTPError.
  sim->Script("GET", "/partial", {HttpReply{.status = 206, .body = "part"}});
  auto partial = Download(*client, base::Context(), "/partial", sink);
  ASSERT_NE(base::As<HTTPError>(partial.error()), nullptr);
  EXPECT_EQ(base::As<HTTPError>(partial.error())->status_code, 206);

  sim->Script("GET", "/file2", {HttpReply{.body = zip}});
  FailingWriter failing;
  auto broken = Download(*client, base::Context(), "/file2", failing);
  // The byte count in the text depends on chunk sizes, so only the start and end are compared.
  EXPECT_TRUE(broken.error().Text().starts_with("下载 /file2 中断（已收到 ")) << broken.error().Text();
  EXPECT_TRUE(broken.error().Text().ends_with("字节）：disk full"));

  sim->Script("POST", "/export", {HttpReply{.body = "PK"}});
  base::StringWriter posted;
  ASSERT_TRUE(DownloadAction(*client, base::Context(), "/export", nullptr, posted).ok());
  // A null body is sent as an empty JSON object, with the JSON content type.
  EXPECT_EQ(sim->requests().back().body, "{}");
  EXPECT_EQ(sim->requests().back().header.Get("Content-Type"), "application/json");
}

}  // namespace
}  // namespace kestrov::redfish

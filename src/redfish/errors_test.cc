/*
 * Checks how an error tree turns into a kind, an advice and a text. The kind table feeds KindOf
 * both bare and wrapped errors, so it covers the search through the tree as well as the mapping at
 * its end. The other tests step past both ends of the title and advice tables, show that a hint
 * changes the advice but not the text, and compare whole error strings. Rewording a message or an
 * advice text they quote therefore fails here.
 */
#include "redfish/errors.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "http/http.h"
#include "sshx/errors.h"

namespace kestrov::redfish {
namespace {

// The text is the same for both flags, so the rows using it prove that KindOf reads the NetError
// detail and not the words.
base::Error Net(bool timeout) {
  auto d = std::make_shared<http::NetError>();
  d->timeout = timeout;
  return base::Error::WithDetail("GET https://x/: boom", d);
}

// A hint with a real kind beats the error beneath it: 401 under kConfirm gives kConfirm. A hint of
// kUnknown decides nothing, so the 403 below it still gives kPermission. Among the gateway
// statuses 503 means busy but 504 means time-out.
TEST(KindOfTest, Table) {
  struct Case {
    const char* name;
    base::Error err;
    Kind want;
  } cases[] = {
      {"nil", {}, Kind::kUnknown},
      {"plain", base::Error::New("x"), Kind::kUnknown},
      {"hint wins", WithHint(NewHTTPError("GET", "/", 401, ""), Kind::kConfirm, "确认"), Kind::kConfirm},
      {"hint kind 0 over 403", WithHint(NewHTTPError("GET", "/", 403, ""), Kind::kUnknown, "h"), Kind::kPermission},
      {"timeout sentinel", base::Wrap(ErrTimeout(), "等待：") , Kind::kTimeout},
      {"deadline", base::Wrap(base::ErrDeadlineExceeded(), "x："), Kind::kTimeout},
      {"canceled", base::Wrap(base::ErrCanceled(), "x："), Kind::kCanceled},
      {"not supported", base::Wrap(ErrNotSupported(), "x："), Kind::kUnsupported},
      {"permission", ErrPermission(), Kind::kPermission},
      {"task", base::Wrap(NewTaskError("/t/1", "Exception", "Critical", {"m"}), "x："), Kind::kTaskFailed},
      {"ssh credentials", base::Errorf("{}（服务器拒绝了这个账号或密码）", sshx::ErrBadCredentials()), Kind::kAuth},
      {"ssh host key", sshx::NewHostKeyError("SHA256:a", "SHA256:b", "ssh-ed25519"), Kind::kHostKey},
      {"ssh password refused", sshx::ErrPasswordRefused(), Kind::kUnsupported},
      {"ssh algorithms", sshx::ErrNoCommonAlgorithm(), Kind::kUnsupported},
      {"wrapped 404", base::Wrap(NewHTTPError("GET", "/x", 404, ""), "读取："), Kind::kUnsupported},
      {"401", NewHTTPError("POST", "/s", 401, ""), Kind::kAuth},
      {"405", NewHTTPError("POST", "/s", 405, ""), Kind::kUnsupported},
      {"501", NewHTTPError("POST", "/s", 501, ""), Kind::kUnsupported},
      {"409", NewHTTPError("POST", "/s", 409, ""), Kind::kBusy},
      {"429", NewHTTPError("POST", "/s", 429, ""), Kind::kBusy},
      {"503", NewHTTPError("POST", "/s", 503, ""), Kind::kBusy},
      {"504", NewHTTPError("POST", "/s", 504, ""), Kind::kTimeout},
      {"500", NewHTTPError("POST", "/s", 500, ""), Kind::kUnknown},
      {"network time-out", Net(true), Kind::kTimeout},
      {"network", base::Wrap(Net(false), "登录："), Kind::kNetwork},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KindOf(c.err), c.want);
  }
}

TEST(KindTest, TitlesAdviceAndHints) {
  EXPECT_EQ(KindString(Kind::kAuth), "认证失败");
  EXPECT_EQ(KindHint(Kind::kBusy), "设备正在执行其他任务，稍后再试。");
  // The enum runs from 0 to 10 (kHostKey), so 11 and -1 are the nearest values outside it on
  // either side.
  EXPECT_EQ(KindString(static_cast<Kind>(11)), "");
  EXPECT_EQ(KindHint(static_cast<Kind>(-1)), "");
  base::Error plain = NewHTTPError("GET", "/", 401, "");
  EXPECT_EQ(Advice(plain), "检查账号和密码。为避免账号被锁定，工具不会自动重试。");
  // The kind still comes from the 401 here, yet the hint's own advice has to win over the advice
  // for that kind.
  base::Error hinted = base::Wrap(WithHint(plain, Kind::kUnknown, "先接受 EULA"), "收集：");
  EXPECT_EQ(HintOf(hinted), "先接受 EULA");
  EXPECT_EQ(Advice(hinted), "先接受 EULA");
  EXPECT_EQ(hinted.Text(), "收集：GET / 返回 401 Unauthorized");
  EXPECT_EQ(HintOf(plain), "");
}

// A filled ExtendedInfo list replaces code and message, while an empty one leaves them in use. In
// the third case the entry has an id but an empty text, so only the id is shown.
TEST(HTTPErrorTest, TextFromRedfishErrorBodies) {
  struct Case {
    const char* name;
    std::string body;
    std::string text;
  } cases[] = {
      {"extended info wins",
       R"({"error":{"code":"Base.1.0.GeneralError","message":"general","@Message.ExtendedInfo":[{"MessageId":"IDRAC.2.8.SRV085","Message":"EULA not accepted"}]}})",
       "POST /x 返回 400 Bad Request：EULA not accepted（IDRAC.2.8.SRV085）"},
      {"empty list keeps code and message",
       R"({"error":{"code":"Base.1.0.GeneralError","message":"general","@Message.ExtendedInfo":[]}})",
       "POST /x 返回 400 Bad Request：general（Base.1.0.GeneralError）"},
      {"single object as the list",
       R"({"error":{"code":"c","@Message.ExtendedInfo":{"MessageId":"M1","Message":""}}})",
       "POST /x 返回 400 Bad Request（M1）"},
      {"not JSON", "<html>oops</html>", "POST /x 返回 400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error e = NewHTTPError("POST", "/x", 400, c.body);
    EXPECT_EQ(e.Text(), c.text);
    // Ends the test here rather than letting the next line dereference null.
    ASSERT_NE(base::As<HTTPError>(e), nullptr);
    EXPECT_EQ(base::As<HTTPError>(e)->status_code, 400);
  }
}

TEST(TaskErrorTest, Text) {
  // The status "Critical" stays out of the text, and without messages the colon goes too.
  EXPECT_EQ(NewTaskError("/redfish/v1/TaskService/Tasks/1", "Exception", "Critical", {"a", "b"}).Text(),
            "设备端任务 /redfish/v1/TaskService/Tasks/1 以 Exception 状态结束：a；b");
  EXPECT_EQ(NewTaskError("/t", "Killed", "", {}).Text(), "设备端任务 /t 以 Killed 状态结束");
}

}  // namespace
}  // namespace kestrov::redfish

/*
 * Checks the error tree and the TRY macro used with Result. Sentinels and typed details are buried
 * under wrapping and then sought with Is and As, while texts are checked separately from
 * structure. Small chained functions show a value passing on and an error leaving early.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace kestrov::base {
namespace {

// The number lets a test tell which of several details As found.
struct StatusDetail final : ErrorDetail {
  explicit StatusDetail(int s) : status(s) {}
  int status;
};

// Not attached to any error here, so As must return null for it.
struct OtherDetail final : ErrorDetail {};

TEST(ErrorTest, NilErrorIsOkAndEmpty) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.Text(), "");
  EXPECT_TRUE(Is(e, Error()));
  EXPECT_FALSE(Is(e, Error::New("x")));
}

TEST(ErrorTest, SentinelsCompareByIdentityNotText) {
  Error a = Error::New("timeout");
  Error b = Error::New("timeout");
  EXPECT_TRUE(Is(a, a));
  EXPECT_FALSE(Is(a, b));
  Error copy = a;
  EXPECT_TRUE(Is(copy, a));
}

TEST(ErrorTest, IsAndAsThroughTwoLevelsOfWrapping) {
  Error sentinel = Error::New("操作超时");
  // Ends up two wraps down with the sentinel beneath it, so Is has to look one level deeper than
  // As.
  Error typed = Error::WithDetail("HTTP 503", std::make_shared<StatusDetail>(503), {sentinel});
  Error once = Wrap(typed, "读取：");
  Error twice = Errorf("登录：{}", once);
  // The sentinel's text is absent: WithDetail takes its text as given and adds nothing from the
  // causes.
  EXPECT_EQ(twice.Text(), "登录：读取：HTTP 503");
  EXPECT_TRUE(Is(twice, sentinel));
  EXPECT_TRUE(Is(twice, typed));
  const StatusDetail* d = As<StatusDetail>(twice);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->status, 503);
  EXPECT_EQ(As<OtherDetail>(twice), nullptr);
}

TEST(ErrorTest, TwoCauseErrorKeepsBoth) {
  Error first = Error::WithDetail("任务失败", std::make_shared<StatusDetail>(1));
  Error second = Error::New("找不到任务");
  Error both = Errorf("{}：{}", first, second);
  EXPECT_EQ(both.Text(), "任务失败：找不到任务");
  ASSERT_EQ(both.Causes().size(), 2u);
  EXPECT_TRUE(Is(both, first));
  EXPECT_TRUE(Is(both, second));
  EXPECT_EQ(As<StatusDetail>(both)->status, 1);
}

TEST(ErrorTest, ErrorfWithTextArgumentDoesNotWrap) {
  Error inner = Error::New("boom");
  Error e = Errorf("{}（{}）", inner, std::string("第 2 次"));
  EXPECT_EQ(e.Text(), "boom（第 2 次）");
  EXPECT_TRUE(Is(e, inner));
  // Text() passes a plain string, which CollectCause ignores, so no cause is recorded.
  Error text_only = Errorf("见 {}", inner.Text());
  EXPECT_FALSE(Is(text_only, inner));
}

TEST(ErrorTest, AsFindsFirstDetailDepthFirst) {
  Error left = Error::WithDetail("a", std::make_shared<StatusDetail>(1));
  Error right = Error::WithDetail("b", std::make_shared<StatusDetail>(2));
  Error outer = Error::WithDetail("outer", std::make_shared<StatusDetail>(3), {left, right});
  // An error's own detail is tried before those of its causes, hence 3; the Errorf error below has
  // none, so the left cause gives 1.
  EXPECT_EQ(As<StatusDetail>(outer)->status, 3);
  EXPECT_EQ(As<StatusDetail>(Errorf("{} {}", left, right))->status, 1);
}

Result<int> Half(int v) {
  if (v % 2 != 0) return Error::New("odd");
  return v / 2;
}

Result<int> Quarter(int v) {
  int h = TRY(Half(v));
  return TRY(Half(h));
}

Error CheckEven(int v) {
  // The value is dropped, but a failure still returns from here, converted to the Error result.
  TRY(Half(v));
  return {};
}

TEST(ResultTest, TryPropagatesErrorsAndYieldsValues) {
  // 8 halves to 4 and then to 2, while 6 halves to 3, on which the second call fails.
  EXPECT_EQ(*Quarter(8), 2);
  Result<int> r = Quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "odd");
  EXPECT_FALSE(CheckEven(4));
  EXPECT_EQ(CheckEven(3).Text(), "odd");
  EXPECT_EQ(Quarter(6).value_or(-1), -1);
}

}  // namespace
}  // namespace kestrov::base

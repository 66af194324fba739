#include "sshx/record.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"
#include "testing/tempdir.h"

namespace kestrov::sshx {
namespace {

TEST(RecordTest, ScrubbingPasswordAndHost) {
  struct Case {
    std::string host, password, in, want;
  } cases[] = {
      {"10.0.0.5", "s3cret", "ssh 10.0.0.5:22 pw s3cret, not 10.0.0.50", "ssh {{host}}:22 pw REDACTED, not 10.0.0.50"},
      {"", "s3cret", "10.0.0.5 s3cret", "10.0.0.5 REDACTED"},
      {"10.0.0.5", "", "10.0.0.5 s3cret", "{{host}} s3cret"},
  };
  for (const auto& c : cases) {
    Recorder r;
    r.begin(c.host, c.password);
    EXPECT_EQ(r.Scrub(c.in), c.want);
  }
}

TEST(RecordTest, OutputsAndLimits) {
  Recorder r(false, 10);
  r.begin("10.0.0.5", "pw");
  auto exact = r.exec("cat a", false);
  (void)exact.out->Write("0123456789");
  r.finish(exact, 0, {});
  auto over = r.exec("cat b # pw", true);
  (void)over.out->Write("0123456789A");
  (void)over.err->Write(std::string("bin\0pw", 6));
  r.finish(over, 2, {});
  auto cut = r.exec("cat c", false);
  (void)cut.out->Write("ab\xe4\xb8");  // ends inside a three-byte character
  r.finish(cut, -1, base::Error::New("执行命令：failed on 10.0.0.5"));
  r.Note("保活请求失败：pw");
  Record rec = r.Snapshot();
  ASSERT_EQ(rec.steps.size(), 4u);
  EXPECT_EQ(rec.steps[0].stdout_out.text, "0123456789");
  EXPECT_EQ(rec.steps[0].stdout_out.size, 0);
  EXPECT_EQ(rec.steps[0].exit, 0);
  EXPECT_EQ(rec.steps[1].command, "cat b # REDACTED");
  EXPECT_TRUE(rec.steps[1].stdin_given);
  EXPECT_TRUE(rec.steps[1].stdout_out.truncated);
  EXPECT_EQ(rec.steps[1].stdout_out.size, 11);
  EXPECT_EQ(rec.steps[1].stdout_out.sha256, base::Sha256Hex("0123456789A"));
  EXPECT_EQ(rec.steps[1].stdout_out.text, "0123456789A");  // first 512 bytes of the buffer
  EXPECT_EQ(rec.steps[1].stderr_out.base64, base::Base64Encode(std::vector<uint8_t>{'b', 'i', 'n', 0, 'R', 'E', 'D', 'A', 'C', 'T', 'E', 'D'}));
  EXPECT_EQ(rec.steps[2].stdout_out.text, "ab\xe4\xb8");
  EXPECT_FALSE(rec.steps[2].exit);
  EXPECT_EQ(rec.steps[2].error, "执行命令：failed on {{host}}");
  EXPECT_EQ(rec.steps[3].text, "保活请求失败：REDACTED");
}

// A secret that crosses the 512-byte cut of a long output must not survive
// in part: "s3cr" alone still gives the password away.
TEST(RecordTest, ScrubbedBeforeTheCut) {
  Recorder r(false, 600);
  r.begin("10.0.0.5", "s3cret");
  auto text = r.exec("cat", false);
  (void)text.out->Write(std::string(508, 'a') + "s3cret" + std::string(700, 'b'));
  (void)text.err->Write(std::string(505, 'a') + " 10.0.0.5 " + std::string(700, 'b'));
  r.finish(text, 0, {});
  auto binary = r.exec("cat", false);
  (void)binary.out->Write(std::string(1, '\0') + std::string(507, 'a') + "s3cret" + std::string(700, 'b'));
  r.finish(binary, 0, {});
  Record rec = r.Snapshot();
  EXPECT_EQ(rec.steps[0].stdout_out.text, std::string(508, 'a') + "REDA");
  EXPECT_EQ(rec.steps[0].stderr_out.text, std::string(505, 'a') + " {{host");
  auto raw = base::Base64Decode(rec.steps[1].stdout_out.base64);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(std::string(raw->begin(), raw->end()), std::string(1, '\0') + std::string(507, 'a') + "REDA");
}

TEST(RecordTest, MetadataOnlyAndFailedDial) {
  Recorder r(true);
  r.begin("h", "");
  auto silent = r.exec("true", false);
  r.finish(silent, 0, {});
  auto loud = r.exec("cat", false);
  (void)loud.out->Write("abc");
  r.finish(loud, 0, {});
  r.connected("", "", "", std::chrono::milliseconds(12), base::Error::New("连接 SSH 端口：refused by h"));
  Record rec = r.Snapshot();
  rec.note = "真机录制：kestrovan-center inspect";
  testing::TempDir dir;
  ASSERT_FALSE(rec.Save(dir.Join("r.json")));
  struct stat st;
  ASSERT_EQ(stat(dir.Join("r.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto j = *base::ParseOrderedJson(*base::ReadFile(dir.Join("r.json")));
  EXPECT_EQ(j["format"], "kestrov.sshrec/1");
  EXPECT_FALSE(j.contains("server_version"));
  EXPECT_FALSE(j.contains("host_key"));
  EXPECT_FALSE(j["steps"][0].contains("stdout"));
  EXPECT_EQ(j["steps"][0]["exit"], 0);
  EXPECT_EQ(base::Marshal(j["steps"][1]["stdout"]), R"({"size":3})");
  EXPECT_EQ(j["steps"][2]["kind"], "connect");
  EXPECT_EQ(j["steps"][2]["error"], "连接 SSH 端口：refused by {{host}}");
  EXPECT_EQ(j["steps"][2]["duration_ms"], 12);
}

}  // namespace
}  // namespace kestrov::sshx

/*
 * Drives a Recorder by hand, without a shell or a device, and checks the snapshot it returns. The
 * cases cover host scrubbing, the split into steps, the cutting of long output, the spent budget
 * and the saved file. Expected sizes follow from the head limit of 65536 bytes and the tail limits
 * of 4096 and 256, so a change to those constants has to be carried over here.
 */
#include "collect/netdev/netrec.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "testing/tempdir.h"

namespace kestrov::netdev {
namespace {

// A full stop counts as the end of a sentence only if no name goes on after it: "10.0.0.5. Next"
// is scrubbed, while "10.0.0.5.example.com" and "10.0.0.5.5" stay as they are.
TEST(ScrubHostTest, WholeTokensAndSentenceEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {"connected from 10.0.0.5.", "connected from {{host}}."},
      {"from 10.0.0.5. Next", "from {{host}}. Next"},
      {"wait... 10.0.0.5...", "wait... {{host}}..."},
      {"(10.0.0.5)", "({{host}})"},
      {"10.0.0.5.example.com", "10.0.0.5.example.com"},
      {"10.0.0.50 110.0.0.5 10.0.0.5.5 x10.0.0.5", "10.0.0.50 110.0.0.5 10.0.0.5.5 x10.0.0.5"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ScrubHost(in, "10.0.0.5"), want) << in;
}

// A login, enable and one command as the terminal drives them.
TEST(RecorderTest, StepsSecretsAndScrubbing) {
  Recorder r;
  // The third secret has only three characters, so Begin drops it and "abc" must survive in the
  // output below.
  r.Begin("10.0.0.5", {"Sup3rSecret", "En4ble-pw", "abc"});
  r.Connected("SSH-2.0-Cisco-1.25", " ssh-rsa SHA256:xyz \n");
  r.Received("\r\nUser Access Verification\r\n\r\nPassword: ");
  r.SentSecret();
  r.Received("\r\nsw1>");
  r.Sent("enable\n");
  r.Received("Password: ");
  r.SentSecret();
  r.Received("\r\nsw1#");
  r.Sent("show running-config\n");
  r.Received("hostname sw1\nenable secret 5 $1$a$bcd\nsnmp-server community PUBLIC RO\n"
             "logging host 10.0.0.5\nlast login from 10.0.0.5.\nabc is short; Sup3rSecret echoed\nsw1#");
  r.Note("正在收集 10.0.0.5 的日志");
  r.Fail(base::Error::New("登录 10.0.0.5 失败：Sup3rSecret"));
  NetRecord rec = r.Snapshot();

  EXPECT_EQ(rec.format, "kestrov.netrec/1");
  EXPECT_EQ(rec.server_version, "SSH-2.0-Cisco-1.25");
  EXPECT_EQ(rec.host_key, "ssh-rsa SHA256:xyz");
  EXPECT_EQ(rec.error, "登录 {{host}} 失败：REDACTED");
  // One step from Connected and one for each of the four sends; Received and Note add to the step
  // already open.
  ASSERT_EQ(rec.steps.size(), 5u);
  EXPECT_EQ(rec.steps[0].send, "");
  EXPECT_FALSE(rec.steps[0].secret);
  EXPECT_LT(rec.steps[0].at_ms, 1000);
  EXPECT_NE(rec.steps[0].output.text.find("User Access Verification"), std::string::npos);
  EXPECT_TRUE(rec.steps[1].secret);
  EXPECT_EQ(rec.steps[1].send, "");
  EXPECT_EQ(rec.steps[2].send, "enable\n");
  EXPECT_TRUE(rec.steps[3].secret);
  const Step& show = rec.steps[4];
  EXPECT_EQ(show.send, "show running-config\n");
  // Two mechanisms meet here: the redactor's rules put asterisks over configured values, and the
  // scrubbing afterwards replaces the known login secret and the host.
  EXPECT_EQ(show.output.text,
            "hostname sw1\nenable secret 5 ******\nsnmp-server community ****** RO\n"
            "logging host {{host}}\nlast login from {{host}}.\nabc is short; REDACTED echoed\nsw1#");
  EXPECT_FALSE(show.output.truncated);
  EXPECT_EQ(show.notes, (std::vector<std::string>{"正在收集 {{host}} 的日志"}));

  std::string json = base::Marshal(rec.ToJson());
  for (const char* secret : {"Sup3rSecret", "En4ble-pw", "10.0.0.5", "PUBLIC", "$1$a$bcd"}) {
    EXPECT_EQ(json.find(secret), std::string::npos) << secret;
  }
  // The banner step and both secret steps have an empty send, which ToJson leaves out.
  EXPECT_EQ(json.find("\"send\":\"\""), std::string::npos) << "empty send written";
}

TEST(RecorderTest, LongOutputKeepsLineAlignedHeadAndTail) {
  Recorder r;
  r.Begin("10.0.0.5", {});
  r.Connected("SSH-2.0-x", "");
  r.Sent("show tech-support\n");
  std::string out;
  for (int i = 0; i < 700; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    // Pads each line to 99 characters, so with its line feed it takes exactly 100 bytes and the
    // cuts are easy to work out.
    line += std::string(99 - line.size(), 'x');
    out += line + "\n";
  }
  ASSERT_EQ(out.size(), 70000u);
  // In uneven pieces, as a reader hands them on.
  for (size_t pos = 0; pos < out.size(); pos += 777) r.Received(std::string_view(out).substr(pos, 777));
  StepOutput o = r.Snapshot().steps.back().output;
  EXPECT_TRUE(o.truncated);
  EXPECT_EQ(o.size, 70000);
  EXPECT_EQ(o.sha256, base::Sha256Hex(out));
  EXPECT_EQ(o.text, out.substr(0, 65500));  // 655 whole lines within 64 KiB
  // Of the 4464 bytes past the head the last 4096 are kept; dropping the 96-byte partial line
  // leaves 40 lines.
  EXPECT_EQ(o.tail, out.substr(70000 - 4000));  // the whole lines of the last 4096 bytes
}

TEST(RecorderTest, SpentBudgetStillKeepsTheEndOfEachStep) {
  Recorder r(1000);
  r.Begin("h", {});
  r.Connected("SSH-2.0-x", "");
  r.Sent("a\n");
  // The head takes 1000 bytes and the tail 501, so this step is still stored whole. Charging all
  // 1501 leaves the budget at -501 for the next step.
  r.Received(std::string(1500, 'a') + "\n");  // more than the whole budget
  r.Sent("b\n");
  std::string out;
  for (int i = 0; i < 100; ++i) out += "row " + std::to_string(i) + "\n";
  r.Received(out);
  NetRecord rec = r.Snapshot();
  const StepOutput& last = rec.steps.back().output;
  EXPECT_TRUE(last.truncated);
  EXPECT_EQ(last.text, "");
  EXPECT_FALSE(last.tail.empty());
  // The rows come to 690 bytes. The last 256 begin inside a row, and without that fragment 36
  // rows, or 252 bytes, remain.
  EXPECT_LE(last.tail.size(), 256u);
  EXPECT_TRUE(out.ends_with(last.tail));
  EXPECT_EQ(last.tail.find("row 99\n") + 7, last.tail.size());
}

TEST(RecorderTest, SaveIsOwnerOnlyJSON) {
  testing::TempDir dir;
  Recorder r;
  r.Begin("10.0.0.5", {"Sup3rSecret"});
  r.Connected("SSH-2.0-x", "");
  NetRecord rec = r.Snapshot();
  rec.note = "真机录制：Kestrovan Center 界面收集";
  std::string path = dir.Join("rec.netrec.json");
  // An Error tests true when it holds a failure, so false means that the file was written.
  ASSERT_FALSE(rec.Save(path));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text.ok());
  // Also pins the key order: format comes first, then the note, which the caller sets on the
  // snapshot.
  EXPECT_TRUE(text->starts_with("{\n  \"format\": \"kestrov.netrec/1\",\n  \"note\": "));
  EXPECT_TRUE(text->ends_with("}\n"));
}

}  // namespace
}  // namespace kestrov::netdev

/*
 * Runs a job's save against a temporary directory and checks what ends up on disk: folder name,
 * stored file, manifest and progress events. The fixture ties one store, one job and an event list
 * together and fixes the time of day, so that folder names can be predicted. Bytes enter a save
 * through a write callback, which lets a test supply a zip, an error, a simulated download or a
 * writer that hangs. Clean-up is checked with a killed child process and with folders built by
 * hand. Name cleaning, batch ids and display texts are tested in tables without a save.
 */
#include "collect/collect.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "redfish/task.h"
#include "testing/devsim/redfish_sim.h"
#include "testing/tempdir.h"

namespace kestrov::collect {
namespace {

namespace fs = std::filesystem;

// Keeps today's date and replaces only the time of day. Folder names then end in -0905, and a test
// gets the date part by calling this again. The 30 seconds do not show in the name.
base::SysTime At0905() {
  // 09:05 local time today.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_hour = 9;
  tm.tm_min = 5;
  tm.tm_sec = 30;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Builds a real archive with the zip command, which must be on the PATH. The bytes come back by
// value, so callers do not depend on the temporary directory.
std::string ZipBytes() {
  testing::TempDir d;
  std::ofstream(d.Join("x.txt")) << "content";
  EXPECT_EQ(std::system(("cd " + d.path() + " && zip -q x.zip x.txt").c_str()), 0);
  return *base::ReadFile(d.Join("x.zip"));
}

// The callback holds its own copy of the data, since callers pass temporaries such as
// Writes(ZipBytes()). All of it goes out in one Write, so an empty string gives a download of zero
// bytes.
WriteFunc Writes(std::string data) {
  return [data](base::Writer& w) { return w.Write(data); };
}

// Declaration order matters: out must exist before store, which takes its path. The job keeps a
// pointer to store, and the progress callback appends to events through this, so events add up
// over all saves of one test.
struct JobFixture : ::testing::Test {
  testing::TempDir out;
  Store store{out.path(), "某某 医院", {"Kestrovan Center", "0.1.0-beta.1"}, "", At0905};
  Job job;
  std::vector<Event> events;
  void SetUp() override {
    job.store = &store;
    job.device = {.vendor = "Dell", .model = "PowerEdge R750", .serial = "ABC1234", .address = "10.0.0.5",
                  .controller = {"iDRAC", "7.00.00.00"}};
    job.progress = [this](const Event& e) { events.push_back(e); };
  }
};

using SaveTest = JobFixture;

TEST_F(SaveTest, FolderLayoutAndManifest) {
  std::string zip = ZipBytes();
  // The name asks for a place two folders up. Only its last component may survive, so the file
  // must land inside want_dir.
  auto r = job.Save({"dell.idrac.tsr", "redfish-oem", {}}, "../../TSR_20241101.zip", Writes(zip));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  std::string date = base::LocalYYYYMMDD(At0905());
  // The parts are vendor, model, serial, the last piece of the log type and the stamp, joined by
  // underscores. PowerEdge R750 loses its space, and dell.idrac.tsr gives tsr.
  std::string want_dir = out.path() + "/某某医院/" + date + "/Dell_PowerEdgeR750_ABC1234_tsr_" + date + "-0905";
  EXPECT_EQ(r->dir, want_dir);
  EXPECT_EQ(r->path, want_dir + "/TSR_20241101.zip");
  EXPECT_EQ(*base::ReadFile(r->path), zip);
  EXPECT_FALSE(fs::exists(r->path + ".part"));
  struct stat st;
  ASSERT_EQ(stat(r->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(stat(want_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // The ordered parser keeps the keys as they stand in the file, so the list below also checks
  // their order. A parser that sorts keys would hide a change.
  auto m = *base::ParseOrderedJson(*base::ReadFile(want_dir + "/manifest.json"));
  std::vector<std::string> keys;
  for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "tool", "collected_at", "customer", "batch_id", "device",
                                            "log", "files", "redaction"}));
  EXPECT_EQ(m["schema"], "kestrov.manifest/1");
  // The manifest keeps the customer name as given, with its space, while the folder name drops it.
  EXPECT_EQ(m["customer"], "某某 医院");
  EXPECT_EQ(m["batch_id"], store.BatchID());
  EXPECT_EQ(m["device"]["type"], "server");
  EXPECT_EQ(m["device"]["mgmt_ip"], "10.0.0.5");
  // The fixture sets no hostname and the save names no time range. Both keys must be absent, not
  // present with an empty value.
  EXPECT_FALSE(m["device"].contains("hostname"));
  EXPECT_EQ(m["device"]["controller"]["type"], "iDRAC");
  EXPECT_FALSE(m["log"].contains("range"));
  EXPECT_EQ(m["files"][0]["sha256"], base::Sha256Hex(zip));
  EXPECT_EQ(m["files"][0]["size"], zip.size());
  EXPECT_EQ(m["files"][0]["role"], "main");
  EXPECT_EQ(base::Marshal(m["redaction"]), R"({"applied":false})");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().stage, Stage::kVerify);
  EXPECT_EQ(events.back().message, "检查文件完整性");

  // The same device again in the same minute.
  auto second = job.Save({"dell.idrac.tsr", "redfish-oem", {}}, "TSR.zip", Writes(zip));
  ASSERT_TRUE(second.ok());
  // A taken folder name gets a counter, so the second result sits beside the first instead of
  // overwriting it.
  EXPECT_EQ(second->dir, want_dir + "-2");
}

// What is not known leaves no empty part in the folder name, and a model
// that names its vendor does not repeat it.
TEST_F(SaveTest, FolderNamesOfDevicesKnownInPart) {
  const std::string day = out.path() + "/某某医院/" + base::LocalYYYYMMDD(At0905()) + "/";
  const std::string stamp = base::LocalYYYYMMDD(At0905()) + "-0905";
  // A missing part drops out together with its underscore: with only the vendor known the name is
  // Redfish_snapshot_ plus the stamp, and with nothing known it starts at snapshot. The HPE model
  // loses both its leading vendor word and its spaces, giving CRAYEX425(MILAN).
  struct Case {
    Device device;
    std::string want;
  } cases[] = {
      {{.vendor = "Redfish"}, "Redfish_snapshot_" + stamp},
      {{.vendor = "Redfish", .serial = "S1"}, "Redfish_S1_snapshot_" + stamp},
      {{.vendor = "HPE", .model = "HPE CRAY EX425 (MILAN)", .serial = "X9"}, "HPE_CRAYEX425(MILAN)_X9_snapshot_" + stamp},
      {{}, "snapshot_" + stamp},
  };
  for (const auto& c : cases) {
    job.device = c.device;
    auto r = job.Save({"redfish.snapshot", "redfish", {}}, "snapshot.txt", Writes("text"));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->dir, day + c.want);
  }
}

// An empty download and a writer's own error must leave nothing on disk. A file that arrives but
// fails its content check is kept without a manifest, so the user still has the bytes.
TEST_F(SaveTest, FailuresTable) {
  base::Error download_failed = base::Error::New("下载 /x 中断（已收到 10 字节）：boom");
  // The gzip case passes the length 4 because the header ends in a zero byte, where a plain C
  // string would stop after three. With "cut" added the file has 7 bytes. Its name, report.bin,
  // does not say gzip; only the leading bytes do.
  struct Case {
    const char* name;
    std::string file;
    WriteFunc write;
    std::string err_prefix;
    bool folder_kept;
  } cases[] = {
      {"empty download", "a.zip", Writes(""), "设备返回的文件是空的", false},
      {"download error passes through", "a.zip", [&](base::Writer&) { return download_failed; }, "下载 /x 中断", false},
      {"damaged gzip kept without manifest", "report.bin", Writes(std::string("\x1f\x8b\x08\x00", 4) + "cut"),
       "文件已保存到 ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = job.Save({"x.y.dump", "redfish-oem", {}}, c.file, c.write);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Text().starts_with(c.err_prefix)) << r.error().Text();
    std::string date_dir = out.path() + "/某某医院/" + base::LocalYYYYMMDD(At0905());
    // A failed save leaves no empty customer or day folder behind.
    EXPECT_EQ(fs::exists(out.path() + "/某某医院"), c.folder_kept);
    // With no folder kept, date_dir does not exist and the directory_iterator below would throw.
    if (!c.folder_kept) continue;
    size_t folders = 0;
    for (const auto& e : fs::directory_iterator(date_dir)) {
      ++folders;
      EXPECT_TRUE(c.folder_kept);
      EXPECT_FALSE(fs::exists(e.path() / "manifest.json"));
      EXPECT_TRUE(fs::exists(e.path() / c.file));
      fs::remove_all(e.path());
    }
    EXPECT_EQ(folders, 1u);
    // Removes the customer folder as well, so that the next existence check is not answered by
    // leftovers of this case.
    fs::remove_all(out.path() + "/某某医院");
  }
  // Folders that were there before stay, even when empty.
  fs::create_directories(out.path() + "/某某医院/" + base::LocalYYYYMMDD(At0905()));
  ASSERT_FALSE(job.Save({"a.b", "m", {}}, "x.zip", [&](base::Writer&) { return download_failed; }).ok());
  EXPECT_TRUE(fs::exists(out.path() + "/某某医院/" + base::LocalYYYYMMDD(At0905())));
  auto r = job.Save({"a.b", "m", {}}, "x.zip", [&](base::Writer&) { return download_failed; });
  EXPECT_TRUE(r.error().SameAs(download_failed));  // its kind survives
}

// What was gathered beside the driver's work joins its attachments once,
// with its warnings in the result.
TEST_F(SaveTest, ExtrasJoinTheFirstSave) {
  // Counts the calls over both saves. The final value of 1 shows that the first save used the
  // callback up.
  int calls = 0;
  job.extras = [&calls](std::vector<std::string>& warnings) {
    ++calls;
    warnings.push_back("证据快照不完整：1 个资源没有读到（详见快照里的 snapshot.json）");
    return std::vector<Attachment>{{"redfish_snapshot.zip", "PK"}};
  };
  auto r = job.Save({"dell.idrac.tsr", "redfish-oem", {}}, "tsr.zip", Writes(ZipBytes()), {{"notes.txt", "n"}});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  std::vector<std::string> names;
  for (const auto& f : r->manifest.files) names.push_back(f.name + "/" + f.role);
  // The order is fixed: the main file, the attachments passed to Save, then those from extras.
  EXPECT_EQ(names, (std::vector<std::string>{"tsr.zip/main", "notes.txt/extra", "redfish_snapshot.zip/extra"}));
  EXPECT_EQ(r->warnings, std::vector<std::string>{"证据快照不完整：1 个资源没有读到（详见快照里的 snapshot.json）"});
  auto again = job.Save({"dell.idrac.tsr", "redfish-oem", {}}, "tsr.zip", Writes(ZipBytes()));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->manifest.files.size(), 1u);
  EXPECT_EQ(calls, 1);
}

// Attachment names are cleaned first and compared without regard to case. notes.TXT loses to the
// earlier Notes.txt, whose content n1 stays, and hpe.AHS loses to the main file. The empty
// attachment is dropped, ../x/info.json shrinks to info.json, and MANIFEST.JSON becomes log.bin so
// that it cannot replace the real manifest.
TEST_F(SaveTest, AttachmentRules) {
  auto r = job.Save({"hpe.ilo.ahs", "redfish-oem", {"2024-01-01T00:00:00+08:00", ""}}, "HPE.ahs", Writes("data"),
                    {{"Notes.txt", "n1"}, {"notes.TXT", "n2"}, {"hpe.AHS", "same as main"}, {"empty.txt", ""},
                     {"../x/info.json", "{}"}, {"MANIFEST.JSON", "evil"}});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  std::vector<std::string> names;
  for (const auto& f : r->manifest.files) names.push_back(f.name + "/" + f.role);
  EXPECT_EQ(names, (std::vector<std::string>{"HPE.ahs/main", "Notes.txt/extra", "info.json/extra", "log.bin/extra"}));
  EXPECT_EQ(*base::ReadFile(r->dir + "/Notes.txt"), "n1");
  auto m = *base::ParseJson(*base::ReadFile(r->dir + "/manifest.json"));
  // The end of the range was given empty, so the object holds from alone and no empty to.
  EXPECT_EQ(m["log"]["range"], base::Json::parse(R"({"from":"2024-01-01T00:00:00+08:00"})"));
}

// safePart cleans one part of a folder name: white space goes, underscores and slashes become
// dashes, since the underscore separates parts, and the result is cut to the given length.
// safeFileName keeps spaces and underscores, takes what follows the last slash or backslash, and
// falls back to log.bin when nothing usable is left.
TEST(SafeNamesTest, Table) {
  EXPECT_EQ(safePart("某某 医院", 60), "某某医院");
  EXPECT_EQ(safePart("Model_X/Y:Z", 40), "Model-X-Y-Z");
  EXPECT_EQ(safePart(std::string(50, 's'), 40), std::string(40, 's'));
  EXPECT_EQ(safePart("..Dell..", 20), "Dell");
  EXPECT_EQ(safePart("-a b\tc-", 20), "abc");
  EXPECT_EQ(safePart("", 20), "");
  EXPECT_EQ(safeFileName("../../etc/passwd"), "passwd");
  EXPECT_EQ(safeFileName("C:\\logs\\tsr.zip"), "tsr.zip");
  EXPECT_EQ(safeFileName("MANIFEST.JSON"), "log.bin");
  EXPECT_EQ(safeFileName(""), "log.bin");
  EXPECT_EQ(safeFileName(" ..a*b?.zip. "), "a-b-.zip");
  EXPECT_EQ(safeFileName("my report_1.zip"), "my report_1.zip");
  // Names Windows keeps for devices, with or without an extension.
  struct Case {
    const char *in, *part, *file;
  } reserved[] = {
      {"CON", "CON-", "CON-"},           {"nul.txt", "nul-.txt", "nul-.txt"}, {"Com1", "Com1-", "Com1-"},
      {"lpt9.log", "lpt9-.log", "lpt9-.log"}, {"AUX", "AUX-", "AUX-"},      {"prn.a.b", "prn-.a.b", "prn-.a.b"},
      {"COM10", "COM10", "COM10"},       {"Console", "Console", "Console"},  {"com0", "com0", "com0"},
  };
  // The text before the first dot decides, in any case, and the dash goes right after it: prn.a.b
  // becomes prn-.a.b. COM10, Console and com0 only resemble reserved names and stay as they are.
  for (const auto& c : reserved) {
    EXPECT_EQ(safePart(c.in, 60), c.part) << c.in;
    EXPECT_EQ(safeFileName(c.in), c.file) << c.in;
  }
}

TEST(StoreTest, BatchIDIsMadeOnceUnderConcurrency) {
  Store s("/tmp", "", {});
  std::vector<std::string> ids(8);
  {
    // The jthreads join when this block ends, so every id is written before the checks read them.
    std::vector<std::jthread> threads;
    // The index is captured by value because the loop goes on changing i. Each thread writes its
    // own slot, so the vector needs no lock.
    for (size_t i = 0; i < ids.size(); ++i) threads.emplace_back([&, i] { ids[i] = s.BatchID(); });
  }
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  // 36 characters is the length of a UUID in its usual text form.
  EXPECT_EQ(ids[0].size(), 36u);
  Store given("/tmp", "", {}, "fixed");
  EXPECT_EQ(given.BatchID(), "fixed");
  EXPECT_EQ(StageString(Stage::kGenerating), "设备生成中");
  // A stage value without a name of its own gives a fallback text.
  EXPECT_EQ(StageString(static_cast<Stage>(9)), "未知");
}

}  // namespace
}  // namespace kestrov::collect

namespace kestrov::collect {
namespace {

// A download from the simulator's disk straight into a result folder.
TEST_F(SaveTest, DownloadIntoResultFolder) {
  auto sim = std::move(*devsim::RedfishSim::Start({.require_auth = false}));
  testing::TempDir files;
  std::string zip = ZipBytes();
  std::ofstream(files.Join("tsr.zip"), std::ios::binary) << zip;
  sim->ServeFile("POST", "/export", files.Join("tsr.zip"), {});
  // The reply sends the whole zip but declares 10 bytes more, so the transfer ends before the
  // declared length is reached.
  sim->ServeFile("POST", "/short", files.Join("tsr.zip"), {.short_by = 10});
  auto client = std::move(*redfish::Client::New(sim->base_url()));
  auto download = [&](const char* path) {
    // path is captured by value because this callback outlives the call that made it. The client
    // is captured by reference and lives to the end of the test.
    return [&, path](base::Writer& w) -> base::Error {
      auto d = redfish::DownloadAction(*client, base::Context(), path, nullptr, w);
      return d.ok() ? base::Error() : d.error();
    };
  };
  auto ok = job.Save({"dell.idrac.tsr", "redfish-oem", {}}, "tsr.zip", download("/export"));
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(ok->manifest.files[0].sha256, base::Sha256Hex(zip));
  auto cut = job.Save({"dell.idrac.tsr", "redfish-oem", {}}, "tsr.zip", download("/short"));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().Text(), fmt::format("下载 /short 不完整：收到 {} 字节，设备声明 {} 字节", zip.size(), zip.size() + 10));
  // The first result holds the plain folder name, so the failed save would have used the one
  // ending in -2. That folder must be gone.
  EXPECT_FALSE(fs::exists(ok->dir + "-2"));

  // The declared length reaches a writer that asks for it.
  struct Sized : base::Writer, base::SizeHint {
    base::Error Write(std::string_view) override { return {}; }
    void Expect(int64_t n) override { total = n; }
    // Starts at -1, so that a hint that never came cannot pass for a length.
    int64_t total = -1;
  } sized;
  ASSERT_TRUE(redfish::DownloadAction(*client, base::Context(), "/export", nullptr, sized).ok());
  EXPECT_EQ(sized.total, static_cast<int64_t>(zip.size()));
}

// A long transfer reports its byte count about once a second.
TEST_F(SaveTest, TransferProgress) {
  std::string zip = ZipBytes();
  auto r = job.Save({"dell.idrac.tsr", "redfish-oem", {}}, "tsr.zip", [&](base::Writer& w) -> base::Error {
    // The length is offered only if the writer takes hints. Without it the progress text would
    // have no total to show.
    if (auto* hint = dynamic_cast<base::SizeHint*>(&w)) hint->Expect(static_cast<int64_t>(zip.size()));
    for (char c : zip) {
      TRY(w.Write(std::string_view(&c, 1)));
      // Spreads the transfer over about 1.3 seconds, just past the one-second report interval. A
      // zip of 160 bytes, for example, would sleep 8125 microseconds after each byte.
      std::this_thread::sleep_for(std::chrono::microseconds(1300000 / zip.size()));
    }
    return {};
  });
  ASSERT_TRUE(r.ok()) << r.error().Text();
  std::vector<Event> transfers;
  for (const auto& e : events) {
    if (e.transfer) transfers.push_back(e);
  }
  ASSERT_FALSE(transfers.empty());
  EXPECT_EQ(transfers[0].stage, Stage::kDownload);
  // The archive is so small that both figures round to 0.0 MB, and only the shape of the text can
  // be checked here.
  EXPECT_TRUE(transfers[0].message.starts_with("已收到 0.0 MB / 0.0 MB，")) << transfers[0].message;
  EXPECT_TRUE(transfers[0].message.ends_with(" MB/s")) << transfers[0].message;
  // One MB is 1048576 bytes, so 3 << 20 reads as 3.0. A total of -1 means unknown and leaves out
  // the second figure.
  EXPECT_EQ(transferText(3 << 20, 10 << 20, 1.5 * 1048576), "已收到 3.0 MB / 10.0 MB，1.5 MB/s");
  EXPECT_EQ(transferText(3 << 20, -1, 0), "已收到 3.0 MB，0.0 MB/s");
}

}  // namespace
}  // namespace kestrov::collect

namespace kestrov::collect {
namespace {

// A field of blanks counts as unknown, just like an empty one. When no field is left, the brackets
// go too.
TEST(IdentifiedTextTest, LeavesOutWhatIsUnknown) {
  struct Case {
    std::string vendor, model, serial, firmware, want;
  } cases[] = {
      {"Huawei", "RH2288 V3", "2102311", "3.12", "识别为 Huawei RH2288 V3（序列号 2102311，BMC 固件 3.12）"},
      {"Huawei", "", "", "3.12", "识别为 Huawei（BMC 固件 3.12）"},
      {"Huawei", " ", " ", "", "识别为 Huawei"},
      {"Dell", "PowerEdge R750", "", "7.00", "识别为 Dell PowerEdge R750（BMC 固件 7.00）"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IdentifiedText(c.vendor, c.model, {{"序列号", c.serial}, {"BMC 固件", c.firmware}}), c.want);
  }
  // An empty label prints its value alone, while an empty value drops the whole entry.
  EXPECT_EQ(IdentifiedText("Cisco", "C921-4P", {{"序列号", ""}, {"", "IOS 15.8(3)M3b"}}),
            "识别为 Cisco C921-4P（IOS 15.8(3)M3b）");
  // A model that already names the vendor does not repeat it.
  EXPECT_EQ(IdentifiedText("HPE", "HPE CRAY EX425 (MILAN)", {}), "识别为 HPE CRAY EX425 (MILAN)");
}

// The vendor is matched without regard to case and removed along with the space or dash after it:
// huawei-S5720 under Huawei leaves S5720.
TEST(ModelAfterVendorTest, Table) {
  struct Case {
    std::string vendor, model, want;
  } cases[] = {
      {"HPE", "HPE CRAY EX425 (MILAN)", "CRAY EX425 (MILAN)"},
      {"Huawei", "huawei-S5720", "S5720"},
      {"Dell", "Dellwood 5", "Dellwood 5"},  // not a word of its own
      {"HPE", "HPE", "HPE"},                 // nothing would be left
      {"", "R750", "R750"},
      {"Lenovo", "ThinkSystem SR650", "ThinkSystem SR650"},
  };
  for (const auto& c : cases) EXPECT_EQ(ModelAfterVendor(c.vendor, c.model), c.want) << c.model;
}

}  // namespace
}  // namespace kestrov::collect

namespace kestrov::collect {
namespace {

// A save killed half-way leaves its .part file and a folder without a
// manifest; the clean-up removes exactly those, and only once the saving
// process is gone.
TEST_F(SaveTest, KilledSaveIsCleanedUpAndNothingElse) {
  // The pipe lets the parent wait until the child is in the middle of its write, instead of
  // guessing with a sleep.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    (void)job.Save({"dell.idrac.tsr", "redfish-oem", {}}, "sacollect.zip", [&](base::Writer& w) {
      (void)w.Write(std::string(1 << 20, 'x'));
      (void)!::write(ready[1], "1", 1);
      // The callback does not return, so the child stays inside Save until SIGKILL ends it, and
      // none of its own clean-up can run.
      for (;;) ::pause();
      return base::Error();
    });
    ::_exit(0);
  }
  ::close(ready[1]);
  char b;
  // Blocks until the child has written its megabyte. The parent has closed its own write end, so a
  // child that died early would give 0 here instead of a hang.
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  ::close(ready[0]);

  const std::string day = out.path() + "/某某医院/" + base::LocalYYYYMMDD(At0905());
  std::vector<fs::path> dirs;
  for (const auto& e : fs::directory_iterator(day)) dirs.push_back(e.path());
  ASSERT_EQ(dirs.size(), 1u);
  const fs::path killed = dirs[0];
  EXPECT_TRUE(fs::exists(killed / "sacollect.zip.part"));
  // Still running: not touched.
  EXPECT_TRUE(CleanUnfinished(out.path()).empty());
  ::kill(child, SIGKILL);
  // A killed child keeps its pid as a zombie until it is waited for, and a check for a living
  // process could still find it.
  int status = 0;
  ::waitpid(child, &status, 0);

  // The next save into that day folder clears it, and says so.
  auto done = job.Save({"dell.idrac.tsr", "redfish-oem", {}}, "done.zip", Writes(ZipBytes()));
  ASSERT_TRUE(done.ok()) << done.error().Text();
  EXPECT_FALSE(fs::exists(killed));
  bool said = false;
  // The three are the .part file, the marker and the folder itself.
  for (const auto& e : events) said |= e.message.starts_with("已清理上次中断的收集留下的 3 个文件和文件夹（");
  EXPECT_TRUE(said);
  EXPECT_FALSE(fs::exists(fs::path(done->dir) / kUnfinishedMarker));
  EXPECT_FALSE(fs::exists(fs::path(done->dir) / "manifest.json.part"));

  // Around a finished result: a user's own folder with a .part file of
  // theirs, a killed save whose folder the user added a file to, a note
  // whose names try to leave the folder, and a save that ended between its
  // manifest and its note.
  fs::create_directories(day + "/mine");
  std::ofstream(day + "/mine/big.part") << "the user's";
  // Stands for a process that is gone: the number fits a 32-bit pid but lies far above the highest
  // one Linux hands out, 4194304.
  const std::string dead = "pid 2147483000\n";
  fs::create_directories(day + "/shared");
  // A marker holds the pid line and then one file name per line. Two of the names listed here do
  // not exist, and they must not show up among the removed paths.
  std::ofstream(day + "/shared/" + std::string(kUnfinishedMarker)) << dead << "a.zip.part\na.zip\nmanifest.json.part\n";
  std::ofstream(day + "/shared/a.zip.part") << "ours";
  std::ofstream(day + "/shared/notes.txt") << "the user's";
  fs::create_directories(day + "/sly");
  // None of these names is a plain file in the folder, so none may be followed. Only the marker
  // goes, and then the folder, which is empty by that time.
  std::ofstream(day + "/sly/" + std::string(kUnfinishedMarker)) << dead << "../mine/big.part\n/etc/passwd\n..\n";
  fs::create_directories(day + "/finished");
  std::ofstream(day + "/finished/" + std::string(kUnfinishedMarker)) << dead << "r.zip\n";
  std::ofstream(day + "/finished/r.zip") << "r";
  // The manifest marks the result as complete, so r.zip stays although the note lists it.
  std::ofstream(day + "/finished/manifest.json") << "{}";

  auto removed = CleanUnfinished(out.path());
  // Compared as a set, because the order in which a directory is read is not fixed. The shared
  // folder itself is missing from the expected paths, since notes.txt still lies in it.
  std::set<std::string> got(removed.begin(), removed.end());
  EXPECT_EQ(got, (std::set<std::string>{day + "/shared/a.zip.part", day + "/shared/" + std::string(kUnfinishedMarker),
                                        day + "/sly/" + std::string(kUnfinishedMarker), day + "/sly",
                                        day + "/finished/" + std::string(kUnfinishedMarker)}));
  EXPECT_TRUE(fs::exists(day + "/mine/big.part"));
  EXPECT_TRUE(fs::exists(day + "/shared/notes.txt"));
  EXPECT_TRUE(fs::exists(day + "/finished/r.zip"));
  EXPECT_TRUE(fs::exists(fs::path(done->dir) / "done.zip"));
  // A second run finds nothing more to do, so cleaning can be repeated.
  EXPECT_TRUE(CleanUnfinished(out.path()).empty());
}

}  // namespace
}  // namespace kestrov::collect

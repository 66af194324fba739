/*
 * Runs the snapshot walk and the whole collection against a simulated BMC, mostly one serving a
 * recorded tree, and checks the archive, its index and the requests the BMC saw against each
 * other. SnapshotTest logs a client in and calls Take directly, while StandardCollectTest goes
 * through drivers::RunCollect and looks at the saved files. The tests without a fixture feed
 * EntryName, CheckLink and ChooseDiagnostic by hand. A fixture's Start must run before its
 * simulator is used, and replies changed with SetJSON or Script must be in place before the walk
 * that is to meet them.
 */
#include "collect/standard/standard.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "drivers/drivers.h"
#include "drivers/drivers_test_util.h"
#include "redfish/errors.h"
#include "testing/devsim/lenovo_scenario.h"
#include "testing/devsim/recorded_scenario.h"
#include "testing/devsim/redfish_sim.h"
#include "testing/tempdir.h"

namespace kestrov::standard {
namespace {

using devsim::RecordedScenario;
using devsim::RedfishSim;

// Reads the archive entry by entry into name → content. Problems are recorded as test failures
// without stopping, and what was read so far is returned; callers that use at() on a missing name
// get an exception.
std::map<std::string, std::string> Unzip(const std::string& data) {
  std::map<std::string, std::string> out;
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_format_zip(a.get());
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) {
    ADD_FAILURE() << "not a zip: " << archive_error_string(a.get());
    return out;
  }
  archive_entry* e = nullptr;
  int r;
  while ((r = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK) {
    std::string body;
    char buf[65536];
    la_ssize_t n;
    while ((n = archive_read_data(a.get(), buf, sizeof buf)) > 0) body.append(buf, static_cast<size_t>(n));
    // archive_read_data gives 0 at the end of an entry and a negative value on an error, and both
    // end the loop above; only this check tells a damaged entry from a complete one.
    EXPECT_EQ(n, 0) << archive_entry_pathname(e) << ": " << archive_error_string(a.get());
    // A map would silently drop a second entry of the same name, so the result of emplace is what
    // shows that two documents were given one name.
    EXPECT_TRUE(out.emplace(archive_entry_pathname(e), body).second) << "twice: " << archive_entry_pathname(e);
  }
  // Any result but ARCHIVE_OK ends the loop, a broken header included; only ARCHIVE_EOF means that
  // the archive was read to its end.
  EXPECT_EQ(r, ARCHIVE_EOF) << archive_error_string(a.get());
  return out;
}

base::Json J(const std::string& text) { return base::Json::parse(text); }

// The recorded tree as files: path → document text.
std::map<std::string, std::string> TreeDocs() {
  std::map<std::string, std::string> out;
  const std::string tree = RecordedScenario::Tree();
  for (const auto& f : std::filesystem::recursive_directory_iterator(tree)) {
    if (f.path().filename() != "index.json") continue;
    // Cutting off the tree's own path turns "<tree>/Systems/Self/index.json" into "/Systems/Self",
    // and so into "/redfish/v1/Systems/Self" below. The top index.json leaves "", which gives
    // "/redfish/v1" itself.
    std::string rel = f.path().parent_path().string().substr(tree.size());
    out["/redfish/v1" + rel] = *base::ReadFile(f.path().string());
  }
  return out;
}

// The links of a document: its "@odata.id" members below the top.
void AllIDs(const base::Json& j, std::set<std::string>& out, bool top = true) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it.key() == "@odata.id" && it->is_string()) {
        // The top "@odata.id" is the document's own address. Counting it would make every document
        // look linked, even those the walk has no way to find.
        if (top) continue;
        std::string id = it->get<std::string>();
        // Brings the link to the form of the TreeDocs keys:
        // "/redfish/v1/Chassis/Self/Thermal#/Fans/0" becomes "/redfish/v1/Chassis/Self/Thermal".
        // Without a '#', find gives npos and substr keeps the whole text.
        id = id.substr(0, id.find('#'));
        while (id.size() > 1 && id.back() == '/') id.pop_back();
        out.insert(id);
      } else {
        AllIDs(*it, out, false);
      }
    }
  } else if (j.is_array()) {
    for (const auto& v : j) AllIDs(v, out, false);
  }
}

// Spells out the excluded subtrees without calling CheckLink, so that a mistake there cannot also
// change what the tests expect. A path matches as the subtree's root or below it, not by a shared
// beginning of a name.
bool Excluded(const std::string& p) {
  for (const char* ex : {"/redfish/v1/JsonSchemas", "/redfish/v1/Registries", "/redfish/v1/SessionService/Sessions"}) {
    std::string e = ex;
    if (p == e || p.starts_with(e + "/")) return true;
  }
  return false;
}

class SnapshotTest : public ::testing::Test {
 protected:
  // Starts the simulator, installs the recorded scenario on it and logs a client in, in this
  // order, as each step needs the one before. The latency makes requests overlap, which the tests
  // of parallel reading depend on.
  void Start(devsim::RecordedOptions o, std::chrono::milliseconds latency = std::chrono::milliseconds(0)) {
    devsim::RedfishOptions ro;
    ro.mockup_dir = RecordedScenario::Tree();
    ro.latency = latency;
    sim = std::move(*RedfishSim::Start(ro));
    scenario = std::move(*RecordedScenario::Install(*sim, o));
    // The client's wait callback ignores the duration and only reports whether the context has
    // ended, so that pauses asked for through it cost the tests no time.
    client = std::move(*redfish::Client::New(sim->base_url(), nullptr, "", [](const base::Context& c, base::Duration) {
      return c.Err();
    }));
    ASSERT_FALSE(client->Login(base::Context(), "admin", "secret"));
  }
  // Hides the function under test, hence the qualified name in the call. By default no secrets are
  // passed, so a test that expects the password to be replaced must name it.
  base::Result<Snapshot> Take(SnapshotOptions o = {}) { return standard::Take(base::Context(), *client, o); }

  // Members are destroyed in reverse order: the client goes first, while the simulator it is
  // logged in to still exists.
  std::unique_ptr<RedfishSim> sim;
  std::unique_ptr<RecordedScenario> scenario;
  std::unique_ptr<redfish::Client> client;
};

// The snapshot against the recorded tree itself: every resource the tree
// links to, byte for byte as served, and every log entry across the pages.
TEST_F(SnapshotTest, HoldsTheWholeRecordedTree) {
  // Pages of 4 split a log of ten entries into 4, 4 and 2. The 5 ms of latency let requests
  // overlap, without which the check for at least two in flight could fail.
  Start({.page_size = 4, .diagnostic = false}, std::chrono::milliseconds(5));
  auto snap = Take({.secrets = {"secret", client->Token()}});
  ASSERT_TRUE(snap.ok()) << snap.error().Text();
  auto files = Unzip(snap->zip);
  auto index = J(files.at(std::string(kIndexName)));

  const auto tree = TreeDocs();
  std::set<std::string> linked;
  std::map<std::string, std::set<std::string>> entries;  // collection → entry ids in the tree
  for (const auto& [path, text] : tree) {
    auto doc = J(text);
    AllIDs(doc, linked);
    if (base::StringOr(doc, "@odata.type").find("LogEntryCollection") != std::string::npos) {
      // The reference creates the key even for a collection without members, so an empty log is
      // compared below too.
      auto& ids = entries[path];
      for (const auto& m : doc["Members"]) ids.insert(m["@odata.id"].get<std::string>());
    }
  }
  // Entries arrive inside the pages of their collection and get no file of their own, so their
  // paths are gathered here to be left out of the expected files.
  std::set<std::string> inline_entries;
  for (const auto& [c, ids] : entries) inline_entries.insert(ids.begin(), ids.end());

  int expected = 0;
  for (const auto& [path, text] : tree) {
    // Leaves out what the walk should not store by itself: documents nothing links to, excluded
    // subtrees, and entries that come inside their collection.
    if (!linked.contains(path) || Excluded(path) || inline_entries.contains(path)) continue;
    SCOPED_TRACE(path);
    ++expected;
    std::string name = EntryName(path, 1);
    ASSERT_TRUE(files.contains(name)) << name;
    if (entries.contains(path)) continue;  // served in pages: compared below
    // Compares the text and not the parsed JSON, so that a change in spacing or in the order of
    // members would fail as well.
    EXPECT_EQ(files.at(name), text);
  }
  for (const auto& [collection, ids] : entries) {
    SCOPED_TRACE(collection);
    std::set<std::string> got;
    // Pages are numbered from 1 without gaps, so the first missing name ends the collection. A
    // lost middle page would then show up as missing ids in the comparison below.
    for (int page = 1; files.contains(EntryName(collection, page)); ++page) {
      const base::Json doc = J(files.at(EntryName(collection, page)));
      for (const auto& m : doc["Members"]) got.insert(m["@odata.id"].get<std::string>());
      if (page == 1) {
        EXPECT_EQ(doc["Members"].size(), std::min<size_t>(ids.size(), 4));
      }
    }
    EXPECT_EQ(got, ids);
  }
  // Nothing but the tree's own documents and later pages.
  const int pages = static_cast<int>(index["resources"].size()) - expected;
  // The first page of each log is already counted in expected, so each of the four logs adds two
  // more: 4 * 2 = 8. A document stored beyond the expected ones would raise this number.
  EXPECT_EQ(pages, 4 * 2);  // four logs of ten entries, three pages each
  // The one file more than the index lists is the index itself.
  EXPECT_EQ(files.size(), index["resources"].size() + 1);
  EXPECT_GE(expected, 150);

  EXPECT_EQ(snap->entries, 40);
  EXPECT_EQ(index["totals"]["log_entries"], 40);
  EXPECT_EQ(index["totals"]["resources"], snap->resources);
  EXPECT_EQ(index["complete"], true);
  EXPECT_TRUE(index["failed"].empty()) << index["failed"].dump();
  EXPECT_TRUE(snap->cut.empty());
  for (const auto& log : index["logs"]) {
    SCOPED_TRACE(log.dump());
    EXPECT_EQ(log["read"], log["count"]);
    EXPECT_EQ(log["cut"], false);
  }
  std::set<std::string> services;
  for (const auto& s : snap->log_services) services.insert(s.path);
  EXPECT_TRUE(services.contains("/redfish/v1/Managers/Self/LogServices/SEL"));
  EXPECT_TRUE(services.contains("/redfish/v1/Systems/Self/LogServices/BIOS"));
  EXPECT_EQ(snap->managers, "/redfish/v1/Managers");

  // A few requests at once over kept-alive connections, never more.
  EXPECT_LE(sim->peak_in_flight(), kInFlight);
  EXPECT_GE(sim->peak_in_flight(), 2);
  EXPECT_LE(sim->server().connections(), kInFlight + 1);
  // Only reads, and never the session store.
  for (const auto& s : sim->requests()) {
    // Logging in creates the session with the one kind of POST allowed here; any other would mean
    // that the walk had changed something on the BMC.
    if (s.method == "POST") {
      EXPECT_EQ(s.target, "/redfish/v1/SessionService/Sessions");
    }
    EXPECT_FALSE(s.method == "GET" && s.target.starts_with("/redfish/v1/SessionService/Sessions")) << s.target;
  }
  for (const auto& [name, body] : files) {
    // The index is among these files, so neither a listed link nor an error text may carry the
    // token or, below, the simulator's address.
    EXPECT_EQ(body.find(client->Token()), std::string::npos) << name;
    EXPECT_EQ(body.find("127.0.0.1:" + std::to_string(sim->server().port())), std::string::npos) << name;
  }
}

// A long log's pages come one after another: the walk starts that chain
// first and reads the rest of the tree beside it, so that no slot waits
// while anything known is unread.
TEST_F(SnapshotTest, ALongLogRunsBesideTheRestOfTheTree) {
  // Each request waits as on a real BMC, so that the pace is the BMC's.
  Start({.page_size = 4, .diagnostic = false, .sel_entries = 300, .sel_page = 10}, std::chrono::milliseconds(30));
  // The 300 entries in pages of 10 make a chain of 30 requests. Each page is known only from the
  // link in the page before it, so these cannot be sent side by side.
  auto snap = Take();
  ASSERT_TRUE(snap.ok()) << snap.error().Text();
  std::vector<std::string> gets;
  for (const auto& r : sim->requests())
    if (r.method == "GET") gets.push_back(r.target);
  int first_page = -1, last_page = -1, others = 0;
  // The position in the simulator's list of GET requests serves as the clock: the test compares
  // the order of requests, not times, which would vary with the machine.
  for (size_t i = 0; i < gets.size(); ++i) {
    if (gets[i].find("/LogServices/SEL/Entries") != std::string::npos) {
      if (first_page < 0) first_page = static_cast<int>(i);
      last_page = static_cast<int>(i);
    } else {
      ++others;
    }
  }
  ASSERT_GE(first_page, 0);
  EXPECT_GE(snap->entries, 300);
  // The chain starts as soon as its log is found, in the first half of the
  // walk, and is over before the rest: no slot waits at the end while the
  // pages come one by one.
  EXPECT_LT(first_page, others / 2) << first_page << " of " << gets.size();
  // At least one other request must come after the last page of the log, which proves that the
  // chain did not trail behind the rest.
  EXPECT_LT(last_page, static_cast<int>(gets.size()) - 1) << last_page << " of " << gets.size();
}

TEST_F(SnapshotTest, SecretsNeverReachTheArchive) {
  Start({.diagnostic = false});
  // One document with each case: a value hidden for its member's name, one nested under Oem, the
  // login password inside free text, and PasswordChangeRequired, whose name contains "Password"
  // but whose value is no secret.
  sim->SetJSON("/redfish/v1/AccountService/Accounts/1",
               R"({"@odata.id":"/redfish/v1/AccountService/Accounts/1","UserName":"admin","Password":"hunter22",)"
               R"("PasswordChangeRequired":false,"Note":"the password is secret","Oem":{"X":{"SnmpCommunityString":"public1"}}})");
  auto snap = Take({.secrets = {"secret", client->Token()}});
  ASSERT_TRUE(snap.ok()) << snap.error().Text();
  auto files = Unzip(snap->zip);
  const std::string account = files.at("redfish/v1/AccountService/Accounts/1/index.json");
  for (const char* leaked : {"hunter22", "secret", "public1"}) EXPECT_EQ(account.find(leaked), std::string::npos) << leaked;
  auto doc = J(account);
  EXPECT_EQ(doc["UserName"], "admin");
  // Still the boolean as served: replacing by name must not turn harmless flags into text.
  EXPECT_EQ(doc["PasswordChangeRequired"], false);
  auto index = J(files.at(std::string(kIndexName)));
  std::set<std::string> redacted(index["redacted"].begin(), index["redacted"].end());
  // A member replaced for its name is listed as the document's path, '#' and the JSON pointer to
  // the member; a secret replaced in the text is listed by the path alone, as in the last of these
  // checks.
  EXPECT_TRUE(redacted.contains("/redfish/v1/AccountService/Accounts/1#/Password")) << index["redacted"].dump();
  EXPECT_TRUE(redacted.contains("/redfish/v1/AccountService/Accounts/1#/Oem/X/SnmpCommunityString"));
  EXPECT_TRUE(redacted.contains("/redfish/v1/AccountService/Accounts/1"));  // the login password in the text
  // The tree's own empty passwords stay as they were.
  EXPECT_EQ(files.at("redfish/v1/AccountService/Accounts/4/index.json"),
            TreeDocs().at("/redfish/v1/AccountService/Accounts/4"));
}

TEST_F(SnapshotTest, LimitsCutAndSaySo) {
  Start({.page_size = 4, .diagnostic = false});
  {
    SCOPED_TRACE("entries per log");
    // With pages of 4 and a limit of 5, the first page leaves the count at 4, so another is read;
    // the second brings it to 8 and the chain stops.
    auto snap = Take({.limits = {.entries_per_log = 5}});
    ASSERT_TRUE(snap.ok()) << snap.error().Text();
    auto files = Unzip(snap->zip);
    auto index = J(files.at(std::string(kIndexName)));
    int cut = 0;
    for (const auto& log : index["logs"]) {
      // Picks out the logs of ten entries. The count checked after the loop makes sure that there
      // were four, as the checks inside would also pass if none were found.
      if (log["count"] != 10) continue;
      ++cut;
      // Pages are kept whole: the second page goes past the limit, the third is not read.
      EXPECT_EQ(log["read"], 8) << log.dump();
      EXPECT_EQ(log["pages"], 2);
      EXPECT_EQ(log["cut"], true);
      EXPECT_FALSE(files.contains(EntryName(log["entries"].get<std::string>(), 3)));
    }
    EXPECT_EQ(cut, 4);
    EXPECT_EQ(index["complete"], false);
    // Four logs with 8 entries read each: 4 * 8 = 32.
    EXPECT_EQ(snap->entries, 32);
    ASSERT_EQ(snap->cut.size(), 1u);
    EXPECT_EQ(snap->cut[0], "4 个日志的条目超过每个日志 5 条的上限，只读了前面的部分");
  }
  {
    SCOPED_TRACE("resources");
    // The simulator's list still holds the requests of the walk above, so only the difference
    // belongs to this one.
    const int before = static_cast<int>(sim->requests().size());
    auto snap = Take({.limits = {.resources = 20}});
    ASSERT_TRUE(snap.ok()) << snap.error().Text();
    // Exactly 20, although several requests are in flight at once: the limit has to be applied
    // when a request is sent, not when its document arrives, or a few more would go out.
    EXPECT_EQ(static_cast<int>(sim->requests().size()) - before, 20);
    auto index = J(Unzip(snap->zip).at(std::string(kIndexName)));
    EXPECT_EQ(index["totals"]["resources"], 20);
    ASSERT_EQ(index["cut"].size(), 1u);
    EXPECT_EQ(index["cut"][0]["limit"], "resources");
    // Links already found but left unread are counted, so the index tells how much the limit cost
    // at the least.
    EXPECT_GT(index["cut"][0]["not_read"], 0);
    EXPECT_EQ(snap->cut, std::vector<std::string>{"读取的资源达到 20 个上限"});
    // The systems, managers and chassis come before the rest of the service.
    std::set<std::string> read;
    for (const auto& r : index["resources"]) read.insert(r["path"].get<std::string>());
    EXPECT_TRUE(read.contains("/redfish/v1/Systems/Self"));
    EXPECT_TRUE(read.contains("/redfish/v1/Managers/Self"));
    EXPECT_FALSE(read.contains("/redfish/v1/CompositionService"));
  }
  {
    SCOPED_TRACE("bytes");
    auto snap = Take({.limits = {.bytes = 20000}});
    ASSERT_TRUE(snap.ok()) << snap.error().Text();
    // The document that reaches the limit is kept whole, so the total may end above 20000 but not
    // below it.
    EXPECT_GE(snap->bytes, 20000);
    EXPECT_LT(snap->resources, 40);
    // The text gives the limit in whole MiB: 20000 / 1048576 is 0 in integer division.
    EXPECT_EQ(snap->cut, std::vector<std::string>{"读取的数据达到 0 MiB 上限"});
    auto index = J(Unzip(snap->zip).at(std::string(kIndexName)));
    EXPECT_EQ(index["cut"][0]["limit"], "bytes");
  }
}

TEST_F(SnapshotTest, LinksOffTheServiceAreNotFollowed) {
  Start({.diagnostic = false, .outside_links = true});
  // A link with the BMC's own address is the same service.
  sim->SetJSON("/redfish/v1/Chassis", R"({"@odata.id":"/redfish/v1/Chassis","@odata.type":"#ChassisCollection.ChassisCollection",
    "Members":[{"@odata.id":")" + sim->base_url() + R"(/redfish/v1/Chassis/Self"}],"Members@odata.count":1})");
  auto snap = Take();
  ASSERT_TRUE(snap.ok()) << snap.error().Text();
  auto index = J(Unzip(snap->zip).at(std::string(kIndexName)));
  std::map<std::string, std::string> skipped;
  // Looking up a link that is not in the index gives an empty reason, so a link that was not
  // reported fails the comparisons below.
  for (const auto& s : index["skipped"]) skipped[s["link"]] = s["reason"];
  const auto& links = RecordedScenario::OutsideLinks();
  // The expected reasons follow the order of OutsideLinks; a link added anywhere but at its end
  // shifts them.
  EXPECT_EQ(skipped[links[0]], "other-host");
  EXPECT_EQ(skipped[links[1]], "outside");
  EXPECT_EQ(skipped[links[2]], "action");
  EXPECT_EQ(skipped[links[3]], "outside");
  EXPECT_EQ(skipped[links[4]], "excluded");
  // Checks what was really requested, since a link could be listed as skipped and still have been
  // read through another place.
  for (const auto& s : sim->requests()) {
    EXPECT_FALSE(s.target.find("Remote") != std::string::npos || s.target.starts_with("/redfish/v2") ||
                 s.target.find("Actions") != std::string::npos || s.target.find("..") != std::string::npos)
        << s.target;
  }
  std::set<std::string> read;
  for (const auto& r : index["resources"]) read.insert(r["path"].get<std::string>());
  // These two show that the absolute link was taken as a path of the same service and that the
  // walk went on below it.
  EXPECT_TRUE(read.contains("/redfish/v1/Chassis/Self"));
  EXPECT_TRUE(read.contains("/redfish/v1/Chassis/Self/Thermal"));
}

TEST_F(SnapshotTest, FailedReadsAreListedWithTheirStatus) {
  Start({.diagnostic = false});
  sim->Script("GET", "/redfish/v1/Systems/Self/Memory/3", {devsim::HttpReply::Json(500, RedfishSim::ErrorBody("Base.1.8.InternalError", "boom"))});
  sim->Script("GET", "/redfish/v1/Chassis/Self/Power", {devsim::HttpReply::Json(403, RedfishSim::ErrorBody("Base.1.8.InsufficientPrivilege", "no"))});
  auto snap = Take();
  ASSERT_TRUE(snap.ok()) << snap.error().Text();
  // Two unreadable documents do not fail the walk; they are counted and listed while the rest is
  // stored.
  EXPECT_EQ(snap->failed, 2);
  auto index = J(Unzip(snap->zip).at(std::string(kIndexName)));
  std::map<std::string, int> failed;
  for (const auto& f : index["failed"]) failed[f["path"]] = f["status"];
  // Compares the whole map, so an unexpected third failure is noticed too.
  EXPECT_EQ(failed, (std::map<std::string, int>{{"/redfish/v1/Chassis/Self/Power", 403}, {"/redfish/v1/Systems/Self/Memory/3", 500}}));

  // Not one document: an error, not an empty archive.
  sim->Script("GET", "/redfish/v1", {devsim::HttpReply::Json(500, RedfishSim::ErrorBody("Base.1.8.InternalError", "down"))});
  // With the root unreadable there are no links to follow, so nothing is stored and Take must
  // return an error that carries the root's own failure.
  auto none = Take();
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().Text().starts_with("一个 Redfish 资源也没有读到：GET /redfish/v1 返回 500")) << none.error().Text();
}

TEST(SnapshotParts, NamesAndLinks) {
  // The rows cover the naming rules: a later page drops its query and takes the page number,
  // characters some file systems refuse become %XX (':' is %3A, '*' is %2A, '|' is %7C), and
  // escapes already in the path are kept. In the last row the two dots before "json" are the
  // query's own '.' and that of the extension.
  struct Name {
    std::string path;
    int page;
    std::string want;
  } names[] = {
      {"/redfish/v1", 1, "redfish/v1/index.json"},
      {"/redfish/v1/Systems/1", 1, "redfish/v1/Systems/1/index.json"},
      {"/redfish/v1/Managers/1/LogServices/Sel/Entries?$skip=50", 2, "redfish/v1/Managers/1/LogServices/Sel/Entries/index.page-2.json"},
      {"/redfish/v1/Systems/1/Memory/DIMM:A1", 1, "redfish/v1/Systems/1/Memory/DIMM%3AA1/index.json"},
      {"/redfish/v1/Chassis/%2e%2e/x", 1, "redfish/v1/Chassis/%2e%2e/x/index.json"},
      {"/redfish/v1/a*b|c", 1, "redfish/v1/a%2Ab%7Cc/index.json"},
      {"/redfish/v1/Systems?$expand=.", 1, "redfish/v1/Systems/index.q-$expand=..json"},
  };
  for (const auto& n : names) EXPECT_EQ(EntryName(n.path, n.page), n.want) << n.path;
  // An entry with ".." as a segment could be unpacked outside the target folder, so the segment
  // must not survive in any form that reads as one.
  EXPECT_EQ(EntryName("/redfish/v1/..", 1).find("/../"), std::string::npos);

  // The base names no port, so port 443 counts as the same host, being the default of https, while
  // 8443 does not.
  const std::string base = "https://10.0.0.5";
  // Accepted links lose a trailing slash and the fragment but keep their query, which tells pages
  // apart. Among the refused, "%2E%2E" counts as "..", a user name before the host makes it
  // another host, and "/redfish/v1x" only shares its beginning with the service's root.
  // SessionService itself is read, its Sessions are not.
  struct Link {
    std::string link, path, skip;
  } links[] = {
      {"/redfish/v1/Systems/1/", "/redfish/v1/Systems/1", ""},
      {"/redfish/v1/Chassis/1/Thermal#/Fans/0", "/redfish/v1/Chassis/1/Thermal", ""},
      {"/redfish/v1/Systems/1/LogServices/SEL/Entries?$skip=50", "/redfish/v1/Systems/1/LogServices/SEL/Entries?$skip=50", ""},
      {"https://10.0.0.5/redfish/v1/Systems", "/redfish/v1/Systems", ""},
      {"https://10.0.0.5:443/redfish/v1/Systems", "/redfish/v1/Systems", ""},
      {"https://10.0.0.6/redfish/v1/Systems", "", "other-host"},
      {"https://10.0.0.5:8443/redfish/v1/Systems", "", "other-host"},
      {"//10.0.0.7/redfish/v1", "", "other-host"},
      {"https://user@10.0.0.5/redfish/v1", "", "other-host"},
      {"ftp://10.0.0.5/redfish/v1", "", "outside"},
      {"/redfish/v1/../v2", "", "outside"},
      {"/redfish/v1/%2E%2E/x", "", "outside"},
      {"/redfish/v1x", "", "outside"},
      {"Systems/1", "", "outside"},
      {"/redfish/v1/Systems/1/Actions/ComputerSystem.Reset", "", "action"},
      {"/redfish/v1/JsonSchemas/Foo", "", "excluded"},
      {"/redfish/v1/Registries", "", "excluded"},
      {"/redfish/v1/SessionService/Sessions/5", "", "excluded"},
      {"/redfish/v1/SessionService", "/redfish/v1/SessionService", ""},
  };
  for (const auto& l : links) {
    LinkCheck c = CheckLink(l.link, base);
    EXPECT_EQ(c.path, l.path) << l.link;
    EXPECT_EQ(c.skip, l.skip) << l.link;
  }
}

TEST(ChooseDiagnosticTest, TypesAndPlaces) {
  // Builds a log service whose "Actions" object holds the given JSON text; with "" the object is
  // there but offers nothing.
  auto service = [](std::string path, std::string action) {
    std::string doc = R"({"@odata.type":"#LogService.v1_2_0.LogService","Actions":{)" + action + "}}";
    return LogService{std::move(path), J(doc)};
  };
  // The extra text goes inside the action's object after the target, so it must begin with a
  // comma. All offers share the target "/t", and so the cases are told apart by the service's
  // path.
  auto offer = [](std::string extra) {
    return R"("#LogService.CollectDiagnosticData":{"target":"/t")" + extra + "}";
  };
  Snapshot s;
  s.managers = "/redfish/v1/Managers";
  s.systems = "/redfish/v1/Systems";
  // The cases in the table name no ActionInfo, so this reader is not needed for their results; the
  // last part of the test passes one that answers.
  auto none = [](const std::string&) -> std::optional<base::Json> { return std::nullopt; };
  struct Case {
    std::string name;
    std::vector<LogService> services;
    // The three parts are joined with spaces, so a choice without an OEM type ends in a space, as
    // in "Manager "; "" means that nothing was chosen.
    std::string want;  // "service type oem"
  } cases[] = {
      {"nothing", {service("/redfish/v1/Managers/1/LogServices/SEL", "")}, ""},
      {"manager's", {service("/redfish/v1/Managers/1/LogServices/Dump", offer(R"(,"DiagnosticDataType@Redfish.AllowableValues":["Manager"])"))}, "/redfish/v1/Managers/1/LogServices/Dump Manager "},
      {"no list means Manager", {service("/redfish/v1/Systems/1/LogServices/Diag", offer(""))}, "/redfish/v1/Systems/1/LogServices/Diag Manager "},
      {"manager before system",
       {service("/redfish/v1/Systems/1/LogServices/Dump", offer(R"(,"DiagnosticDataType@Redfish.AllowableValues":["Manager","OS"])")),
        service("/redfish/v1/Managers/bmc/LogServices/Dump", offer(R"(,"DiagnosticDataType@Redfish.AllowableValues":["Manager"])"))},
       "/redfish/v1/Managers/bmc/LogServices/Dump Manager "},
      {"OEM with its type",
       {service("/redfish/v1/Systems/system/LogServices/Dump",
                offer(R"(,"DiagnosticDataType@Redfish.AllowableValues":["OEM"],"OEMDiagnosticDataType@Redfish.AllowableValues":["System"])"))},
       "/redfish/v1/Systems/system/LogServices/Dump OEM System"},
      {"OEM without a type, then OS",
       {service("/redfish/v1/Systems/1/LogServices/Diag", offer(R"(,"DiagnosticDataType@Redfish.AllowableValues":["OEM","OS"])"))},
       "/redfish/v1/Systems/1/LogServices/Diag OS "},
      {"chassis services are not asked",
       {service("/redfish/v1/Chassis/1/LogServices/Diag", offer(R"(,"DiagnosticDataType@Redfish.AllowableValues":["Manager"])"))}, ""},
  };
  for (const auto& c : cases) {
    s.log_services = c.services;
    auto d = ChooseDiagnostic(s, none);
    EXPECT_EQ(d ? d->service + " " + d->type + " " + d->oem_type : "", c.want) << c.name;
  }
  // Allowed values from the ActionInfo resource.
  s.log_services = {service("/redfish/v1/Systems/1/LogServices/Diag", offer(R"(,"@Redfish.ActionInfo":"/redfish/v1/Systems/1/LogServices/Diag/CollectInfo")"))};
  std::string asked;
  // The answer allows only "OS". Had the list not been read, the default would have given
  // "Manager", so the result proves that the values came from here.
  auto d = ChooseDiagnostic(s, [&](const std::string& path) -> std::optional<base::Json> {
    asked = path;
    return J(R"({"Parameters":[{"Name":"DiagnosticDataType","AllowableValues":["OS"]}]})");
  });
  ASSERT_TRUE(d);
  EXPECT_EQ(asked, "/redfish/v1/Systems/1/LogServices/Diag/CollectInfo");
  EXPECT_EQ(d->type, "OS");
}

// Unlike SnapshotTest this one creates no client: RunCollect gets the simulator's address and
// opens and closes its own session. The temporary folder is declared first and so outlives the
// simulator and scenario.
class StandardCollectTest : public ::testing::Test {
 protected:
  void Start(devsim::RecordedOptions o) {
    devsim::RedfishOptions ro;
    ro.mockup_dir = RecordedScenario::Tree();
    sim = std::move(*RedfishSim::Start(ro));
    scenario = std::move(*RecordedScenario::Install(*sim, o));
  }
  drivers::Outcome Collect(std::string brand = "") {
    return drivers::RunCollect(sim->base_url(), out.path(), {.brand = brand});
  }
  testing::TempDir out;
  std::unique_ptr<RedfishSim> sim;
  std::unique_ptr<RecordedScenario> scenario;
};

TEST_F(StandardCollectTest, DiagnosticDataIsTheMainFileAndTheSnapshotSitsBeside) {
  Start({.page_size = 4});
  drivers::Outcome run = Collect();
  ASSERT_TRUE(run.result.ok()) << run.result.error().Text();
  const collect::Result& r = *run.result;
  EXPECT_TRUE(run.Said("没有这个品牌（制造商 \"GIGABYTE\"）的专用驱动，用标准 Redfish 收集"));
  EXPECT_TRUE(run.Said("识别为 GIGABYTE H262-Z63-00（序列号 GJG9NF512A000302，BMC 固件 12.84.13），使用驱动 redfish-standard"));
  EXPECT_TRUE(run.Said("调用诊断数据收集（LogService.CollectDiagnosticData，Manager）"));
  // Compares the whole body, so an OEMDiagnosticDataType sent without the "OEM" type would fail
  // here.
  EXPECT_EQ(scenario->last_body(), R"({"DiagnosticDataType":"Manager"})");
  EXPECT_EQ(r.manifest.log.type, "redfish.standard.diagnostic");
  EXPECT_EQ(r.manifest.log.method, "redfish-standard");
  EXPECT_EQ(r.manifest.device.vendor, "GIGABYTE");
  EXPECT_EQ(r.manifest.device.serial, "GJG9NF512A000302");
  EXPECT_EQ(r.manifest.device.controller.type, "BMC");
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(r.warnings.empty()) << r.warnings.front();
  ASSERT_EQ(r.manifest.files.size(), 2u);
  EXPECT_EQ(r.manifest.files[0].name, "redfish_diagnostic_data.bin");
  EXPECT_EQ(r.manifest.files[0].role, "main");
  // The download must match the simulator's archive byte for byte, since it passes through the
  // writer unchanged.
  EXPECT_EQ(*base::ReadFile(r.path), *base::ReadFile(scenario->archive_path()));
  EXPECT_EQ(r.manifest.files[1].name, "redfish_snapshot.zip");
  EXPECT_EQ(r.manifest.files[1].role, "extra");
  auto files = Unzip(*base::ReadFile(r.dir + "/redfish_snapshot.zip"));
  EXPECT_TRUE(files.contains("redfish/v1/Systems/Self/index.json"));
  EXPECT_EQ(J(files.at(std::string(kIndexName)))["totals"]["log_entries"], 40);
  // Progress counted resources and entries on its way.
  bool counted = false;
  // Looks for the summary reported after the walk, not the running progress, whose messages begin
  // with "已读取". The 40 entries are the four logs of ten.
  for (const auto& e : run.events) counted |= e.message.starts_with("证据快照：已读取 ") && e.message.ends_with(" / 40 条日志");
  EXPECT_TRUE(counted);
  EXPECT_EQ(sim->active_sessions(), 0);
}

TEST_F(StandardCollectTest, WithoutTheActionOrWhenItFailsTheSnapshotIsTheResult) {
  Start({.diagnostic = false});
  drivers::Outcome plain = Collect();
  ASSERT_TRUE(plain.result.ok()) << plain.result.error().Text();
  EXPECT_EQ(plain.result->manifest.log.type, "redfish.standard.snapshot");
  ASSERT_EQ(plain.result->manifest.files.size(), 1u);
  EXPECT_EQ(plain.result->manifest.files[0].name, "redfish_snapshot.zip");
  EXPECT_TRUE(plain.result->dir.find("_snapshot_") != std::string::npos) << plain.result->dir;
  EXPECT_TRUE(plain.Said("这台 BMC 没有标准的诊断数据收集动作（CollectDiagnosticData），只保存证据快照"));

  // A fresh simulator and scenario, so that the count of diagnostic requests below starts at zero.
  Start({.diagnostic_fails = true});
  drivers::Outcome failed = Collect();
  ASSERT_TRUE(failed.result.ok()) << failed.result.error().Text();
  // One POST only: a failed collection must not be triggered again, as each try makes the BMC work
  // anew.
  EXPECT_EQ(scenario->diagnostic_posts(), 1);
  EXPECT_EQ(failed.result->manifest.log.type, "redfish.standard.snapshot");
  ASSERT_FALSE(failed.result->warnings.empty());
  const std::string& why = failed.result->warnings.front();
  // The text is built in layers, Collect's prefix before the one for the wait, which shows that
  // the action was accepted and failed only afterwards.
  EXPECT_TRUE(why.starts_with("诊断数据没有收集到，只保存了证据快照：等待诊断数据收集：")) << why;
  // The BMC's own reason must reach the user through both prefixes.
  EXPECT_NE(why.find("Dump creation failed: not enough space in /var."), std::string::npos) << why;
  EXPECT_EQ(Unzip(*base::ReadFile(failed.result->path)).count(std::string(kIndexName)), 1u);
}

TEST_F(StandardCollectTest, ChosenByNameAndWhenABrandsOwnMethodIsAbsent) {
  // --brand redfish on a server a driver knows.
  auto sim_l = std::move(*RedfishSim::Start({}));
  auto lenovo = std::move(*devsim::LenovoScenario::Install(*sim_l, {}));
  drivers::Outcome named = drivers::RunCollect(sim_l->base_url(), out.path(), {.brand = "Redfish"});
  ASSERT_TRUE(named.result.ok()) << named.result.error().Text();
  EXPECT_EQ(named.result->manifest.log.method, "redfish-standard");
  EXPECT_EQ(named.result->manifest.device.vendor, "Lenovo");
  // Naming the standard driver must keep the Lenovo one out entirely, so its export action may not
  // have been called even once.
  EXPECT_EQ(sim_l->count("POST", "/redfish/v1/Managers/1/Oem/Lenovo/ServiceData/Actions/LenovoServiceData.ExportFFDCData"), 0);

  // The Gigabyte board named as an HPE one: no iLO there, so the standard way.
  Start({.diagnostic = false});
  drivers::Outcome hpe = Collect("hpe");
  ASSERT_TRUE(hpe.result.ok()) << hpe.result.error().Text();
  EXPECT_EQ(hpe.result->manifest.log.type, "redfish.standard.snapshot");
  // The brand given by the caller decides the vendor in the manifest, although the recorded board
  // reports another manufacturer.
  EXPECT_EQ(hpe.result->manifest.device.vendor, "HPE");
  ASSERT_FALSE(hpe.result->warnings.empty());
  EXPECT_TRUE(hpe.result->warnings.front().starts_with("没有HPE的专用收集方法，已改用标准 Redfish：这台 HPE 系统的管理器不是 iLO（410810600）"))
      << hpe.result->warnings.front();
}

TEST_F(StandardCollectTest, CancelledWalkLeavesNothing) {
  // Set up by hand because Start takes no latency. At 50 ms a request and three at once, 600 ms
  // allow about 12 * 3 = 36 reads, far fewer than the 150 or more documents of the tree, so the
  // cancellation lands in the middle of the walk.
  devsim::RedfishOptions ro;
  ro.mockup_dir = RecordedScenario::Tree();
  ro.latency = std::chrono::milliseconds(50);
  sim = std::move(*RedfishSim::Start(ro));
  scenario = std::move(*RecordedScenario::Install(*sim, {}));
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    cancel();
  });
  drivers::Outcome run = drivers::RunCollect(sim->base_url(), out.path(), {.ctx = ctx});
  // Joined before the first ASSERT: that macro returns from the test on failure, and destroying a
  // thread that was not joined ends the whole program.
  stopper.join();
  ASSERT_FALSE(run.result.ok());
  // Collect puts its own text in front of the walk's error, and the kind must survive that for
  // callers to tell a cancellation from a failure.
  EXPECT_EQ(redfish::KindOf(run.result.error()), redfish::Kind::kCanceled) << run.result.error().Text();
  EXPECT_EQ(testing::CountFiles(out.path()), 0u);
  EXPECT_EQ(scenario->diagnostic_posts(), 0);
  // The session must be closed even though the context has already ended, or each cancelled run
  // would leave one open on the BMC.
  EXPECT_EQ(sim->active_sessions(), 0);
}

}  // namespace
}  // namespace kestrov::standard

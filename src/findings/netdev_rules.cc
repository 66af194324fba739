// Findings from a network device's saved command output (the vendor's
// diagnostic command and its log commands): power supplies, fans and
// temperatures not OK, active alarms, the most severe recent log messages,
// ports error-disabled or up without their protocol, interface error
// counters, CPU and memory use, a recent reboot.
//
// The text is read a line at a time, a file at a time, in bounded memory.
// The commands inside a diagnostic output are told apart by the headers
// each family prints between them ("------ show version ------",
// "=====display fan=====", "`show clock`", a prompt and a command); a file
// of one command is that command's output.
#include <re2/re2.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <unordered_set>

#include "base/fs.h"
#include "base/text.h"
#include "findings/findings.h"
#include "findings/internal.h"

namespace kestrov::findings::internal {

namespace {

// The section decides which reader gets a line. Lines under kOther are dropped, apart from the
// check for the next command header.
enum class Section { kOther, kVersion, kClock, kEnv, kAlarm, kInterface, kLoad, kLog };

std::string Lower(std::string_view s) { return base::ToLowerASCII(s); }

std::string Cut(std::string_view s, size_t runes) { return std::string(base::TruncateRunes(s, runes)); }

// A count as the device printed it; 0 when it is none.
int64_t Count(std::string_view s) {
  // The whole text must be a number: "--", "1,234" and a value too large for 64 bits all give 0,
  // which the callers take as no errors.
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc() && end == s.data() + s.size() ? n : 0;
}

bool Has(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The first test that fits wins, so the order matters. "show environment alarms" must reach the
// alarm reader, for instance, and so alarm is tested before environment.
Section Classify(std::string_view command) {
  const std::string c = Lower(command);
  // Inventories and configurations come first because their commands contain words used below:
  // "display device manuinfo" would otherwise be read as a status table.
  if (Has(c, "manuinfo") || Has(c, "elabel") || Has(c, "inventory") || Has(c, "running") || Has(c, "current-conf") ||
      Has(c, "startup"))
    return Section::kOther;
  if (c.starts_with("show version") || c.starts_with("display version") || c.starts_with("dis version"))
    return Section::kVersion;
  if (Has(c, "clock")) return Section::kClock;
  if (Has(c, "alarm")) return Section::kAlarm;
  if (Has(c, "logbuffer") || Has(c, "trapbuffer") || Has(c, "logging") || Has(c, "logfile") ||
      c.starts_with("show log") || c.starts_with("display log"))
    return Section::kLog;
  if (Has(c, "environment") || c.starts_with("show env") || Has(c, "power") || Has(c, "fan") || Has(c, "temperature") ||
      c == "display device" || c.starts_with("display device ") || Has(c, "facility"))
    return Section::kEnv;
  if (Has(c, "interface") || c.starts_with("show int") || c.starts_with("display int")) return Section::kInterface;
  if (Has(c, "cpu") || Has(c, "memory") || Has(c, "system resources")) return Section::kLoad;
  return Section::kOther;
}

// What a status word of an environment table or line says.
enum class State { kNone, kWarning, kFault };

// Looks at phrases first, then at the first word alone. "OK", "N/A" and "Not Present" all give
// kNone, so an empty slot is not reported as a broken part.
State Judge(std::string_view value) {
  std::string v = Lower(base::TrimSpace(value));
  if (v.empty()) return State::kNone;
  static const std::vector<std::string_view> fault_phrases = {"no input power", "not ok", "no power", "input lost",
                                                              "power lost", "not working"};
  // These need the whole phrase, since their first words ("no", "not", "input", "power") tell
  // nothing by themselves.
  for (std::string_view p : fault_phrases)
    if (v.starts_with(p)) return State::kFault;
  std::string word;
  // The word ends at the first character that is neither a letter, a digit nor a hyphen:
  // "Fault(1)" gives "fault", while "non-critical" stays one word and so is not taken for
  // "critical".
  for (char c : v) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) break;
    word.push_back(c);
  }
  static const std::set<std::string, std::less<>> fault = {"bad",   "fail",     "failed",   "failure", "faulty",
                                                           "fault", "abnormal", "red",      "critical", "fatal",
                                                           "major", "error",    "notok",    "failing"};
  static const std::set<std::string, std::less<>> warning = {"yellow", "minor", "warning", "warn", "degraded"};
  if (fault.contains(word)) return State::kFault;
  if (warning.contains(word)) return State::kWarning;
  return State::kNone;
}

// Words of a line with where each starts.
std::vector<std::pair<size_t, std::string_view>> Words(std::string_view line) {
  // The offsets are what lines rows up with a header, so callers must pass the line with its
  // leading spaces. The views point into line.
  std::vector<std::pair<size_t, std::string_view>> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.emplace_back(start, line.substr(start, i - start));
  }
  return out;
}

// A table's header: its columns, where each starts.
struct Columns {
  std::vector<std::pair<size_t, std::string>> cols;  // start, name in lower case
  // The names must be given in lower case, as Header stores them. The -1 for no such column can go
  // straight to Cell, which returns empty text for it.
  int Find(std::initializer_list<std::string_view> names) const {
    for (size_t i = 0; i < cols.size(); ++i)
      for (std::string_view n : names)
        if (cols[i].second == n) return static_cast<int>(i);
    return -1;
  }
  // The words of row under column i: those starting from a little before
  // the column's own start up to a little before the next column's.
  std::string Cell(std::string_view row, int i) const {
    if (i < 0) return "";
    // With a column at 20 and the next at 30, words starting at 17 through 27 belong to it. A word
    // is placed by its start alone, so a long value is not cut. The subtraction for the next
    // column cannot wrap: a second column starts at 2 or later.
    const size_t from = cols[i].first >= 3 ? cols[i].first - 3 : 0;
    const size_t to = static_cast<size_t>(i) + 1 < cols.size() ? cols[i + 1].first - 2 : std::string_view::npos;
    std::string out;
    for (const auto& [at, w] : Words(row)) {
      if (at < from || at >= to) continue;
      if (!out.empty()) out += ' ';
      out += w;
    }
    return out;
  }
};

// A heading of two words becomes two columns, each with its own start.
Columns Header(std::string_view line) {
  Columns c;
  for (const auto& [at, w] : Words(line)) c.cols.emplace_back(at, Lower(w));
  return c;
}

// What kind of part a row is: by its own name ("FAN1", "PWR2"), then by
// its table (a sensor column, the first column's name, the heading above,
// the header's words), then by the command.
std::string PartKind(std::string_view id, std::string_view header, std::string_view heading, std::string_view command) {
  // The part's own name goes first since one table can mix kinds: "PWR2" is a power supply even
  // under a heading about fans.
  const std::string i = Lower(id), h = Lower(header);
  if (i.starts_with("fan")) return "风扇";
  if (i.starts_with("pwr") || i.starts_with("psu") || i.starts_with("power") || RE2::FullMatch(i, R"(ps\d.*)"))
    return "电源";
  // Ahead of the first column's name, so that a row of a table headed "Slot Sensor Status" counts
  // as a temperature and not as a slot.
  if (Has(h, "sensor") || Has(h, "temp")) return "温度";
  const std::string first = h.substr(0, h.find(' '));
  if (first == "slot" || first == "module" || first == "mod") return "槽位";
  if (first.starts_with("fan")) return "风扇";
  if (first == "supply" || first == "psu" || first == "ps" || first == "power") return "电源";
  // From the closest text to the farthest. With no heading and nothing telling in the header, a
  // row under "show environment power" is still a power supply.
  for (std::string_view s : {heading, header, command}) {
    const std::string l = Lower(s);
    if (Has(l, "fan")) return "风扇";
    if (Has(l, "power") || Has(l, "pwr") || Has(l, "supply") || Has(l, "psu")) return "电源";
    if (Has(l, "temp") || Has(l, "sensor")) return "温度";
  }
  return "部件";
}

// Also drops spaces at both ends. Names built from differently aligned lines become equal this
// way, which AddToPart needs in order to merge them.
std::string Collapse(std::string_view s) {
  std::string out;
  for (const auto& [at, w] : Words(s)) {
    (void)at;
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// All lines of one message name. Lines without a date, and those past kMaxTimes, are kept as bare
// counts and so cannot be tested against the window.
struct LogGroup {
  std::string name;  // "PLATFORM_ENV-1-FRU_PS_ACCESS", "DEV/2/POWER_FAIL"
  int level = 7;
  std::string message;  // the newest
  std::string where;
  std::string file;
  std::vector<int64_t> times;  // seconds on the device's clock, as written
  int undated = 0, bad = 0, more = 0;
};

// The highest values met for a port, with the place to cite for them.
struct PortCounters {
  int64_t in = 0, out = 0, crc = 0;
  std::string file, where;
};

constexpr size_t kMaxLine = 16 << 10;
// Bounds the memory for one message name in a flooded log; later lines still count through
// LogGroup::more.
constexpr size_t kMaxTimes = 4096;
constexpr int64_t kDay = 86400;

// Reads the fields as if they were UTC, so times of one device compare with each other without
// knowing its zone. The callers check the ranges first; a day past the month's end runs on, 31
// February 2026 becoming 3 March.
int64_t Civil(int y, int mo, int d, int h, int mi, int s) {
  namespace c = std::chrono;
  const c::sys_days date = c::year{y} / c::month{static_cast<unsigned>(mo)} / c::day{static_cast<unsigned>(d)};
  return c::duration_cast<c::seconds>(date.time_since_epoch()).count() + h * 3600 + mi * 60 + s;
}

// 0 for an unknown name, which the callers' range check on the month then rejects.
int MonthOf(std::string_view name) {
  static const std::vector<std::string_view> months = {"jan", "feb", "mar", "apr", "may", "jun",
                                                       "jul", "aug", "sep", "oct", "nov", "dec"};
  const std::string l = Lower(name);
  for (size_t i = 0; i < months.size(); ++i)
    if (l == months[i]) return static_cast<int>(i) + 1;
  return 0;
}

std::string FormatTime(int64_t t) {
  // Rounds down for times before 1970 too: -1 gives day -1 with 86399 seconds left, that is
  // 1969-12-31 23:59:59. Plain division would give day 0 and a negative rest.
  const auto days = std::chrono::sys_days{std::chrono::days{t >= 0 ? t / kDay : (t - kDay + 1) / kDay}};
  const std::chrono::year_month_day ymd{days};
  const int64_t rest = t - std::chrono::duration_cast<std::chrono::seconds>(days.time_since_epoch()).count();
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), rest / 3600, rest / 60 % 60,
                     rest % 60);
}

// Call Start for each file, Line for each of its lines in order, and Finish once at the end.
// States such as a failed fan become findings as they are read; counters, load, uptime and logs
// are held until Finish, because later lines can still change them. The options are held by
// reference and must outlive the reader.
class CLIReader {
 public:
  CLIReader(base::SysTime collected, const Options& o)
      : collected_(std::chrono::duration_cast<std::chrono::seconds>(collected.time_since_epoch()).count()), o_(o) {}

  // The line number restarts with the file and not with each command inside it, so a finding
  // points to the line in the file as saved.
  void Start(const std::string& file, const std::string& command) {
    EndPort();
    file_ = file;
    SetSection(command);
    line_no_ = 0;
  }
  void Line(std::string_view raw);
  std::vector<Finding> Finish();
  bool recognised() const { return recognised_; }

 private:
  void SetSection(std::string command);
  void Env(std::string_view line, const std::string& trimmed);
  void Alarm(const std::string& trimmed);
  void Interface(std::string_view line, const std::string& trimmed);
  void Load(const std::string& trimmed);
  void Version(const std::string& trimmed);
  void Clock(const std::string& trimmed);
  void Log(const std::string& trimmed);
  void EndPort();
  void Port(const std::string& name, Severity s, std::string title, std::string suggestion);
  std::string Where() const { return fmt::format("{}，第 {} 行", command_.empty() ? "输出" : command_, line_no_); }
  // The component is cut before the merge because it is the key. File and place are filled in when
  // the caller left them empty, and then mean the line being read.
  void Add(Finding f) {
    f.component = Cut(f.component, 80);
    f.title = Cut(f.title, 300);
    if (f.file.empty()) f.file = file_;
    if (f.where.empty()) f.where = Where();
    AddToPart(out_, by_part_, std::move(f));
  }
  // A time from a log line's prefix; nullopt when none.
  std::optional<int64_t> LogTime(const std::string& line, bool& dated_without_year) const;

  const int64_t collected_;
  const Options& o_;
  // Set by the first clock output that can be read; collected_ stands in until then. Log lines
  // without a year are dated as they are read, so this helps those that come after the clock.
  std::optional<int64_t> device_now_;
  std::string file_, command_;
  Section section_ = Section::kOther;
  size_t line_no_ = 0;
  // Set once any command of a known section is seen, and kept over all files. The callers use it
  // to note that nothing could be checked.
  bool recognised_ = false;

  // Tables and headings inside a section.
  std::optional<Columns> table_;
  std::string table_header_;  // the header line
  std::string last_id_;      // the last row's first cell, for rows that leave it blank
  // The heading above the current lines and the stack member ("Switch 1") they belong to. The
  // member goes into the component, so that fan 1 of two switches stays two parts.
  std::string heading_, unit_;
  std::string bare_;  // the last line that was only a name (Comware's interface blocks)

  // The port whose detail is being read.
  std::string port_;
  // The physical state comes some lines before the protocol state, so it is remembered in between.
  bool port_phy_up_ = false;
  // Says which side a "Total Error" line belongs to, as such a line does not name it.
  bool direction_in_ = true;
  PortCounters counters_;
  // Totals by port name. The port details reach it through EndPort and the brief tables write to
  // it directly; Finish reports from it.
  std::map<std::string, PortCounters> brief_counters_;

  std::optional<std::string> uptime_;
  // -1 until an uptime has been read.
  int64_t uptime_seconds_ = -1;
  std::string reboot_reason_;
  // Kept by name with its place in load_where_, since one device reports its load in several
  // commands.
  std::map<std::string, double> load_;  // "CPU", "内存" → the highest use met
  std::map<std::string, std::pair<std::string, std::string>> load_where_;  // file, where
  std::pair<std::string, std::string> version_where_;
  std::map<std::string, LogGroup> logs_;
  // Hashes instead of the lines themselves, to keep memory small. The set covers all files, as a
  // log often appears both by itself and inside the diagnostic output.
  std::unordered_set<size_t> log_lines_;  // severe lines already counted (the same log read twice)

  std::vector<Finding> out_;
  std::map<std::string, size_t> by_part_;
};

// Closes the open port before anything else, as its counters belong to the command that ends here.
// The table and headings are cleared so that rows of the new command are not read by the old one's
// columns.
void CLIReader::SetSection(std::string command) {
  EndPort();
  command_ = Cut(Collapse(command), 80);
  // Classified after the spaces are collapsed, so that "show   version" still passes the prefix
  // tests.
  section_ = Classify(command_);
  if (section_ != Section::kOther) recognised_ = true;
  table_.reset();
  heading_.clear();
  unit_.clear();
  last_id_.clear();
  bare_.clear();
}

void CLIReader::Line(std::string_view raw) {
  // Counted before blank lines are dropped, so the numbers agree with the file.
  ++line_no_;
  if (raw.size() > kMaxLine) raw = raw.substr(0, kMaxLine);
  while (!raw.empty() && (raw.back() == '\r' || raw.back() == ' ' || raw.back() == '\t')) raw.remove_suffix(1);
  // The untrimmed line goes to the readers of tables, which need its offsets; the trimmed one
  // suits patterns anchored at the start.
  const std::string trimmed(base::TrimSpace(raw));
  if (trimmed.empty()) return;

  // A header between two commands of a diagnostic output.
  static const RE2 dashes(R"(^\s*-{3,}\s*((?i:show|display|dis)\s.*?)\s*-{3,}$)");
  static const RE2 equals(R"(^\s*={3,}\s*((?i:show|display|dis)\s.*?)\s*={3,}$)");
  static const RE2 ticks(R"(^`((?i:show|display)\s[^`]*)`$)");
  // Fits "SW1#show clock", "<SW1>display version" and "[~SW1]display fan". The command must follow
  // the prompt, so a bare prompt is an ordinary line.
  static const RE2 prompt(R"(^[<\[]?~?\*?[A-Za-z0-9_.\-:/()@]{1,64}[>\]#]\s*((?i:show|display)\s.+)$)");
  std::string command;
  // Tested in every section, kOther included; otherwise a command that is not checked would
  // swallow the ones after it.
  if (RE2::FullMatch(raw, dashes, &command) || RE2::FullMatch(raw, equals, &command) ||
      RE2::FullMatch(trimmed, ticks, &command) || RE2::FullMatch(trimmed, prompt, &command)) {
    SetSection(command);
    return;
  }
  switch (section_) {
    case Section::kVersion:
      Version(trimmed);
      break;
    case Section::kClock:
      Clock(trimmed);
      break;
    case Section::kEnv:
      Env(raw, trimmed);
      break;
    case Section::kAlarm:
      Alarm(trimmed);
      break;
    case Section::kInterface:
      Interface(raw, trimmed);
      break;
    case Section::kLoad:
      Load(trimmed);
      break;
    case Section::kLog:
      Log(trimmed);
      break;
    case Section::kOther:
      break;
  }
}

// ---- environment ----

void CLIReader::Env(std::string_view line, const std::string& trimmed) {
  // A line of dashes, a unit line under a two-line header.
  if (trimmed.find_first_not_of("-=+ ") == std::string::npos || trimmed.starts_with("(")) return;
  // The forms are tried from the most telling to the loosest: a sentence, a temperature value, a
  // key with a value, a heading, a table header and last a table row. Moving the row test up would
  // let it take the lines of the others.
  const std::string l = Lower(trimmed);

  // "Switch 1: SYSTEM TEMPERATURE is OK", "FAN 1 is FAULTY", "POWER SUPPLY 2 is NOT PRESENT".
  static const RE2 sentence(R"((?i)^(.*?(?:fan|power|temperature|supply|psu|rps).*?)\s+is\s+(.+?)\.?$)");
  std::string subject, value;
  // "... is 29 degrees" is a reading and not a state, so it is left to the forms below.
  if (RE2::FullMatch(trimmed, sentence, &subject, &value) && !Has(Lower(value), "degree")) {
    static const RE2 unit(R"((?i)^(switch\s+\d+)\s*:)");
    std::string u;
    // "Switch 1: SYSTEM TEMPERATURE is OK" also tells which stack member the lines after it
    // describe.
    if (RE2::PartialMatch(subject, unit, &u)) unit_ = u;
    // "FAN 1 is FAULTY" becomes the component "风扇 FAN 1" with a fault. A good state adds nothing,
    // but the line still ends the current table.
    if (State s = Judge(value); s != State::kNone) {
      Finding f;
      f.component = PartKind(subject, "", subject, command_) + " " + Collapse(subject);
      f.severity = s == State::kFault ? Severity::kFault : Severity::kWarning;
      f.title = fmt::format("{} 状态：{}", Collapse(subject), value);
      Add(std::move(f));
    }
    table_.reset();
    return;
  }
  // "Inlet Temperature Value: 29 Degree Celsius": what the next state line is of.
  static const RE2 temp_value(R"((?i)^(\S.*?)\s+temperature value\s*:)");
  if (std::string what; RE2::PartialMatch(trimmed, temp_value, &what)) {
    // "Inlet Temperature Value: 29 Degree Celsius" leaves "Inlet" as the heading. A following
    // "Temperature State: RED" then becomes a fault of "温度 Inlet", with the stack member before
    // "Inlet" when one is known.
    heading_ = what;
    table_.reset();
    return;
  }
  // "State : Normal", "Status: Fault", "Temperature State: GREEN".
  static const RE2 kv(R"(^([A-Za-z][\w ./()\-]*?)\s*:\s*(\S.*?)$)");
  std::string key;
  if (RE2::FullMatch(trimmed, kv, &key, &value)) {
    const std::string k = Lower(key);
    // Other keys fall through, since such a line may still be a heading or a row.
    if (k.ends_with("state") || k.ends_with("status")) {
      if (State s = Judge(value); s != State::kNone) {
        std::string id = Collapse(fmt::format("{} {}", unit_, heading_));
        Finding f;
        f.component = PartKind(heading_, "", heading_ + " " + key, command_) + (id.empty() ? "" : " " + id);
        f.severity = s == State::kFault ? Severity::kFault : Severity::kWarning;
        f.title = fmt::format("{}：{}", Collapse(key), value);
        Add(std::move(f));
      }
      // Returns for a good state as well, so that the line is not tried as a table row.
      return;
    }
  }
  // A heading: "Fan 1:", "Slot 1:", "Power Supply:", "Switch 1:".
  if (trimmed.ends_with(":") && trimmed.size() < 60) {
    heading_ = Collapse(trimmed.substr(0, trimmed.size() - 1));
    static const RE2 unit(R"((?i)^switch\s+\d+$)");
    // "Switch 2:" names the member and not a part. The heading is cleared, or the previous
    // member's last part would be carried over to it.
    if (RE2::FullMatch(heading_, unit)) unit_ = heading_, heading_.clear();
    table_.reset();
    return;
  }
  // A table's header names its status column.
  Columns h = Header(line);
  // The column alone is not enough: a row or a legend may contain the word too. A header must also
  // begin with a letter and hold no colon.
  if (h.Find({"status", "state", "alarm"}) >= 0 && !h.cols.empty() &&
      std::isalpha(static_cast<unsigned char>(h.cols[0].second[0])) && !Has(l, ":")) {
    table_ = std::move(h);
    table_header_ = Collapse(line);
    last_id_.clear();
    return;
  }
  // Without a header there are no columns to read a row by, so free text ends here.
  if (!table_) return;
  // A row: the part is its first cell (or the one above when left blank),
  // with a sensor's name where the table has one.
  const auto words = Words(line);
  if (words.empty()) return;
  std::string id;
  // A first word that starts left of the second column is the part's name. One that starts further
  // right means the first cell is blank, and the row belongs to the part above. With a single
  // column, the first four positions count as the name.
  if (words[0].first < (table_->cols.size() > 1 ? table_->cols[1].first - 1 : 4)) {
    id = std::string(words[0].second);
    last_id_ = id;
  } else {
    id = last_id_;
  }
  // In a table headed "Slot Card Status", the row "1 FAN1 Abnormal" gets the id "1 FAN1". The card
  // then decides the kind, so this is a fan and not slot 1.
  std::string card = table_->Cell(line, table_->Find({"card"}));
  if (!card.empty() && card != "-" && card != "--") id = Collapse(id + " " + card);
  std::string sensor = table_->Cell(line, table_->Find({"sensor", "sensorname"}));
  if (!sensor.empty() && sensor != "-" && sensor != "--") id = Collapse(id + " " + sensor);
  // The first of these columns with a bad value makes the finding and ends the loop, so a row
  // gives one at most.
  for (std::string_view col : {"status", "state", "alarm"}) {
    std::string cell = table_->Cell(line, table_->Find({col}));
    State s = Judge(cell);
    if (s == State::kNone) continue;
    Finding f;
    f.component = PartKind(card.empty() || card == "-" ? id : card, table_header_, heading_, command_) + " " +
                  (unit_.empty() ? id : Collapse(unit_ + " " + id));
    f.severity = s == State::kFault ? Severity::kFault : Severity::kWarning;
    f.title = fmt::format("状态：{}", cell);
    // The whole row goes along, as the state alone does not show the readings beside it.
    f.detail = Cut(Collapse(trimmed), 300);
    Add(std::move(f));
    break;
  }
}

// ---- alarms ----

void CLIReader::Alarm(const std::string& trimmed) {
  const std::string l = Lower(trimmed);
  // Column headings and ruled lines are not alarms.
  if (Has(l, "severity") || Has(l, "level") || trimmed.find_first_not_of("-= ") == std::string::npos) return;
  static const RE2 word(R"((?i)(?:^|\s)(critical|major|minor|warning|error)(?:\s|$))");
  std::string sev;
  if (!RE2::PartialMatch(trimmed, word, &sev)) return;
  // "Critical: 1  Major: 0": totals, not an alarm.
  static const RE2 totals(R"((?i)(critical|major|minor)\s*:\s*\d)");
  if (RE2::PartialMatch(trimmed, totals)) return;
  const std::string s = Lower(sev);
  // The description: what follows the severity, its date and time.
  size_t at = l.find(s);
  // Lowering ASCII letters keeps the length, so an offset found in l is valid in trimmed.
  std::string text(base::TrimSpace(trimmed.substr(at + s.size())));
  static const RE2 stamp(R"(^(?:\d{4}[-/]\d{1,2}[-/]\d{1,2}|[A-Z][a-z]{2}\s+\d{1,2}\s+\d{4})\s+\d{1,2}:\d{2}:\d{2}(?:[+-]\d{2}:\d{2})?\s*)");
  re2::StringPiece piece(text);
  // "1 Major 2026-01-05 10:00:00 Power supply failed" leaves "Power supply failed". With the time
  // gone, the same alarm listed by two commands gets the same component and title, and is reported
  // once.
  if (RE2::Consume(&piece, stamp)) text = std::string(piece);
  // When the severity is the last word, nothing follows it and the whole line serves as the
  // description.
  if (text.empty()) text = trimmed;
  Finding f;
  f.component = "告警 " + Cut(Collapse(text), 60);
  f.kind = std::string(kHardware);
  // Critical, major and error are faults and minor is a warning; an alarm of level warning is
  // passed on as information.
  f.severity = s == "critical" || s == "major" || s == "error" ? Severity::kFault
               : s == "minor"                                 ? Severity::kWarning
                                                              : Severity::kInfo;
  f.title = fmt::format("活动告警（{}）：{}", sev, Cut(Collapse(text), 200));
  f.detail = Cut(Collapse(trimmed), 300);
  f.suggestion = "按告警说明排查；告警清除后再核对一次。";
  Add(std::move(f));
}

// ---- interfaces ----

void CLIReader::EndPort() {
  // Does nothing without an open port, so it can be called twice in a row, as Start does through
  // SetSection.
  if (port_.empty()) return;
  if (counters_.in > 0 || counters_.out > 0 || counters_.crc > 0) {
    auto& c = brief_counters_[port_];
    // The larger value and not the sum: one port is often printed by several commands. 120 errors
    // in one and 125 in a later one mean 125, not 245.
    c.in = std::max(c.in, counters_.in);
    c.out = std::max(c.out, counters_.out);
    c.crc = std::max(c.crc, counters_.crc);
    c.file = counters_.file;
    c.where = counters_.where;
  }
  port_.clear();
  counters_ = {};
}

// Goes through Add, so several problems of one port become one finding, and a title already there
// is not repeated.
void CLIReader::Port(const std::string& name, Severity s, std::string title, std::string suggestion) {
  Finding f;
  f.component = "端口 " + name;
  f.kind = std::string(kNetwork);
  f.severity = s;
  f.title = std::move(title);
  f.suggestion = std::move(suggestion);
  Add(std::move(f));
}

// Takes the vendors' spellings: "err-disabled", "errdisabled", "ERROR DOWN", "error-down".
bool ErrDisabled(std::string_view s) {
  static const RE2 re(R"((?i)\berr(?:or)?[- ]?(?:disabled?|down)\b|\berrdisabled\b)");
  return RE2::PartialMatch(s, re);
}

void CLIReader::Interface(std::string_view line, const std::string& trimmed) {
  // Shared by the detail and brief readers. The texts must be identical in both, as AddToPart
  // knows a repeat by its title.
  static const std::string kErrTitle = "端口被错误关闭（err-disabled / error-down）";
  static const std::string kErrAdvice = "查明触发原因（环路保护、端口安全、链路抖动、BPDU 保护等），排除后恢复端口。";
  static const std::string kUpDownTitle = "端口物理链路已连通，但协议未起来";
  static const std::string kUpDownAdvice = "检查两端的配置是否一致（链路聚合、封装、速率双工），以及对端设备的状态。";

  // Cisco, NX-OS: "Gi1/0/1 is up, line protocol is down (err-disabled)".
  static const RE2 cisco(
      R"((?i)^(\S+) is (up|down|administratively down)(?:\s*\(([^)]*)\))?(?:,\s*line protocol is (up|down)(?:\s*\(([^)]*)\))?)?\s*$)");
  // Huawei: "GigabitEthernet0/0/1 current state : ERROR DOWN(BPDU protection)".
  static const RE2 vrp(R"((?i)^(\S+)\s+current state\s*:\s*(.+)$)");
  static const RE2 comware_state(R"((?i)^current state\s*:\s*(.+)$)");
  static const RE2 protocol(R"((?i)^line protocol (?:current )?state\s*:\s*(\S+)(.*)$)");
  std::string name, phy, reason, proto, reason2;
  if (RE2::FullMatch(trimmed, cisco, &name, &phy, &reason, &proto, &reason2)) {
    // A new port's heading closes the one before it; its counters would otherwise be added to this
    // port.
    EndPort();
    port_ = name;
    counters_.file = file_;
    counters_.where = Where();
    const std::string p = Lower(phy);
    // The reason may stand in either pair of brackets. An error-disabled port is down by that
    // cause, so the protocol is looked at when neither holds one. With no protocol part in the
    // line, proto is empty and nothing is reported.
    if (ErrDisabled(reason) || ErrDisabled(reason2))
      Port(name, Severity::kWarning, kErrTitle, kErrAdvice);
    else if (p == "up" && Lower(proto) == "down")
      Port(name, Severity::kWarning, kUpDownTitle, kUpDownAdvice);
    return;
  }
  if (RE2::FullMatch(trimmed, vrp, &name, &phy) ||
      (!bare_.empty() && RE2::FullMatch(trimmed, comware_state, &phy) && (name = bare_, true))) {
    EndPort();
    port_ = name;
    counters_.file = file_;
    counters_.where = Where();
    // Starts-with, as a remark may follow the state.
    port_phy_up_ = Lower(phy).starts_with("up");
    if (ErrDisabled(phy)) Port(name, Severity::kWarning, kErrTitle, kErrAdvice);
    bare_.clear();
    return;
  }
  if (!port_.empty() && RE2::FullMatch(trimmed, protocol, &proto, &reason)) {
    if (port_phy_up_ && Lower(proto) == "down") Port(port_, Severity::kWarning, kUpDownTitle, kUpDownAdvice);
    return;
  }
  static const RE2 bare(R"(^[A-Za-z][A-Za-z\-]*\d[\d/:.]*$)");
  // Comware prints the port's name on a line of its own and the state below it. The name is kept
  // until a state line uses it, another name replaces it or a new command begins.
  if (RE2::FullMatch(trimmed, bare)) {
    bare_ = trimmed;
    return;
  }

  // Counters in a port's detail.
  if (!port_.empty()) {
    const std::string l = Lower(trimmed);
    // Holds for the lines that follow: a "Total Error: 7" after an "Output" line counts as
    // outgoing.
    if (l.starts_with("input")) direction_in_ = true;
    if (l.starts_with("output")) direction_in_ = false;
    static const RE2 in_errors(R"((\d+) input errors)");
    static const RE2 out_errors(R"((\d+) output errors)");
    // Two orders of the same thing, "5 CRC" and "CRC: 5". One of the two groups is filled, and the
    // other is left empty.
    static const RE2 crc(R"((?i)(?:(\d+) CRC\b|\bCRC\s*:\s*(\d+)))");
    static const RE2 total(R"((?i)total error\s*:\s*(\d+))");
    static const RE2 errors(R"(^(?:(?i)input:|(?i)output:)?\s*(\d+) errors\b)");
    int64_t n = 0, m = 0;
    if (RE2::PartialMatch(trimmed, in_errors, &n)) counters_.in = std::max(counters_.in, n);
    if (RE2::PartialMatch(trimmed, out_errors, &n)) counters_.out = std::max(counters_.out, n);
    std::string a, b;
    if (RE2::PartialMatch(trimmed, crc, &a, &b)) counters_.crc = std::max(counters_.crc, Count(a.empty() ? b : a));
    if (RE2::PartialMatch(trimmed, total, &m) || RE2::PartialMatch(trimmed, errors, &m)) {
      (direction_in_ ? counters_.in : counters_.out) = std::max(direction_in_ ? counters_.in : counters_.out, m);
    }
  }

  // Brief tables: a header that begins with Interface or Port.
  const std::string l = Lower(trimmed);
  if ((l.starts_with("interface ") || l.starts_with("port ")) && !Has(l, ":")) {
    Columns h = Header(line);
    // Fewer than three columns are more likely a sentence that begins with "Interface" or "Port"
    // than a table.
    if (h.cols.size() >= 3) {
      table_ = std::move(h);
      return;
    }
  }
  if (!table_) return;
  const auto words = Words(line);
  // A row needs at least the name and one value.
  if (words.size() < 2) return;
  // Without the marks a brief table adds to a name: "(10G)", "(l)", "(s)".
  std::string port(words[0].second);
  if (size_t paren = port.find('('); paren != std::string::npos && paren > 0) port.resize(paren);
  for (size_t i = 1; i < words.size(); ++i) {
    if (ErrDisabled(words[i].second)) {
      Port(port, Severity::kWarning, kErrTitle, kErrAdvice);
      // Returns so that the port is not also reported for its protocol, which is down for the same
      // reason.
      return;
    }
  }
  const Columns& t = *table_;
  // Reads a row by word number and not by offset. This holds while the cells before it are single
  // words and none is blank; out of range gives empty text.
  auto token = [&](int i) -> std::string {
    return i >= 0 && static_cast<size_t>(i) < words.size() ? Lower(words[static_cast<size_t>(i)].second) : "";
  };
  // Huawei (PHY, Protocol) and Comware (Link, Protocol) brief tables.
  if (int phy_col = t.Find({"phy", "link"}), proto_col = t.Find({"protocol"}); phy_col == 1 && proto_col == 2) {
    // Starts-with, because the tables add marks to the state, as in "up(s)".
    if (token(1).starts_with("up") && token(2).starts_with("down"))
      Port(port, Severity::kWarning, kUpDownTitle, kUpDownAdvice);
  } else if (int status_col = t.Find({"status"}); status_col >= 0 && t.cols.back().second == "protocol") {
    // Cisco "show ip interface brief": the status may be two words.
    if (Lower(t.Cell(line, status_col)) == "up" && token(static_cast<int>(words.size()) - 1) == "down")
      Port(port, Severity::kWarning, kUpDownTitle, kUpDownAdvice);
  } else if (status_col >= 0) {
    // Cisco "show interfaces status": a member the channel suspended.
    if (Lower(t.Cell(line, status_col)) == "suspended")
      Port(port, Severity::kWarning, "端口被链路聚合挂起（suspended）",
           "检查该成员口与聚合组其他成员及对端的配置（速率、双工、LACP）是否一致。");
  }
  int in_col = t.Find({"inerrors", "inerror", "in-errors"}), out_col = t.Find({"outerrors", "outerror", "out-errors"});
  // The error columns are read by word number, so a row with a blank or a two-word cell would be
  // read one column off. It is skipped unless the counts agree.
  if ((in_col >= 0 || out_col >= 0) && words.size() == t.cols.size()) {
    const int64_t in = Count(token(in_col)), out = Count(token(out_col));
    if (in > 0 || out > 0) {
      auto& c = brief_counters_[port];
      c.in = std::max(c.in, in);
      c.out = std::max(c.out, out);
      c.file = file_;
      c.where = Where();
    }
  }
}

// ---- CPU and memory ----

void CLIReader::Load(const std::string& trimmed) {
  // Keeps the highest value of each kind and where it stood: 40, 75, then 60 leaves 75 with its
  // own line. Values outside 0 to 100 are dropped, and an equal one keeps the earlier place.
  auto note = [&](const std::string& what, double percent) {
    if (percent < 0 || percent > 100) return;
    auto [at, fresh] = load_.emplace(what, percent);
    if (!fresh && percent <= at->second) return;
    at->second = percent;
    load_where_[what] = {file_, Where()};
  };
  // Takes the five-minute average, as the five-second value jumps with the very command that
  // prints it.
  static const RE2 cisco_cpu(R"(CPU utilization for five seconds: \d+%(?:/\d+%)?; one minute: \d+%; five minutes: (\d+)%)");
  static const RE2 vrp_cpu(R"((?i)^CPU Usage\s*:\s*(\d+(?:\.\d+)?)%)");
  static const RE2 comware_cpu(R"((?i)^(\d+(?:\.\d+)?)% in last 5 minutes)");
  static const RE2 nx_cpu(R"((?i)^CPU states\s*:.*?(\d+(?:\.\d+)?)%\s*idle)");
  static const RE2 vrp_mem(R"((?i)Memory Using Percentage(?: Is)?\s*:\s*(\d+(?:\.\d+)?)%)");
  static const RE2 cisco_mem(R"((?i)Processor Pool Total:\s*(\d+)\s+Used:\s*(\d+))");
  static const RE2 nx_mem(R"((?i)^Memory usage:\s*(\d+)K total,\s*(\d+)K used)");
  static const RE2 comware_mem(R"(^Mem:\s+(\d+)\s+(\d+)\s.*\s(\d+(?:\.\d+)?)%$)");
  double p = 0;
  // Floating point, so that the share below is not cut to whole numbers.
  double total = 0, used = 0;
  if (RE2::PartialMatch(trimmed, cisco_cpu, &p) || RE2::PartialMatch(trimmed, vrp_cpu, &p) ||
      RE2::PartialMatch(trimmed, comware_cpu, &p)) {
    note("CPU", p);
  } else if (RE2::PartialMatch(trimmed, nx_cpu, &p)) {
    // This line gives the idle share: 93.5 % idle is a use of 6.5 %.
    note("CPU", 100 - p);
  } else if (RE2::PartialMatch(trimmed, vrp_mem, &p)) {
    note("内存", p);
  } else if (RE2::PartialMatch(trimmed, cisco_mem, &total, &used) || RE2::PartialMatch(trimmed, nx_mem, &total, &used)) {
    // A pool of size 0 has no share, and the division is avoided.
    if (total > 0) note("内存", 100 * used / total);
  } else if (RE2::PartialMatch(trimmed, comware_mem, &total, &used, &p)) {
    note("内存", 100 - p);  // the last column is the share free
  }
}

// ---- version: a recent reboot ----

void CLIReader::Version(const std::string& trimmed) {
  static const RE2 uptime(R"((?i)\buptime is (.+)$)");
  static const RE2 reason(R"((?i)(?:System returned to ROM by|Last reload reason\s*:|Last reboot reason\s*:|Reset reason\s*:)\s*(.+)$)");
  std::string text;
  // The first uptime stands; a diagnostic output may go on to print one for each board.
  if (!uptime_ && RE2::PartialMatch(trimmed, uptime, &text)) {
    static const RE2 part(R"((?i)(\d+)\s*(year|week|day|hour|minute|second)s?(?:\(s\))?)");
    re2::StringPiece in(text);
    int64_t n = 0, total = 0;
    std::string unit;
    bool any = false;
    // Adds up whatever units are present, in any order: "1 week, 2 days, 3 hours" gives 604800 +
    // 172800 + 10800 = 788400 seconds. A year counts as 365 days.
    while (RE2::FindAndConsume(&in, part, &n, &unit)) {
      const std::string u = Lower(unit);
      total += n * (u == "year"     ? 365 * kDay
                    : u == "week"   ? 7 * kDay
                    : u == "day"    ? kDay
                    : u == "hour"   ? 3600
                    : u == "minute" ? 60
                                    : 1);
      any = true;
    }
    // Text without a single unit is not stored, so a later line can still give the uptime.
    if (any) {
      uptime_ = Cut(Collapse(text), 80);
      uptime_seconds_ = total;
      version_where_ = {file_, Where()};
    }
    return;
  }
  // The first reason found is kept, as with the uptime.
  if (reboot_reason_.empty() && RE2::PartialMatch(trimmed, reason, &text)) reboot_reason_ = Cut(Collapse(text), 200);
}

// ---- the device's clock ----

void CLIReader::Clock(const std::string& trimmed) {
  // One clock for the whole run, so that all log times are judged against the same moment.
  if (device_now_) return;
  static const RE2 iso(R"(^(\d{4})-(\d{1,2})-(\d{1,2})[ T](\d{1,2}):(\d{2}):(\d{2}))");
  static const RE2 cisco(R"((\d{1,2}):(\d{2}):(\d{2})(?:\.\d+)?\s+\S+\s+[A-Z][a-z]{2}\s+([A-Z][a-z]{2})\s+(\d{1,2})\s+(\d{4}))");
  static const RE2 comware(R"((\d{1,2}):(\d{2}):(\d{2})(?:\.\d+)?\s+\S+\s+[A-Z][a-z]{2}\s+(\d{1,2})/(\d{1,2})/(\d{4}))");
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  std::string mon;
  // The empty branch is meant: both forms already give the month as a number. The form handled
  // next spells it out and needs MonthOf.
  if (RE2::PartialMatch(trimmed, iso, &y, &mo, &d, &h, &mi, &s) ||
      RE2::PartialMatch(trimmed, comware, &h, &mi, &s, &mo, &d, &y)) {
  } else if (RE2::PartialMatch(trimmed, cisco, &h, &mi, &s, &mon, &d, &y)) {
    mo = MonthOf(mon);
  } else {
    return;
  }
  // Must come before Civil, which relies on a valid month. A second of 60 is allowed for leap
  // seconds.
  if (y < 2000 || y > 2200 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return;
  device_now_ = Civil(y, mo, d, h, mi, s);
}

// ---- logs ----

std::optional<int64_t> CLIReader::LogTime(const std::string& line, bool& without_year) const {
  // "Dec  2 12:09:25.715", "Dec 18 2026 10:00:00+08:00", "2026 Dec 18 10:00:00",
  // "Dec 18 10:00:00:123 2026".
  static const RE2 mdy(R"(([A-Z][a-z]{2})\s+(\d{1,2})\s+(?:(\d{4})\s+)?(\d{1,2}):(\d{2}):(\d{2})(?:[.:](\d+))?(?:\s+(\d{4})\b)?)");
  static const RE2 ymd(R"((\d{4})\s+([A-Z][a-z]{2})\s+(\d{1,2})\s+(\d{1,2}):(\d{2}):(\d{2}))");
  static const RE2 iso(R"((\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2}):(\d{2}))");
  // The years and the fraction are read as text because their groups are optional: an empty group
  // cannot be converted to int and would fail the whole match.
  std::string mon, year, frac, year2;
  int y = 0, d = 0, h = 0, mi = 0, s = 0, mo = 0;
  without_year = false;
  // Tried before the month-first form, which would also match inside "2026 Dec 18 10:00:00" from
  // "Dec" on and lose the year.
  if (RE2::PartialMatch(line, ymd, &y, &mon, &d, &h, &mi, &s)) {
    mo = MonthOf(mon);
  } else if (RE2::PartialMatch(line, mdy, &mon, &d, &year, &h, &mi, &s, &frac, &year2)) {
    mo = MonthOf(mon);
    const std::string& yy = !year.empty() ? year : year2;
    if (!yy.empty()) {
      y = static_cast<int>(Count(yy));
    } else {
      without_year = true;
    }
  } else if (RE2::PartialMatch(line, iso, &y, &mo, &d, &h, &mi, &s)) {
  } else {
    return std::nullopt;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  if (without_year) {
    // The year the device's clock shows, or the one before when that date
    // would lie ahead of it.
    const int64_t now = device_now_.value_or(collected_);
    const std::chrono::year_month_day today{
        std::chrono::sys_days{std::chrono::days{now >= 0 ? now / kDay : (now - kDay + 1) / kDay}}};
    y = static_cast<int>(today.year());
    // With the device's clock at 2 January 2026, "Dec 30" would first be 30 December 2026, lies
    // ahead and becomes 2025. A line less than a day ahead keeps the year.
    if (Civil(y, mo, d, h, mi, s) > now + kDay) --y;
  }
  if (y < 1970 || y > 2200) return std::nullopt;
  return Civil(y, mo, d, h, mi, s);
}

// Counts a line under its message name when its level is 0, 1 or 2. Nothing is reported here: the
// window is applied in Finish, when the device's clock may have become known.
void CLIReader::Log(const std::string& trimmed) {
  // "%%01DEV/2/POWER_FAIL(l)[3]: text" gives module DEV, level 2 and mnemonic POWER_FAIL. The
  // letter and the number in brackets are optional.
  static const RE2 vrp(R"(%%\d{2}([A-Za-z0-9_]+)/([0-7])/([A-Za-z0-9_]+)(?:\([a-z]+\))?(?:\[\d+\])?\s*:\s*(.*)$)");
  static const RE2 cisco(R"(%([A-Z][A-Z0-9_]*(?:-[A-Z][A-Z0-9_]*)*)-([0-7])-([A-Z][A-Z0-9_]*)\s*:\s*(.*)$)");
  static const RE2 comware(R"(\b([A-Z][A-Z0-9_]*)/([0-7])/([A-Z][A-Z0-9_]*)(?:\([a-z]+\))?(?:\[\d+\])?\s*:\s*(.*)$)");
  std::string module, mnemonic, message;
  int level = 7;
  std::string name;
  bool needs_date = false;
  if (RE2::PartialMatch(trimmed, vrp, &module, &level, &mnemonic, &message)) {
    name = fmt::format("{}/{}/{}", module, level, mnemonic);
  } else if (RE2::PartialMatch(trimmed, cisco, &module, &level, &mnemonic, &message)) {
    name = fmt::format("{}-{}-{}", module, level, mnemonic);
  } else if (RE2::PartialMatch(trimmed, comware, &module, &level, &mnemonic, &message)) {
    name = fmt::format("{}/{}/{}", module, level, mnemonic);
    // Without a leading "%" the pattern can fit ordinary text as well, so a time must also be on
    // the line for it to count.
    needs_date = true;
  } else {
    return;
  }
  // A lower number is more severe. Errors and everything milder end here, before the costlier work
  // on the time.
  if (level > 2) return;
  bool without_year = false;
  std::optional<int64_t> t = LogTime(trimmed, without_year);
  if (needs_date && !t) return;
  // The whole line is compared, its time included, so the same event read from two files counts
  // once while its repeats at other times still count.
  if (!log_lines_.insert(std::hash<std::string>{}(trimmed)).second) return;
  // Cisco marks a time its clock cannot vouch for with a star (a clock
  // never set counts from 1 March): kept and marked, never placed.
  static const RE2 unsure(R"(^(?:\d+:\s*)?\*)");
  // 0 lies below the earliest time Finish accepts, so the line is counted there among the wrong
  // dates. A starred line without a readable time stays undated.
  if (t && RE2::PartialMatch(trimmed, unsure)) t = 0;
  LogGroup& g = logs_[name];
  // The map has just created the group if its name is still empty.
  if (g.name.empty()) {
    g.name = name;
    g.level = level;
  }
  g.message = Cut(Collapse(message), 300);
  g.file = file_;
  g.where = Where();
  if (!t) {
    ++g.undated;
  } else if (g.times.size() < kMaxTimes) {
    g.times.push_back(*t);
  } else {
    ++g.more;
  }
}

std::vector<Finding> CLIReader::Finish() {
  // The last port of the last file has no heading after it to close it, so its counters are
  // brought in before the loop below.
  EndPort();
  // Error counters, a finding a port.
  for (const auto& [port, c] : brief_counters_) {
    if (c.in <= 0 && c.out <= 0 && c.crc <= 0) continue;
    Finding f;
    f.component = "端口 " + port;
    f.kind = std::string(kNetwork);
    const int64_t worst = std::max({c.in, c.out, c.crc});
    // The largest single counter decides: 999 is information, 1000 a warning. They add up since
    // the last clearing, so a small number may be old.
    f.severity = worst >= 1000 ? Severity::kWarning : Severity::kInfo;
    f.title = c.crc > 0 ? fmt::format("端口错误计数：入方向 {}，出方向 {}，其中 CRC {}", c.in, c.out, c.crc)
                        : fmt::format("端口错误计数：入方向 {}，出方向 {}", c.in, c.out);
    f.detail = "计数自上次清零以来累计";
    f.file = c.file;
    f.where = c.where;
    f.suggestion = "检查线缆、光模块和对端端口；清零计数后观察是否仍在增长。";
    // Straight to AddToPart, as the file and place are those of the counters and not the line read
    // last. A port already reported as error-disabled takes this title into its detail.
    AddToPart(out_, by_part_, std::move(f));
  }
  // CPU and memory.
  for (const auto& [what, percent] : load_) {
    const bool cpu = what == "CPU";
    // CPU is reported from 80 % and memory from 90 %. The test uses the exact value, so 79.6 % is
    // not reported although it would print as 80.
    if (percent < (cpu ? 80 : 90)) continue;
    Finding f;
    f.component = what;
    f.kind = std::string(kSystem);
    f.severity = Severity::kWarning;
    f.title = fmt::format("{}使用率 {:.0f}%", cpu ? "CPU " : "内存", percent);
    const auto& [file, where] = load_where_[what];
    f.file = file;
    f.where = where;
    f.suggestion = cpu ? "查看占用最高的进程，排查广播风暴、环路或攻击流量。" : "查看占用最多的进程，必要时安排升级或重启。";
    AddToPart(out_, by_part_, std::move(f));
  }
  // A reboot within the last week.
  if (uptime_ && uptime_seconds_ >= 0 && uptime_seconds_ < 7 * kDay) {
    Finding f;
    f.component = "系统";
    f.kind = std::string(kSystem);
    // The reason sets the severity and the advice. A recent reboot is reported either way, and
    // with no known reason it counts as information.
    const std::string r = Lower(reboot_reason_);
    const bool crash = Has(r, "crash") || Has(r, "error") || Has(r, "exception") || Has(r, "watchdog") ||
                       Has(r, "abnormal") || Has(r, "fault");
    f.severity = crash ? Severity::kWarning : Severity::kInfo;
    f.title = fmt::format("设备近期重启过（运行时间 {}）", *uptime_);
    if (!reboot_reason_.empty()) f.detail = "重启原因：" + reboot_reason_;
    f.file = version_where_.first;
    f.where = version_where_.second;
    f.suggestion = crash ? "重启原因异常，请收集崩溃信息交厂商分析。" : "确认这次重启是否在计划内。";
    AddToPart(out_, by_part_, std::move(f));
  }
  // The most severe log messages within the window, by message.
  const int64_t now = device_now_.value_or(collected_);
  const int64_t from = now - int64_t{o_.window_days} * kDay;
  for (auto& [name, g] : logs_) {
    // Each time falls in one of three groups: inside the window, implausible, or older than the
    // window. The last is dropped and does not count.
    int in_window = 0, bad = 0;
    int64_t first = INT64_MAX, last = 0;
    for (int64_t t : g.times) {
      // A time more than a day ahead of the clock or below the lower limit, the 0 set by Log for
      // starred lines included.
      if (t > now + kDay || t < 946684800) {
        ++bad;  // kept and marked, never placed in the window
        continue;
      }
      if (t < from) continue;
      first = std::min(first, t);
      last = std::max(last, t);
      ++in_window;
    }
    // Lines that could not be placed count too: 3 in the window, 1 with a wrong date and 2 undated
    // give 6. A message with nothing but older lines gives 0 and is left out.
    const int count = in_window + bad + g.undated + g.more;
    if (count == 0) continue;
    Finding f;
    f.component = Cut("日志 " + g.name, 80);
    f.kind = std::string(kSystem);
    // Levels 0 and 1 are faults, level 2 a warning.
    f.severity = g.level <= 1 ? Severity::kFault : Severity::kWarning;
    f.title = g.message.empty() ? g.name : g.message;
    f.count = count;
    // last is above 0 exactly when a time fell inside the window. Otherwise first still holds
    // INT64_MAX and must not be formatted.
    if (last > 0) {
      f.first = FormatTime(first);
      f.last = FormatTime(last);
    }
    f.bad_date = bad > 0;
    static const char* const kLevels[] = {"emergencies", "alerts", "critical"};
    f.detail = fmt::format("级别 {}（{}），{} 条", g.level, kLevels[std::clamp(g.level, 0, 2)], count);
    if (bad > 0) f.detail += fmt::format("，其中 {} 条日期明显不对", bad);
    if (g.undated > 0) f.detail += fmt::format("，其中 {} 条没有日期", g.undated);
    f.file = g.file;
    f.where = g.where;
    f.suggestion = "按日志内容排查；同类日志仍在出现时请联系厂商。";
    out_.push_back(std::move(f));
  }
  // A member is not moved by a plain return, so the move is written out. It leaves the reader
  // empty, which is why Finish is called once.
  return std::move(out_);
}

}  // namespace

std::vector<Finding> FromCLIText(const std::vector<std::pair<std::string, std::string>>& files,
                                 base::SysTime collected, const Options& options, std::vector<std::string>& notes) {
  // One reader for all the files, so that the clock, the counters and the repeated log lines are
  // shared between them.
  CLIReader r(collected, options);
  for (const auto& [name, text] : files) {
    r.Start(name, CommandOfFile(name));
    for (std::string_view line : base::Split(text, '\n')) r.Line(line);
  }
  if (!r.recognised()) notes.push_back("命令行输出里没有认出可检查的命令（环境、告警、接口、日志等）");
  return r.Finish();
}

// The same as FromCLIText but read from disk in 64 KiB pieces, with at most one cut line kept, so
// that a very large output does not have to fit in memory.
std::optional<std::vector<Finding>> FromCLIFiles(const std::vector<std::pair<std::string, std::string>>& files,
                                                 base::SysTime collected, const Options& options,
                                                 std::vector<std::string>& notes) {
  CLIReader r(collected, options);
  bool read_any = false;
  std::string buf, line;
  buf.resize(64 << 10);
  for (const auto& [name, path] : files) {
    std::ifstream in(base::FsPath(path), std::ios::binary);
    if (!in) {
      notes.push_back(fmt::format("{} 读不出来", name));
      // One unreadable file costs a note and not the others' findings.
      continue;
    }
    read_any = true;
    r.Start(name, CommandOfFile(name));
    line.clear();
    bool long_line = false;
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      // The last read usually comes up short and marks the stream as failed although it delivered
      // data, so the number of bytes decides and not the stream's state.
      const size_t n = static_cast<size_t>(in.gcount());
      if (n == 0) break;
      std::string_view chunk(buf.data(), n);
      for (;;) {
        const size_t nl = chunk.find('\n');
        // Without a line break nl is npos, and part is all that is left of the chunk.
        const std::string_view part = chunk.substr(0, nl);
        if (!long_line) {
          // A line longer than any real one is cut, never kept whole.
          const size_t room = kMaxLine - std::min(line.size(), kMaxLine);
          line.append(part.substr(0, room));
          // Set when the line is full; the rest is then ignored, over further chunks too, until
          // the next line break resets it.
          if (part.size() > room) long_line = true;
        }
        // The unfinished line stays in line and is continued by the next chunk: "show ver" at the
        // end of one and "sion" at the start of the next are read as one line.
        if (nl == std::string_view::npos) break;
        r.Line(line);
        line.clear();
        long_line = false;
        chunk.remove_prefix(nl + 1);
      }
    }
    // The last line of a file may have no line break after it.
    if (!line.empty()) r.Line(line);
  }
  // nullopt means that no file could be opened. Files that opened but held no known command give a
  // note and whatever findings there are.
  if (!read_any) return std::nullopt;
  if (!r.recognised()) notes.push_back("命令行输出里没有认出可检查的命令（环境、告警、接口、日志等）");
  return r.Finish();
}

std::string CommandOfFile(std::string_view name) {
  std::string_view stem = name;
  // The ending is matched in any case, so "SHOW-CLOCK.TXT" loses it too. A file named just ".txt"
  // keeps its name, as nothing would be left.
  if (stem.size() > 4 && base::EqualFoldASCII(stem.substr(stem.size() - 4), ".txt")) stem.remove_suffix(4);
  std::string out(stem);
  std::replace(out.begin(), out.end(), '-', ' ');
  return out;
}

}  // namespace kestrov::findings::internal

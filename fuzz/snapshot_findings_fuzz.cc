// The health findings of a Redfish snapshot over hostile input: bytes that
// start like a zip are read as the snapshot itself; anything else is put
// into one as a document, beside a manager and a log page, so the JSON rules
// see it. Nothing may crash, hang or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/timefmt.h"
#include "base/zipwriter.h"
#include "findings/findings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrov;
  std::string input(reinterpret_cast<const char*>(data), size);
  const auto now = base::SysTime(std::chrono::seconds(1797580800));  // 2026-12-18
  std::vector<std::string> notes;
  if (input.starts_with("PK")) {
    (void)findings::internal::FromSnapshot(input, now, {}, notes);
    return 0;
  }
  base::StringWriter zip;
  {
    base::ZipWriter z(zip, 1);
    (void)z.Add("redfish/v1/Managers/1/index.json",
                R"({"@odata.type":"#Manager.v1_5_0.Manager","DateTime":"2026-12-18T00:00:00Z"})");
    (void)z.Add("redfish/v1/Systems/1/LogServices/SEL/Entries/index.json",
                R"({"@odata.type":"#LogEntryCollection.LogEntryCollection","Members":[)" + input + "]}");
    (void)z.Add("redfish/v1/Chassis/1/index.json", input);
    (void)z.Close();
  }
  (void)findings::internal::FromSnapshot(zip.str(), now, {.window_days = 3650}, notes);
  return 0;
}

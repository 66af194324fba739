// The health findings of a device's text over hostile input: a network
// device's command output, under the file names its commands are saved as
// and between the headers of a diagnostic output, and the Linux
// inspection's items. Nothing may crash, hang or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/timefmt.h"
#include "findings/findings.h"
#include "findings/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrov;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const auto now = base::SysTime(std::chrono::seconds(1797580800));  // 2026-12-18
  std::vector<std::string> notes;
  std::vector<std::pair<std::string, std::string>> files;
  for (const char* name : {"show-logging.txt", "display-logbuffer.txt", "show-environment-all.txt",
                           "display-interface-brief.txt", "show-interfaces.txt", "display-cpu-usage.txt",
                           "show-version.txt", "display-alarm-active.txt", "show-clock.txt"})
    files.emplace_back(name, input);
  files.emplace_back("show-tech-support.txt", "------------------ show clock ------------------\n" + input +
                                                  "\n===============display device===============\n" + input +
                                                  "\n`show interface`\n" + input);
  (void)findings::internal::FromCLIText(files, now, {}, notes);

  std::map<std::string, std::string> items;
  for (const char* id : {"storage.df", "storage.inode", "storage.mdstat", "software.failed_units", "logs.dmesg_err",
                         "logs.journal_err", "logs.oom", "system.timedatectl", "hardware.ipmi_sensor"})
    items[id] = input;
  (void)findings::internal::FromLinuxItems(items, notes);
  return 0;
}

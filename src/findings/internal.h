// Readers shared inside the module.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "findings/findings.h"

namespace kestrov::findings::internal {

// The findings of the snapshot file at path; nullopt when it is no
// readable zip (a note says so).
std::optional<std::vector<Finding>> FromSnapshotFile(const std::string& path, base::SysTime collected,
                                                     const Options& options, std::vector<std::string>& notes);

// /proc/mdstat's arrays degraded, down, or with a failed member; findings
// of one array become one.
void MDStat(const std::string& text, const std::string& where, std::vector<Finding>& out,
            std::map<std::string, size_t>& by_part);
// A part's findings become one: the worst as the title, the rest as detail.
void AddToPart(std::vector<Finding>& out, std::map<std::string, size_t>& by_part, Finding f);

// The Linux inspection's items by id ("storage.df": the item file's text).
std::vector<Finding> FromLinuxItems(const std::map<std::string, std::string>& items, std::vector<std::string>& notes);
// The findings of a Linux inspection archive; nullopt when it cannot be read.
std::optional<std::vector<Finding>> FromLinuxArchive(const std::string& path, std::vector<std::string>& notes);

// The findings of a NAS unit's inspection package (its inspection.json);
// nullopt when it cannot be read (a note says so).
std::optional<std::vector<Finding>> FromNASArchive(const std::string& path, base::SysTime collected,
                                                   const Options& options, std::vector<std::string>& notes);

// Hardware errors in kernel and log lines (machine checks, EDAC, I/O
// errors), a finding a kind.
void HardwareErrors(std::string_view text, const std::string& where, std::vector<Finding>& out);

// A network device's command output: each file's name and its text (or its
// path). A file's name says its command ("show-logging.txt"); a diagnostic
// output holds many commands, told apart by the headers between them.
std::vector<Finding> FromCLIText(const std::vector<std::pair<std::string, std::string>>& files,
                                 base::SysTime collected, const Options& options, std::vector<std::string>& notes);
// nullopt when none of the files could be read.
std::optional<std::vector<Finding>> FromCLIFiles(const std::vector<std::pair<std::string, std::string>>& files,
                                                 base::SysTime collected, const Options& options,
                                                 std::vector<std::string>& notes);
// "show-logging.txt" → "show logging".
std::string CommandOfFile(std::string_view name);

}  // namespace kestrov::findings::internal

// What this build is: product, version, version-control stamp, toolchain,
// OS and architecture.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/json.h"

namespace kestrov::buildinfo {

inline constexpr std::string_view kProduct = "Kestrovan Center";
inline constexpr std::string_view kVersion = "0.1.0-beta.1";

// Where the interface may send the user (build settings): the product's two
// website domains, its code repository under the current and the former
// name, and the feedback mailbox.
inline constexpr std::string_view kWebsiteDomains[] = {"kestrovan.com", "kestrovan.cn"};
inline constexpr std::string_view kCodeHost = "github.com";
inline constexpr std::string_view kCodeOrg = "kestrovan";
inline constexpr std::string_view kRepoNames[] = {"kestrovan-center", "pemblor"};
inline constexpr std::string_view kFeedbackMailbox = "support@kestrovan.com";

struct Info {
  std::string product;
  std::string version;
  std::string commit;       // left out of JSON when empty
  std::string commit_time;  // left out of JSON when empty
  bool modified = false;    // left out of JSON when false
  std::string toolchain;    // JSON key "go"
  std::string os;
  std::string arch;

  // "Kestrovan Center 0.1.0-beta.1 (1a2b3c4-dirty, g++ 12.2.0 linux/amd64)".
  std::string String() const;
  base::OrderedJson ToJson() const;
};

// The record of this build.
Info Get();

// The record built from version-control settings as a build stamp carries
// them ("vcs.revision", "vcs.time", "vcs.modified"); absent keys leave the
// fields empty. Get() is FromSettings(<this build's stamp>).
Info FromSettings(const std::map<std::string, std::string>& settings);

// "KestrovanCenter/" and the version: the User-Agent of every request.
std::string UserAgent();

}  // namespace kestrov::buildinfo

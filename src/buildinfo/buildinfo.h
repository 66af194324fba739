// What this build is: product, version, version-control stamp, toolchain,
// OS and architecture.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/json.h"
#include "buildinfo/sites.h"

namespace kestrov::buildinfo {

inline constexpr std::string_view kProduct = "Kestrovan Center";
inline constexpr std::string_view kVersion = "0.1.0-beta.1";

// Where the product lives on the web (build settings): the vendor's two
// websites, the code repository under its current and its former name,
// the code host's API and the feedback mailbox.
inline constexpr std::string_view kSiteEN = KESTROV_SITE_EN;
inline constexpr std::string_view kSiteZH = KESTROV_SITE_ZH;
inline constexpr std::string_view kWebsiteDomains[] = {kSiteEN, kSiteZH};
inline constexpr std::string_view kCodeHost = KESTROV_CODE_HOST;
inline constexpr std::string_view kCodeOrg = KESTROV_CODE_ORG;
inline constexpr std::string_view kRepoNames[] = {KESTROV_REPO, KESTROV_FORMER_REPO};
inline constexpr std::string_view kReleaseAPI = KESTROV_RELEASE_API;
inline constexpr std::string_view kFeedbackMailbox = KESTROV_FEEDBACK_MAILBOX;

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

#include "buildinfo/buildinfo.h"

#include <fmt/format.h>

#include "buildinfo_stamp.h"

namespace kestrov::buildinfo {

namespace {

std::string Toolchain() {
#if defined(__clang__)
  return fmt::format("clang {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return fmt::format("g++ {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "c++";
#endif
}

constexpr std::string_view kOS =
#if defined(_WIN32)
    "windows";
#elif defined(__APPLE__)
    "darwin";
#elif defined(__linux__)
    "linux";
#else
    "unknown";
#endif

constexpr std::string_view kArch =
#if defined(__x86_64__) || defined(_M_X64)
    "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    "arm64";
#elif defined(__i386__) || defined(_M_IX86)
    "386";
#else
    "unknown";
#endif

}  // namespace

Info FromSettings(const std::map<std::string, std::string>& settings) {
  Info info;
  info.product = kProduct;
  info.version = kVersion;
  info.toolchain = Toolchain();
  info.os = kOS;
  info.arch = kArch;
  if (auto it = settings.find("vcs.revision"); it != settings.end()) info.commit = it->second;
  if (auto it = settings.find("vcs.time"); it != settings.end()) info.commit_time = it->second;
  if (auto it = settings.find("vcs.modified"); it != settings.end())
    info.modified = it->second == "true";
  return info;
}

Info Get() {
  std::map<std::string, std::string> settings;
  // An empty stamp means the build was made outside a checkout.
  if (std::string_view(KESTROV_VCS_REVISION).size() > 0) {
    settings["vcs.revision"] = KESTROV_VCS_REVISION;
    settings["vcs.time"] = KESTROV_VCS_TIME;
    settings["vcs.modified"] = KESTROV_VCS_MODIFIED;
  }
  return FromSettings(settings);
}

std::string Info::String() const {
  std::string short_commit = "unknown";
  if (!commit.empty()) {
    short_commit = commit.substr(0, 7);
    if (modified) short_commit += "-dirty";
  }
  return fmt::format("{} {} ({}, {} {}/{})", product, version, short_commit, toolchain, os, arch);
}

base::OrderedJson Info::ToJson() const {
  base::OrderedJson j;
  j["product"] = product;
  j["version"] = version;
  if (!commit.empty()) j["commit"] = commit;
  if (!commit_time.empty()) j["commitTime"] = commit_time;
  if (modified) j["modified"] = true;
  j["go"] = toolchain;
  j["os"] = os;
  j["arch"] = arch;
  return j;
}

std::string UserAgent() { return fmt::format("KestrovanCenter/{}", kVersion); }

}  // namespace kestrov::buildinfo

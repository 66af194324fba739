// The system description, built from values that each system reads its
// own way. Portable so that both algorithms are tested everywhere.
#include <fmt/format.h>

#include <charconv>

#include "base/text.h"
#include "platform/platform.h"

namespace kestrov::platform {

namespace {

constexpr size_t kMaxDescription = 200;

// The limit counts runes, not bytes, so a character of several bytes uses up one place.
std::string Cut(std::string_view s) { return std::string(base::TruncateRunes(s, kMaxDescription)); }

// The value of KEY= in os-release syntax: optional single or double quotes,
// backslash escapes inside double quotes.
std::string OsReleaseValue(std::string_view text, std::string_view key) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = base::TrimSpace(text.substr(pos, end - pos));
    pos = end + 1;
    // The '=' must follow the key directly, and the key must start the trimmed line. So NAME
    // matches neither PRETTY_NAME=... nor a line that begins with '#'.
    if (line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != '=') continue;
    std::string_view v = line.substr(key.size() + 1);
    std::string out;
    // Quotes are removed only as a matching pair; a lone quote character stays in the value.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      char q = v.front();
      v = v.substr(1, v.size() - 2);
      for (size_t i = 0; i < v.size(); ++i) {
        // Skips the backslash and takes the next character as it is: My \"Linux\" gives My
        // "Linux". A backslash at the very end has nothing to escape and is kept.
        if (q == '"' && v[i] == '\\' && i + 1 < v.size()) ++i;
        out += v[i];
      }
    } else {
      out = v;
    }
    // The first line with the key decides, even when its value is empty.
    return out;
  }
  return "";
}

}  // namespace

std::string DescribeOSRelease(std::string_view os_release, std::string_view kernel) {
  std::string name = OsReleaseValue(os_release, "PRETTY_NAME");
  if (name.empty()) {
    name = OsReleaseValue(os_release, "NAME");
    std::string version = OsReleaseValue(os_release, "VERSION_ID");
    // A version without a name stands alone, which avoids a leading space.
    if (!version.empty()) name = name.empty() ? version : name + " " + version;
  }
  if (name.empty()) name = "Linux";
  std::string text(base::TrimSpace(name));
  if (!kernel.empty()) text += fmt::format(" ({})", kernel);
  return Cut(text);
}

std::string DescribeWindows(const WindowsVersionValues& v) {
  if (!v.key_opened) return "Windows";
  std::string product = v.product_name.empty() ? "Windows" : v.product_name;
  std::string release = v.display_version.empty() ? v.release_id : v.display_version;
  std::string build = v.current_build.empty() ? v.current_build_number : v.current_build;
  uint64_t number = 0;
  auto [p, ec] = std::from_chars(build.data(), build.data() + build.size(), number);
  // The whole build must be a number: for "22000a" parsing stops at the 'a', so the product name
  // stays. 22631 passes and turns "Windows 10 Pro" into "Windows 11 Pro".
  if (!build.empty() && ec == std::errc() && p == build.data() + build.size() && number >= 22000) {
    if (auto at = product.find("Windows 10"); at != std::string::npos)
      product.replace(at, 10, "Windows 11");
  }
  // Trimming removes the space left over when release is empty.
  std::string text(base::TrimSpace(product + " " + release));
  if (!build.empty()) {
    // Tests for presence, not for zero: a ubr of 0 still prints, as in (17763.0).
    if (v.ubr) {
      text += fmt::format(" ({}.{})", build, *v.ubr);
    } else {
      text += " (" + build + ")";
    }
  }
  return Cut(text);
}

}  // namespace kestrov::platform

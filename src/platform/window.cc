// Window placement and browser arguments, the same on every system.
#include <fmt/format.h>

#include <algorithm>

#include "platform/platform.h"

namespace kestrov::platform {

std::optional<WindowBounds> BoundsInWorkArea(int left, int top, int right, int bottom, int dpi) {
  if (dpi <= 0) dpi = 96;
  // Scales pixels to units of 1/96 inch, rounding toward zero: at 144 dpi, 1920 x 1040 becomes
  // 1280 x 693. The minimum size below is therefore tested in units, not pixels.
  left = left * 96 / dpi;
  top = top * 96 / dpi;
  right = right * 96 / dpi;
  bottom = bottom * 96 / dpi;
  int w = right - left;
  int h = bottom - top;
  if (w < 640 || h < 480) return std::nullopt;
  WindowBounds b;
  b.width = std::min(w * 9 / 10, 1440);
  // The smallest limit wins: in 1024 x 600 the width is 921, its 5/8 is 575, but 90% of the height
  // is 540.
  b.height = std::min({b.width * 5 / 8, h * 9 / 10, 900});
  b.x = left + (w - b.width) / 2;
  b.y = top + (h - b.height) / 2;
  return b;
}

std::vector<std::string> WindowArgs(std::string_view address, std::string_view profile_dir,
                                    std::optional<WindowBounds> bounds) {
  std::vector<std::string> args = {fmt::format("--app={}", address), "--no-first-run",
                                   "--no-default-browser-check"};
  if (!profile_dir.empty()) args.push_back(fmt::format("--user-data-dir={}", profile_dir));
  if (bounds) {
    args.push_back(fmt::format("--window-position={},{}", bounds->x, bounds->y));
    args.push_back(fmt::format("--window-size={},{}", bounds->width, bounds->height));
  }
  return args;
}

std::string QuoteWindowsArg(std::string_view arg) {
  bool enclose = arg.empty() || arg.find_first_of(" \t\"") != std::string_view::npos;
  if (!enclose) return std::string(arg);
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
    } else if (c == '"') {
      // The run of backslashes is already in out once; this doubles it and adds one to escape the
      // quote, so a\"b gives a\\\"b inside the quotes. Backslashes before any other character stay
      // single.
      out.append(slashes + 1, '\\');
      slashes = 0;
    } else {
      slashes = 0;
    }
    out += c;
  }
  out.append(slashes, '\\');  // so the closing quote stays a quote
  out += '"';
  return out;
}

}  // namespace kestrov::platform

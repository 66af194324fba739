// The structured text log: one line per record,
//   time=<local RFC 3339 with ms> level=<LEVEL> msg=<message> key=value ...
// A key or value is double-quoted with backslash escapes when it is empty or
// holds a space, "=", a double quote, a control character, invalid UTF-8 or
// a non-printable or non-ASCII space code point.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/timefmt.h"

namespace kestrov::base {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

std::string_view LevelText(Level level);

struct Attr {
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const std::string& v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const Error& e) : key(std::move(k)), value(e ? e.Text() : "<nil>") {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
  Attr(std::string k, int v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, int64_t v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, uint64_t v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, std::chrono::nanoseconds d) : key(std::move(k)), value(FormatDuration(d)) {}

  std::string key;
  std::string value;
};

// Quotes s when the log format requires it, else returns it as is.
std::string LogQuote(std::string_view s);

// One formatted line, with its line feed.
std::string FormatLogLine(SysTime t, Level level, std::string_view msg,
                          std::initializer_list<Attr> attrs);

// Thread-safe; each record is written with one Write call.
class Logger {
 public:
  // out is not owned and must outlive the logger; nullptr discards.
  explicit Logger(Writer* out, Level min = Level::kInfo) : out_(out), min_(min) {}

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kError, msg, attrs);
  }

  bool Enabled(Level level) const { return out_ != nullptr && level >= min_; }

 private:
  std::mutex mu_;  // serialises writes to out_
  Writer* out_;
  Level min_;
};

// A logger that writes nothing.
Logger& DiscardLogger();
// The process's logger when nothing else is given: standard error, info and up.
Logger& DefaultLogger();

}  // namespace kestrov::base

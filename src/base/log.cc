/*
 * Formats log records as key=value lines and hands each to a Writer. Logger::Log filters by level
 * first, then builds the whole line, with LogQuote applied to the message, keys and values, and
 * takes the lock only to write it.
 */
#include "base/log.h"

#include <chrono>

#include "base/text.h"

namespace kestrov::base {

std::string_view LevelText(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  // Reached only by a value outside the enumerators.
  return "INFO";
}

namespace {

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  while (!s.empty()) {
    // ASCII is judged by its byte alone; only bytes from 0x80 up need decoding.
    auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7F) return true;
      s.remove_prefix(1);
      continue;
    }
    DecodedRune d = DecodeRune(s);
    if (d.rune == kRuneError || IsSpace(d.rune) || !IsPrint(d.rune)) return true;
    s.remove_prefix(d.size);
  }
  return false;
}

}  // namespace

std::string LogQuote(std::string_view s) { return NeedsQuoting(s) ? Quote(s) : std::string(s); }

std::string FormatLogLine(SysTime t, Level level, std::string_view msg,
                          std::initializer_list<Attr> attrs) {
  std::string line = "time=" + FormatRFC3339Millis(t);
  line += " level=";
  line += LevelText(level);
  line += " msg=" + LogQuote(msg);
  for (const Attr& a : attrs) {
    line += ' ';
    line += LogQuote(a.key);
    line += '=';
    line += LogQuote(a.value);
  }
  line += '\n';
  return line;
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  // Also covers a null out_, so the dereference below is never reached without a writer.
  if (!Enabled(level)) return;
  std::string line = FormatLogLine(std::chrono::system_clock::now(), level, msg, attrs);
  // Formatting is done before locking, so records from several threads may be written slightly out
  // of time order.
  std::lock_guard lock(mu_);
  (void)out_->Write(line);
}

Logger& DiscardLogger() {
  static Logger logger(nullptr);
  return logger;
}

Logger& DefaultLogger() {
  // Declared before the logger that keeps its address, and so destroyed after it.
  static FdWriter err(2);
  static Logger logger(&err);
  return logger;
}

}  // namespace kestrov::base

// Turns what a device's command line sends to a terminal into plain lines:
// backspaces and carriage returns applied, colours, window titles and other
// escape sequences removed, cursor movement within the line followed.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace kestrov::netdev {

class Cleaner {
 public:
  // A line is handed on once it reaches this length, as if it had ended.
  static constexpr size_t kMaxLine = 65536;
  using LineFunc = std::function<void(std::string_view line)>;

  // Feeds bytes in any pieces; on_line gets each completed line without its
  // trailing spaces and tabs.
  void Feed(std::string_view bytes, const LineFunc& on_line);
  // The line being written (a prompt has no line end), without trailing
  // spaces and tabs.
  std::string_view Partial() const;
  // The line exactly as the terminal shows it, and where the cursor is.
  const std::string& Line() const { return line_; }
  size_t Cursor() const { return cursor_; }

 private:
  void put(unsigned char c, const LineFunc& on_line);
  void write(char c, const LineFunc& on_line);
  void emit(const LineFunc& on_line);
  void escape(unsigned char c, const LineFunc& on_line);
  void control(char final, std::string_view param, const LineFunc& on_line);

  std::string line_;
  size_t cursor_ = 0;
  std::string esc_;  // the pending escape sequence, ESC included
  bool in_esc_ = false;
};

}  // namespace kestrov::netdev

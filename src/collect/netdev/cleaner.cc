#include "collect/netdev/cleaner.h"

#include <algorithm>

namespace kestrov::netdev {

namespace {

constexpr size_t kMaxEscape = 32;

std::string_view TrimEnd(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

void Cleaner::Feed(std::string_view bytes, const LineFunc& on_line) {
  for (char c : bytes) {
    if (in_esc_) {
      escape(static_cast<unsigned char>(c), on_line);
    } else {
      put(static_cast<unsigned char>(c), on_line);
    }
  }
}

std::string_view Cleaner::Partial() const { return TrimEnd(line_); }

void Cleaner::emit(const LineFunc& on_line) {
  if (on_line) on_line(TrimEnd(line_));
  line_.clear();
  cursor_ = 0;
}

void Cleaner::write(char c, const LineFunc& on_line) {
  if (cursor_ < line_.size()) {
    line_[cursor_] = c;
  } else {
    line_.push_back(c);
  }
  ++cursor_;
  if (line_.size() >= kMaxLine) emit(on_line);
}

void Cleaner::put(unsigned char c, const LineFunc& on_line) {
  switch (c) {
    case 8:
      if (cursor_ > 0) --cursor_;
      return;
    case '\n':
      emit(on_line);
      return;
    case '\r':
      cursor_ = 0;
      return;
    case 27:
      in_esc_ = true;
      esc_.assign(1, static_cast<char>(c));
      return;
    default:
      break;
  }
  if (c == '\t' || (c >= 32 && c <= 126) || c >= 128) write(static_cast<char>(c), on_line);
  // Other control bytes are dropped.
}

void Cleaner::escape(unsigned char c, const LineFunc& on_line) {
  esc_.push_back(static_cast<char>(c));
  const char kind = esc_[1];
  bool done = false;
  if (esc_.size() == 2) {
    done = kind != '[' && kind != ']' && kind != '(' && kind != ')';
  } else if (kind == '(' || kind == ')') {
    done = esc_.size() == 3;
  } else if (kind == ']') {
    done = c == 7 || (c == '\\' && esc_[esc_.size() - 2] == 27);
  } else if (c >= 0x40 && c <= 0x7e) {  // "[": the final byte
    control(static_cast<char>(c), std::string_view(esc_).substr(2, esc_.size() - 3), on_line);
    done = true;
  }
  if (done || esc_.size() > kMaxEscape) {
    in_esc_ = false;
    esc_.clear();
  }
}

void Cleaner::control(char final, std::string_view param, const LineFunc& on_line) {
  bool valid = true;
  size_t number = 0;
  for (char p : param) {
    if (p < '0' || p > '9') {
      valid = false;
      break;
    }
    number = std::min<size_t>(number * 10 + static_cast<size_t>(p - '0'), kMaxLine);
  }
  const size_t count = valid && number > 0 ? number : 1;
  switch (final) {
    case 'C':
      for (size_t i = 0; i < count; ++i) {
        if (cursor_ == line_.size()) {
          write(' ', on_line);  // a line grown to the limit is handed on, like any other
        } else {
          ++cursor_;
        }
      }
      return;
    case 'D':
      cursor_ = count > cursor_ ? 0 : cursor_ - count;
      return;
    case 'K':
      if (!valid || number == 0) {
        if (cursor_ < line_.size()) line_.resize(cursor_);
      } else if (number == 2) {
        std::fill(line_.begin(), line_.end(), ' ');
      }
      return;
    default:
      return;  // colours, positioning, clearing: nothing to keep
  }
}

}  // namespace kestrov::netdev

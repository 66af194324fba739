// Masking of the secrets a network device prints in its own configuration:
// passwords, keys, SNMP communities and vendor-encrypted strings. Each value
// becomes "******" and the words around it stay readable.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/result.h"

namespace kestrov::netdev {

inline constexpr std::string_view kMask = "******";

// One redactor per saved file; not thread-safe (it reuses its buffers).
class Redactor {
 public:
  Redactor();
  ~Redactor();
  Redactor(Redactor&&) noexcept;
  Redactor& operator=(Redactor&&) noexcept;

  // One line without its line end.
  std::string line(std::string_view line);
  // Whether a line may hold a secret at all (one of the keywords occurs in
  // it); a line without one is left as it is.
  bool suspect(std::string_view line);
  // Text of any number of lines; line ends are kept as they are.
  std::string text(std::string_view text);

  // The names of the rules that masked something so far, each once, in
  // order of first appearance.
  const std::vector<std::string>& rules_used() const { return used_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<std::string> used_;
};

// Masks a stream line by line on its way to out, holding at most one line
// (and never more than kMaxLine bytes of it). The output is the same however
// the input is cut into writes.
class RedactingWriter final : public base::Writer {
 public:
  // A line longer than this is masked in pieces of this size.
  static constexpr size_t kMaxLine = 1 << 20;

  RedactingWriter(base::Writer& out, Redactor& redactor) : out_(out), redactor_(redactor) {}
  base::Error Write(std::string_view data) override;
  // Masks and writes what is left of an unfinished last line.
  base::Error Flush();

 private:
  base::Error emit(std::string_view piece);
  // Writes the complete lines at the start of data that need no pending
  // state, unchanged ones in runs; returns how many bytes it consumed.
  base::Result<size_t> fast(std::string_view data);

  base::Writer& out_;
  Redactor& redactor_;
  std::string pending_;  // the unfinished line
};

}  // namespace kestrov::netdev

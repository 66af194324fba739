// Byte streams: Writer and Reader, and the small adapters the program needs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/result.h"

namespace kestrov::base {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or fails.
  virtual Error Write(std::string_view data) = 0;
  // The operating-system file behind this writer, or -1.
  virtual int Fd() const { return -1; }
};

// Implemented by writers that want to know how many bytes are coming (a
// download's declared length), for progress reports.
class SizeHint {
 public:
  virtual ~SizeHint() = default;
  virtual void Expect(int64_t total) = 0;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes. Zero bytes without an error means the end.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  // The operating-system file behind this reader, or -1.
  virtual int Fd() const { return -1; }
};

// A push-style consumer of body chunks. Returning ErrStop() ends the
// transfer early without it counting as a failure of the sink.
using Sink = std::function<Error(std::string_view chunk)>;
const Error& ErrStop();

// Formats and writes, ignoring write errors (console output).
template <typename... Args>
void Print(Writer& w, fmt::format_string<Args...> format, Args&&... args) {
  (void)w.Write(fmt::vformat(fmt::string_view(format), fmt::make_format_args(args...)));
}

class StringWriter final : public Writer {
 public:
  Error Write(std::string_view data) override {
    data_.append(data);
    return {};
  }
  const std::string& str() const { return data_; }
  // The data written so far, leaving the writer empty.
  std::string take() { return std::exchange(data_, {}); }
  void clear() { data_.clear(); }

 private:
  std::string data_;
};

class StringReader final : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<char> buf) override;
  size_t Remaining() const { return data_.size() - pos_; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Writes to a file descriptor it does not own.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Error Write(std::string_view data) override;
  int Fd() const override { return fd_; }

 private:
  int fd_;
};

// Reads from a file descriptor it does not own.
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<size_t> Read(std::span<char> buf) override;
  int Fd() const override { return fd_; }

 private:
  int fd_;
};

// Reads one line, byte by byte, so that nothing after the line feed is
// consumed. The line is returned without "\n" and without trailing "\r"s. At
// the end of input or on a read error the partial line is returned; ErrEOF()
// or the read error when nothing was read at all.
Result<std::string> ReadLine(Reader& r);
const Error& ErrEOF();

// SHA-256 of everything written.
class Sha256Writer final : public Writer {
 public:
  Sha256Writer();
  ~Sha256Writer() override;
  Sha256Writer(const Sha256Writer&) = delete;
  Sha256Writer& operator=(const Sha256Writer&) = delete;

  Error Write(std::string_view data) override;
  // The digest of what was written so far, as 64 lower-case hex digits.
  std::string HexDigest() const;

 private:
  void* ctx_;  // EVP_MD_CTX
};

std::array<uint8_t, 32> Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);
std::string HexEncode(std::span<const uint8_t> data);

// Standard Base64 with padding.
std::string Base64Encode(std::span<const uint8_t> data);
// Strict standard Base64 (padding required, no white space).
Result<std::vector<uint8_t>> Base64Decode(std::string_view text);

// errno as an error: "<what>: <strerror>" with the errno value as detail.
struct ErrnoDetail final : ErrorDetail {
  int code = 0;
};
Error ErrnoError(std::string_view what, int code);

}  // namespace kestrov::base

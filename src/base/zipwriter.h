// Writes a zip archive entry by entry into any Writer, through a block
// buffer, so that the destination sees writes of at least 4 KiB.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/result.h"

struct archive;

namespace kestrov::base {

class ZipWriter {
 public:
  // level: the deflate level, 1 (fastest) to 9 (smallest); 0 or less: the
  // library's default.
  explicit ZipWriter(base::Writer& out, int level = 0);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // A deflated entry holding data.
  base::Error Add(std::string_view name, std::string_view data);
  // A deflated entry holding size bytes read from in.
  base::Error AddFrom(std::string_view name, base::Reader& in, int64_t size);
  // Writes the central directory. The archive is complete only when this
  // succeeds.
  base::Error Close();

 private:
  base::Error header(std::string_view name, int64_t size);
  base::Error failed(std::string_view what);

  archive* a_ = nullptr;
  base::Writer& out_;
  base::Error write_err_;  // the destination's own error, kept for the caller
  bool closed_ = false;
};

}  // namespace kestrov::base

#include "base/zipwriter.h"

#include "base/fs.h"

#include <algorithm>
#include <string>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <ctime>
#include <memory>
#include <vector>

namespace kestrov::base {

namespace {
la_ssize_t WriteCallback(archive*, void* self, const void* buf, size_t n) {
  auto* z = static_cast<std::pair<base::Writer*, base::Error*>*>(self);
  if (base::Error e = z->first->Write(std::string_view(static_cast<const char*>(buf), n))) {
    *z->second = e;
    return -1;
  }
  return static_cast<la_ssize_t>(n);
}
}  // namespace

ZipWriter::ZipWriter(base::Writer& out, int level) : out_(out) {
  a_ = archive_write_new();
  archive_write_set_format_zip(a_);
  archive_write_set_format_option(a_, "zip", "hdrcharset", "UTF-8");
  if (level > 0) {
    archive_write_set_format_option(a_, "zip", "compression-level", std::to_string(std::min(level, 9)).c_str());
  }
  archive_write_set_bytes_per_block(a_, 4096);
  archive_write_set_bytes_in_last_block(a_, 1);
  auto* sink = new std::pair<base::Writer*, base::Error*>(&out_, &write_err_);
  if (archive_write_open(a_, sink, nullptr, WriteCallback,
                         [](archive*, void* self) -> int {
                           delete static_cast<std::pair<base::Writer*, base::Error*>*>(self);
                           return ARCHIVE_OK;
                         }) != ARCHIVE_OK) {
    write_err_ = base::Error::New(fmt::format("打开 zip：{}", archive_error_string(a_) ? archive_error_string(a_) : "?"));
  }
}

ZipWriter::~ZipWriter() {
  if (a_) archive_write_free(a_);
}

base::Error ZipWriter::failed(std::string_view what) {
  if (write_err_) return write_err_;
  const char* s = archive_error_string(a_);
  return base::Error::New(fmt::format("写入 zip {}：{}", what, s ? s : "未知错误"));
}

base::Error ZipWriter::header(std::string_view name, int64_t size) {
  if (write_err_) return write_err_;
  if (closed_) return base::Error::New("zip 已经写完");
  archive_write_zip_set_compression_deflate(a_);
  std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(), archive_entry_free);
  SetArchiveEntryPath(e.get(), std::string(name));
  archive_entry_set_filetype(e.get(), AE_IFREG);
  archive_entry_set_perm(e.get(), 0644);
  archive_entry_set_size(e.get(), size);
  archive_entry_set_mtime(e.get(), std::time(nullptr), 0);
  if (archive_write_header(a_, e.get()) < ARCHIVE_WARN) return failed(name);
  return {};
}

base::Error ZipWriter::Add(std::string_view name, std::string_view data) {
  if (base::Error e = header(name, static_cast<int64_t>(data.size()))) return e;
  size_t off = 0;
  while (off < data.size()) {
    la_ssize_t n = archive_write_data(a_, data.data() + off, data.size() - off);
    if (n <= 0) return failed(name);
    off += static_cast<size_t>(n);
  }
  return {};
}

base::Error ZipWriter::AddFrom(std::string_view name, base::Reader& in, int64_t size) {
  if (base::Error e = header(name, size)) return e;
  std::vector<char> buf(65536);
  int64_t left = size;
  while (left > 0) {
    auto n = in.Read(std::span(buf.data(), static_cast<size_t>(std::min<int64_t>(left, buf.size()))));
    if (!n.ok()) return n.error();
    if (*n == 0) return base::Error::New(fmt::format("写入 zip {}：来源比预期短", name));
    if (archive_write_data(a_, buf.data(), *n) != static_cast<la_ssize_t>(*n)) return failed(name);
    left -= static_cast<int64_t>(*n);
  }
  return {};
}

base::Error ZipWriter::Close() {
  if (closed_) return write_err_;
  closed_ = true;
  if (archive_write_close(a_) != ARCHIVE_OK) return failed("目录");
  return write_err_;
}

}  // namespace kestrov::base

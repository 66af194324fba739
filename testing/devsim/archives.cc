#include "testing/devsim/archives.h"

#include <archive.h>
#include <archive_entry.h>

#include <vector>

namespace kestrov::devsim {

base::Error MakeArchive(const std::string& path, ArchiveKind kind, std::string_view entry, size_t size) {
  archive* a = archive_write_new();
  if (kind == ArchiveKind::kZip) {
    archive_write_set_format_zip(a);
    archive_write_set_options(a, "zip:compression=store");
  } else {
    archive_write_set_format_pax_restricted(a);
    if (kind == ArchiveKind::kTarGz) archive_write_add_filter_gzip(a);
  }
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
    std::string why = archive_error_string(a) ? archive_error_string(a) : "open";
    archive_write_free(a);
    return base::Error::New("devsim: cannot write " + path + ": " + why);
  }
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, std::string(entry).c_str());
  archive_entry_set_size(e, static_cast<la_int64_t>(size));
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_write_header(a, e);
  std::vector<uint64_t> buf(8192);
  uint64_t x = 0x243F6A8885A308D3ull;
  size_t left = size;
  while (left > 0) {
    for (auto& v : buf) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      v = x;
    }
    size_t n = std::min(left, buf.size() * 8);
    archive_write_data(a, buf.data(), n);
    left -= n;
  }
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  return {};
}

}  // namespace kestrov::devsim

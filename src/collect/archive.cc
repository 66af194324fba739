// Integrity checks of saved packages: every zip entry decompressed with its
// CRC checked; tar structure read to the end; gzip streams decompressed to
// their trailers.
#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <fmt/format.h>

#include <memory>
#include <vector>

#include "base/fs.h"
#include "base/io.h"
#include "base/locale.h"
#include "base/text.h"
#include "collect/collect.h"

namespace kestrov::collect {

namespace {

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

// libarchive returns null when it has no text for a failure, and a std::string cannot be built
// from null, so a fixed text stands in.
std::string ArchiveError(archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown error";
}

// Reads every remaining byte of the current entry.
bool DrainEntry(archive* a) {
  // buf points into libarchive's own memory and the data is dropped: reading it is what makes
  // libarchive decompress the entry and compare its CRC.
  const void* buf;
  size_t size;
  la_int64_t offset;
  for (;;) {
    int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) return true;
    // A bad CRC comes back as a warning: any complaint about data fails.
    if (r != ARCHIVE_OK) return false;
  }
}

base::Error CheckZip(const std::string& path) {
  base::ScopedUTF8Locale utf8;  // names in messages
  ArchivePtr a(archive_read_new(), archive_read_free);
  // The seekable reader works from the central directory at the end of the file, so a package that
  // lost its tail is rejected.
  archive_read_support_format_zip_seekable(a.get());
  if (base::ArchiveReadOpenPath(a.get(), path, 1 << 16) != ARCHIVE_OK)
    return base::Errorf("不是完整的 zip 文件：{}", base::Error::New(ArchiveError(a.get())));
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) return {};
    // Below ARCHIVE_WARN the header cannot be used. A mere warning about a header still goes on to
    // the entry's data.
    if (r < ARCHIVE_WARN) return base::Errorf("不是完整的 zip 文件：{}", base::Error::New(ArchiveError(a.get())));
    std::string name = base::ArchiveEntryPath(e);
    if (!DrainEntry(a.get()))
      return base::Errorf("zip 里的 {} 已损坏：{}", name, base::Error::New(ArchiveError(a.get())));
  }
}

base::Error CheckTar(const std::string& path, bool gzip) {
  ArchivePtr a(archive_read_new(), archive_read_free);
  archive_read_support_format_tar(a.get());
  // Without this filter a compressed file under a plain .tar name is not recognised and fails to
  // open.
  if (gzip) archive_read_support_filter_gzip(a.get());
  if (base::ArchiveReadOpenPath(a.get(), path, 1 << 16) != ARCHIVE_OK)
    return base::Errorf("tar 包不完整：{}", base::Error::New(ArchiveError(a.get())));
  int entries = 0;
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    // The entry is drained only after its header proved usable; the error text fits whichever of
    // the two failed.
    if (r < ARCHIVE_WARN || !DrainEntry(a.get()))
      return base::Errorf("tar 包不完整：{}", base::Error::New(ArchiveError(a.get())));
    ++entries;
  }
  // A tar with nothing but its end marker reads without error, so the count is what reveals it.
  if (entries == 0) return base::Error::New("压缩包里没有文件");
  return {};
}

// Decompresses every gzip member to its end, checking each trailer.
base::Error DrainGzip(const std::string& path) {
  auto fd = base::OpenFd(path, base::kOpenRead);
  if (!fd.ok()) return fd.error();
  gzFile f = gzdopen(*fd, "rb");  // closes fd
  // A failed gzdopen has not taken over the descriptor, so it is closed here; after success
  // gzclose does that.
  if (!f) {
    (void)base::CloseFd(*fd);
    return base::Error::New("gzip: out of memory");
  }
  // zlib accepts a new buffer size only before the first read.
  gzbuffer(f, 1 << 16);
  std::vector<char> buf(1 << 16);
  base::Error err;
  for (;;) {
    int n = gzread(f, buf.data(), static_cast<unsigned>(buf.size()));
    if (n > 0) continue;
    if (n < 0) {
      int code = 0;
      const char* msg = gzerror(f, &code);
      err = base::Error::New(msg && *msg ? msg : "read error");
      break;
    }
    // n == 0: the end, or a stream cut short.
    int code = 0;
    // gzread returns 0 both at a proper end and when input runs out inside a stream; the code from
    // gzerror tells them apart (Z_BUF_ERROR for the latter).
    const char* msg = gzerror(f, &code);
    if (code != Z_OK && code != Z_STREAM_END) err = base::Error::New(msg && *msg ? msg : "unexpected end of file");
    break;
  }
  // The text from gzerror belongs to f, so err is built before this call.
  gzclose(f);
  if (err) return base::Errorf("gzip 数据不完整：{}", err);
  return {};
}

// The first n bytes of a file (fewer when it is shorter).
base::Result<std::string> ReadHead(const std::string& path, size_t n) {
  auto fd = base::OpenFd(path, base::kOpenRead);
  if (!fd.ok()) return fd.error();
  std::string out(n, '\0');
  size_t got = 0;
  // One read may deliver less than asked, so reading goes on until n bytes are there or nothing
  // more comes.
  while (got < n) {
    auto r = base::ReadFd(*fd, out.data() + got, n - got);
    if (!r.ok() || *r == 0) break;
    got += *r;
  }
  (void)base::CloseFd(*fd);
  // Drops the zero padding, so that the size tells callers how many bytes were really read.
  out.resize(got);
  return out;
}

base::Error CheckGzip(const std::string& path, bool tar) {
  auto head = ReadHead(path, 2);
  if (!head.ok()) return head.error();
  const auto* magic = reinterpret_cast<const unsigned char*>(head->data());
  // gzread hands data without a gzip header through unchanged, so DrainGzip alone would accept
  // plain text.
  if (head->size() != 2 || magic[0] != 0x1F || magic[1] != 0x8B)
    return base::Errorf("不是 gzip 文件：{}", base::Error::New("gzip: invalid header"));
  // The tar reader can stop at the tar's end marker, before the gzip trailer; the second pass
  // reads on to it.
  if (tar) TRY(CheckTar(path, true));
  return DrainGzip(path);
}

}  // namespace

base::Error verifyArchive(const std::string& path) {
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0: the whole path is the name.
  std::string lower = base::ToLowerASCII(path.substr(path.find_last_of('/') + 1));
  if (lower.ends_with(".zip")) return CheckZip(path);
  // Tested before ".gz", which also matches "x.tar.gz" and would skip the look at the tar
  // structure.
  if (lower.ends_with(".tar.gz") || lower.ends_with(".tgz")) return CheckGzip(path, true);
  if (lower.ends_with(".gz")) return CheckGzip(path, false);
  if (lower.ends_with(".tar")) return CheckTar(path, false);
  auto start = ReadHead(path, 4);
  if (!start.ok()) return start.error();
  const auto* head = reinterpret_cast<const unsigned char*>(start->data());
  const size_t n = start->size();
  // Too short for either signature below; like other unknown content it passes unchecked.
  if (n < 2) return {};
  if (head[0] == 0x1F && head[1] == 0x8B) return CheckGzip(path, false);
  if (n == 4 && head[0] == 'P' && head[1] == 'K' && head[2] == 3 && head[3] == 4) return CheckZip(path);
  return {};
}

}  // namespace kestrov::collect

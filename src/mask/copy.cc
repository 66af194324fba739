/*
 * Makes masked copies of result folders. MaskResultFolder goes through the files twice with one
 * Masker, first to learn the values and then to write the copy, and finishes with a note, a
 * corrected manifest and a rename into place. MaskPath judges a file by its first bytes and sends
 * it to MaskText or MaskArchive; the latter unpacks each member to a temporary file and calls
 * MaskPath on it again. Ctx carries the pass, the inflation budget and the reason for a refusal
 * through these levels. MaskResults does this for several folders, with one Map for each customer.
 */
#include "mask/copy.h"

#include <archive.h>
#include <archive_entry.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "base/fs.h"
#include "base/ids.h"
#include "base/io.h"
#include "base/json.h"
#include "base/locale.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "platform/platform.h"

namespace kestrov::mask {

namespace fs = std::filesystem;

namespace {

// Decides the way through MaskPath: the text kinds go to MaskText, kZip, kTar and kGzip to
// MaskArchive, and kCompressed and kBinary are turned down with a reason.
enum class Content { kEmpty, kText, kGBK, kUTF16LE, kUTF16BE, kZip, kTar, kGzip, kCompressed, kBinary };

// Judges by content, not by file name. The signatures come before the count of zero bytes, because
// archives hold zeros too and would otherwise end up as kBinary.
Content Sniff(std::string_view head) {
  auto u = [&](size_t i) { return i < head.size() ? static_cast<uint8_t>(head[i]) : 0; };
  if (head.empty()) return Content::kEmpty;
  // The second signature is that of a zip without members, which starts with its end record.
  if (head.starts_with("PK\x03\x04") || head.starts_with(std::string_view("PK\x05\x06", 4))) return Content::kZip;
  if (u(0) == 0x1f && u(1) == 0x8b) return Content::kGzip;
  // The magic lies at offset 257 of the first header block, so 257 + 5 = 262 bytes are needed to
  // see it.
  if (head.size() >= 262 && head.substr(257, 5) == "ustar") return Content::kTar;
  if (head.starts_with("BZh") || head.starts_with("\xFD" "7zXZ") || head.starts_with("7z\xBC\xAF") ||
      head.starts_with("Rar!") || (u(0) == 0x28 && u(1) == 0xb5 && u(2) == 0x2f && u(3) == 0xfd))
    return Content::kCompressed;
  if (u(0) == 0xff && u(1) == 0xfe) return Content::kUTF16LE;
  if (u(0) == 0xfe && u(1) == 0xff) return Content::kUTF16BE;
  const size_t zeros = static_cast<size_t>(std::count(head.begin(), head.end(), '\0'));
  if (zeros == 0) {
    // Text that is not UTF-8 but reads as GB18030 (GBK, as Chinese Windows
    // writes it): masked through UTF-8 and written back as it was.
    std::string_view whole = head.substr(0, head.rfind('\n') == std::string_view::npos ? head.size() : head.rfind('\n'));
    // The head may end in the middle of a character, which would make good text look invalid.
    // Cutting at the last line end avoids that; without one, the last four bytes go, the longest a
    // GB18030 character can be.
    if (head.rfind('\n') == std::string_view::npos && whole.size() > 4) whole.remove_suffix(4);
    // UTF-8 is tried first. Bytes that are valid in neither encoding count as kText and are masked
    // as they stand.
    if (!base::ValidUTF8(whole) && platform::DecodeGB18030(whole).ok()) return Content::kGBK;
    return Content::kText;
  }
  // UTF-16 without a byte order mark: every other byte zero in ASCII text.
  size_t odd = 0, even = 0;
  for (size_t i = 0; i + 1 < head.size(); i += 2) {
    even += head[i] == '\0';
    odd += head[i + 1] == '\0';
  }
  // Nine in ten of the odd bytes must be zero and none of the even ones: a head of 100 bytes has
  // 50 pairs and needs 45. The slack leaves room for some characters outside ASCII.
  if (odd * 10 >= head.size() / 2 * 9 && even == 0) return Content::kUTF16LE;
  if (even * 10 >= head.size() / 2 * 9 && odd == 0) return Content::kUTF16BE;
  return Content::kBinary;
}

// An output file: written through a buffer.
class Out {
 public:
  // The exclusive flag makes this fail when path exists, so nothing is overwritten and a caller
  // must clear the name first.
  static base::Result<Out> Create(const std::string& path) {
    auto fd = base::OpenFd(path, base::kOpenWrite | base::kOpenCreate | base::kOpenExclusive, 0644);
    if (!fd.ok()) return fd.error();
    return Out(*fd);
  }
  // The source is left with -1, so that only one of the two objects closes the descriptor.
  Out(Out&& o) noexcept : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)) {}
  // Closes without writing what is still in the buffer. A writer that wants its last bytes on
  // disk, and wants to hear of a failure, must call Close.
  ~Out() {
    if (fd_ >= 0) (void)base::CloseFd(fd_);
  }
  std::string& buf() { return buf_; }
  // Meant to be called after each append to buf(): it does nothing until 64 KiB have gathered,
  // unless always is set.
  base::Error Flush(bool always = false) {
    if (buf_.size() < (64 << 10) && !always) return {};
    TRY(base::WriteFd(fd_, buf_));
    buf_.clear();
    return {};
  }
  base::Error Close() {
    TRY(Flush(true));
    base::Error e = base::CloseFd(fd_);
    // Set even when closing failed, so that the destructor does not close the same number again.
    // If the flush fails, the destructor does the closing.
    fd_ = -1;
    return e;
  }

 private:
  explicit Out(int fd) : fd_(fd) {}
  int fd_;
  std::string buf_;
};

// Reading a file a chunk at a time.
class In {
 public:
  static base::Result<In> Open(const std::string& path) {
    auto fd = base::OpenFd(path, base::kOpenRead);
    if (!fd.ok()) return fd.error();
    return In(*fd);
  }
  In(In&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~In() {
    if (fd_ >= 0) (void)base::CloseFd(fd_);
  }
  // The view points into buf_ and holds only until the next call. An empty view means the end of
  // the file.
  base::Result<std::string_view> Next() {
    buf_.resize(256 << 10);
    auto n = base::ReadFd(fd_, buf_.data(), buf_.size());
    if (!n.ok()) return n.error();
    return std::string_view(buf_.data(), *n);
  }

 private:
  explicit In(int fd) : fd_(fd) {}
  int fd_;
  std::string buf_;
};

// Removes the file when it goes out of scope. It must not be copied, or the first copy to go would
// take the file from the other.
struct TempPath {
  std::string path;
  ~TempPath() {
    if (!path.empty()) (void)base::RemoveFile(path);
  }
};

// A name for a temporary file; the writer creates the file.
base::Result<std::string> NewTempName() {
  // Creating the file finds a name not in use; it is then removed because Out::Create refuses a
  // file that exists.
  auto t = base::CreateTempFile("kestrov-mask-", ".tmp");
  if (!t.ok()) return t.error();
  (void)base::CloseFd(t->fd);
  (void)base::RemoveFile(t->path);
  return t->path;
}

std::string Parent(const std::string& path) { return base::Utf8Path(base::FsPath(path).parent_path()); }

// The most a copy may inflate, against a compressed bomb.
constexpr int64_t kMaxDepth = 8;

// One object serves a whole folder. The budget is shared by all archives at all depths and set
// anew for each pass; reason means something only right after a function here has returned false.
struct Ctx {
  Masker& masker;
  const CopyOptions& o;
  bool learning = false;
  int64_t budget = 0;    // bytes that archives may still inflate to
  std::string reason;    // why the last file could not be masked
  std::vector<std::pair<std::string, std::string>>* unmasked = nullptr;  // members kept or left out, and why
};

base::Error Bomb() { return base::Error::New("压缩包解压后大得离谱（疑似压缩炸弹），拒绝处理"); }

// A text's lines: split on "\n", each handed over without it. A line longer
// than any real one is handed over in pieces cut at a space where one is.
template <typename F>
class Lines {
 public:
  // f gets the text and whether a newline followed it. The text is a view that holds only during
  // the call.
  explicit Lines(F f) : f_(std::move(f)) {}
  void Feed(std::string_view chunk) {
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        pending_.append(chunk);
        // Past 1 MiB the line is handed over up to its last space or tab, if that lies at 512 KiB
        // or later; otherwise all that is pending goes. An earlier cut would leave most of the
        // text waiting. The false tells the receiver to write no newline, so the pieces join up
        // again in the output.
        if (pending_.size() > (1 << 20)) {
          size_t cut = pending_.find_last_of(" \t", pending_.size() - 1);
          if (cut == std::string::npos || cut < (1 << 19)) cut = pending_.size() - 1;
          f_(std::string_view(pending_).substr(0, cut + 1), false);
          pending_.erase(0, cut + 1);
        }
        return;
      }
      // A line that lies whole inside the chunk is passed on without a copy.
      if (pending_.empty()) {
        f_(chunk.substr(0, nl), true);
      } else {
        pending_.append(chunk.substr(0, nl));
        f_(pending_, true);
        pending_.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
  }
  void End() {
    // A last line without a newline is passed on as such, so the copy gets none either. After a
    // final newline nothing is pending and no empty line is added.
    if (!pending_.empty()) f_(pending_, false);
    pending_.clear();
  }

 private:
  F f_;
  std::string pending_;
};

// UTF-16 code units to UTF-8, a chunk at a time.
class FromUTF16 {
 public:
  explicit FromUTF16(bool big) : big_(big) {}
  // A chunk may end inside a unit or between two surrogates, so the odd byte and the high
  // surrogate are kept for the next call. One object must therefore see the chunks of one file in
  // order.
  void Feed(std::string_view bytes, std::string& out) {
    for (char b : bytes) {
      if (!have_byte_) {
        byte_ = static_cast<uint8_t>(b);
        have_byte_ = true;
        continue;
      }
      have_byte_ = false;
      const uint16_t unit = big_ ? static_cast<uint16_t>((byte_ << 8) | static_cast<uint8_t>(b))
                                 : static_cast<uint16_t>(byte_ | (static_cast<uint8_t>(b) << 8));
      if (high_) {
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
          // Ten bits come from each half: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
          // 0x1F600.
          base::AppendRune(out, 0x10000 + ((static_cast<char32_t>(high_) - 0xD800) << 10) + (unit - 0xDC00));
          high_ = 0;
          continue;
        }
        // A high surrogate without its partner becomes the replacement character, and the unit
        // just read is then handled on its own.
        base::AppendRune(out, 0xFFFD);
        high_ = 0;
      }
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        high_ = unit;
      } else {
        base::AppendRune(out, unit);
      }
    }
  }

 private:
  bool big_;
  bool have_byte_ = false;
  uint8_t byte_ = 0;
  // 0 means that none is waiting; a high surrogate is at least 0xD800.
  uint16_t high_ = 0;
};

void AppendUTF16(std::string_view utf8, bool big, std::string& out) {
  for (char16_t u : base::ToUTF16(utf8)) {
    // "A" becomes the bytes 41 00 in little-endian order and 00 41 in big-endian order.
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xff);
    out.push_back(big ? hi : lo);
    out.push_back(big ? lo : hi);
  }
}

// Declared ahead because MaskArchive and MaskPath call each other.
base::Result<bool> MaskPath(const std::string& in, const std::string& out, Ctx& ctx, int depth,
                            const std::string& display);

// The text of a file (after its first chunk head), masked into out.
base::Error MaskText(In& src, std::string_view head, Content kind, const std::string& out, Ctx& ctx) {
  // Stays unset in the learning pass, so that no file is made whatever out holds.
  std::optional<Out> dst;
  if (!ctx.learning) {
    auto o = Out::Create(out);
    if (!o.ok()) return o.error();
    dst.emplace(std::move(*o));
  }
  const bool utf16 = kind == Content::kUTF16LE || kind == Content::kUTF16BE;
  const bool big = kind == Content::kUTF16BE;
  const bool gbk = kind == Content::kGBK;
  std::string masked;
  // The first write error. The line callback returns nothing, so it leaves the error here for the
  // reading loop to find.
  base::Error err;
  auto line = [&](std::string_view l, bool newline) {
    std::optional<std::string> decoded;
    if (gbk) {
      // A line that does not decode is learned or masked from its raw bytes instead of failing the
      // file.
      if (auto d = platform::DecodeGB18030(l); d.ok()) decoded = std::move(*d);
    }
    if (ctx.learning) {
      ctx.masker.Learn(decoded ? std::string_view(*decoded) : l);
      return;
    }
    masked.clear();
    if (decoded) {
      ctx.masker.Line(*decoded, masked);
      // A line without replacements is written from its original bytes, so a round trip through
      // UTF-8 cannot alter it.
      if (masked == *decoded) {
        masked.assign(l);
      } else if (auto e = platform::EncodeGB18030(masked); e.ok()) {
        masked = std::move(*e);
      } else {
        // The masked text has no GB18030 form, so the raw bytes are masked instead. masked must be
        // emptied first, as Line appends to it.
        masked.clear();
        ctx.masker.Line(l, masked);
      }
    } else {
      ctx.masker.Line(l, masked);
    }
    // Only "\n" was taken off by Lines; a "\r" before it is still part of l, so line ends keep
    // their kind.
    if (newline) masked.push_back('\n');
    if (utf16) {
      AppendUTF16(masked, big, dst->buf());
    } else {
      dst->buf().append(masked);
    }
    if (!err) err = dst->Flush();
  };
  Lines<decltype(line)> lines(line);
  FromUTF16 decode(big);
  std::string decoded;
  auto feed = [&](std::string_view chunk) {
    if (!utf16) {
      // GB18030 can be split on the newline byte before decoding, as that byte does not occur
      // inside its longer characters. UTF-16 cannot, and is decoded first.
      lines.Feed(chunk);
      return;
    }
    decoded.clear();
    decode.Feed(chunk, decoded);
    lines.Feed(decoded);
  };
  if (utf16 && head.size() >= 2 && (static_cast<uint8_t>(head[0]) == 0xff || static_cast<uint8_t>(head[0]) == 0xfe)) {
    // The byte order mark stays.
    if (dst) dst->buf().append(head.substr(0, 2));
    // Taken off before decoding, or the mark would become a character at the front of the first
    // line.
    head.remove_prefix(2);
  }
  // MaskPath has already read this chunk from src, so it goes in before the loop reads on.
  feed(head);
  for (;;) {
    auto chunk = src.Next();
    if (!chunk.ok()) return chunk.error();
    if (chunk->empty()) break;
    feed(*chunk);
    if (err) return err;
  }
  // Hands over the last line when no newline ended it, so it must come before Close. It may write,
  // hence the second look at err.
  lines.End();
  if (err) return err;
  if (dst) return dst->Close();
  return {};
}

// A path inside an archive that stays inside it.
bool SafeMember(const std::string& name) {
  // Refuses absolute names, drive letters such as "C:x", backslashes and any ".." part. "a/../b"
  // is refused as well, although it would stay inside.
  if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
  if (name.size() >= 2 && name[1] == ':') return false;
  for (std::string_view part : base::Split(name, '/'))
    if (part == ".." || part.find('\\') != std::string_view::npos) return false;
  return true;
}

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::string ArchiveError(archive* a) {
  // libarchive gives null when no error text is set, and a std::string must not be built from
  // null.
  const char* s = archive_error_string(a);
  return s ? s : "未知错误";
}

// Copies a file's bytes into an archive being written.
base::Error WriteData(archive* w, const std::string& path) {
  // The header goes out before this call, with its size taken from this same file, so the bytes
  // written here match what it promises.
  auto in = In::Open(path);
  if (!in.ok()) return in.error();
  for (;;) {
    auto chunk = in->Next();
    if (!chunk.ok()) return chunk.error();
    if (chunk->empty()) return {};
    if (archive_write_data(w, chunk->data(), chunk->size()) < 0)
      return base::Errorf("写压缩包失败：{}", ArchiveError(w));
  }
}

// An archive's members masked into a new archive of the same format; false
// when it cannot be (encrypted, another compression), with ctx.reason.
base::Result<bool> MaskArchive(const std::string& in, const std::string& out, Content kind, Ctx& ctx, int depth,
                               const std::string& display) {
  // The folder's own files are at depth 0 and each archive adds one, so eight levels pass and the
  // ninth fails. This is an error that ends the copy, not a false that keeps the file.
  if (depth >= kMaxDepth) return base::Error::New("压缩包嵌套太深，拒绝处理");
  // libarchive converts member names by the current locale, so names outside ASCII need a UTF-8
  // one while this runs.
  base::ScopedUTF8Locale utf8;
  std::unique_ptr<archive, ArchiveCloser> r(archive_read_new());
  if (kind == Content::kZip) {
    archive_read_support_format_zip(r.get());
  } else {
    archive_read_support_format_tar(r.get());
    archive_read_support_format_gnutar(r.get());
    archive_read_support_filter_gzip(r.get());
    // The raw reader takes any bytes as a single member, which is what a .gz around a plain file
    // needs. It is left out for kTar, where it could pass a damaged archive off as plain data.
    if (kind == Content::kGzip) archive_read_support_format_raw(r.get());
  }
  if (base::ArchiveReadOpenPath(r.get(), in, 1 << 16) != ARCHIVE_OK)
    return base::Errorf("压缩包打不开：{}", ArchiveError(r.get()));
  std::unique_ptr<archive, WriterCloser> w;
  int out_fd = -1;
  base::Error err;
  archive_entry* e = nullptr;
  bool first = true;
  for (;;) {
    const int rc = archive_read_next_header(r.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      err = base::Errorf("压缩包已损坏：{}", ArchiveError(r.get()));
      break;
    }
    // The format and the filters are known only after a header has been read, so the writer is set
    // up here and not before the loop. If first is still true afterwards, the archive had no
    // members.
    if (first) {
      first = false;
      // Another compression inside (bzip2, xz, …) is kept as it is.
      for (int i = 0; i < archive_filter_count(r.get()); ++i) {
        const int code = archive_filter_code(r.get(), i);
        // libarchive ends its filter list with a NONE entry, which therefore has to be allowed.
        if (code != ARCHIVE_FILTER_NONE && code != ARCHIVE_FILTER_GZIP) {
          ctx.reason = "压缩方式无法重新打包";
          return false;
        }
      }
      if (!ctx.learning) {
        w.reset(archive_write_new());
        const int format = archive_format(r.get());
        if (kind == Content::kZip) {
          archive_write_set_format_zip(w.get());
          archive_write_set_format_option(w.get(), "zip", "hdrcharset", "UTF-8");
        } else if ((format & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_RAW) {
          archive_write_set_format_raw(w.get());
        } else if (archive_write_set_format(w.get(), format) != ARCHIVE_OK) {
          archive_write_set_format_pax_restricted(w.get());
        }
        if (kind == Content::kGzip) archive_write_add_filter_gzip(w.get());
        auto fd = base::OpenFd(out, base::kOpenWrite | base::kOpenCreate | base::kOpenExclusive, 0644);
        if (!fd.ok()) return fd.error();
        out_fd = *fd;
        if (archive_write_open_fd(w.get(), out_fd) != ARCHIVE_OK) {
          (void)base::CloseFd(out_fd);
          return base::Errorf("写压缩包失败：{}", ArchiveError(w.get()));
        }
      }
    }
    if (archive_entry_is_encrypted(e)) {
      ctx.reason = "压缩包加密";
      // This return passes by the closing code at the end. A file written in part may stay at out;
      // the callers remove it, or their TempPath does.
      if (out_fd >= 0) (void)base::CloseFd(out_fd);
      return false;
    }
    // A plain .gz has one member without a path of its own, so it gets a fixed name here and needs
    // no path check.
    const bool raw = (archive_format(r.get()) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_RAW;
    const std::string name = raw ? "data" : base::ArchiveEntryPath(e);
    const auto type = archive_entry_filetype(e);
    // One such member fails the whole copy. Hard links are regular files by type, so they need a
    // test of their own; symbolic links and devices are caught by the type test.
    if (!raw && (!SafeMember(name) || archive_entry_hardlink(e) != nullptr || (type != AE_IFREG && type != AE_IFDIR))) {
      err = base::Errorf("压缩包里有指向外面的路径、链接或特殊文件（{}），拒绝处理", base::Quote(name));
      break;
    }
    // The member on its own, then masked as a file of its own.
    TempPath spill{TRY(NewTempName())};
    // Both files live for one turn of the loop and go with it, also on continue, break and return.
    TempPath masked{TRY(NewTempName())};
    std::string new_name;
    if (!ctx.learning) ctx.masker.Line(name, new_name);
    if (type == AE_IFREG || raw) {
      auto o = Out::Create(spill.path);
      if (!o.ok()) return o.error();
      char buf[65536];
      la_ssize_t n;
      while ((n = archive_read_data(r.get(), buf, sizeof buf)) > 0) {
        // Charged as the bytes come out and before they are stored, so an archive that inflates
        // without end stops here and not at a full disk. Members of nested archives are charged
        // again at their own level.
        ctx.budget -= n;
        if (ctx.budget < 0) return Bomb();
        o->buf().append(buf, static_cast<size_t>(n));
        TRY(o->Flush());
      }
      if (n < 0) {
        err = base::Errorf("压缩包已损坏：{}", ArchiveError(r.get()));
        break;
      }
      TRY(o->Close());
      // The member goes through the same judging as a file in the folder, so text, GBK and
      // archives inside archives are all handled.
      auto done = MaskPath(spill.path, masked.path, ctx, depth + 1, display + "/" + new_name);
      if (!done.ok()) {
        err = done.error();
        break;
      }
      if (!*done) {
        // A member that cannot be masked: kept as it is, or left out.
        if (ctx.learning) continue;
        if (ctx.unmasked) ctx.unmasked->emplace_back(display + "/" + new_name, ctx.reason);
        // Only this member is left out; the rest of the archive is still written.
        if (ctx.o.drop_unmaskable) continue;
        (void)base::RemoveFile(masked.path);
        // masked now names the untouched bytes, so the code below writes them like any masked
        // member. Both destructors still clean up.
        masked.path.swap(spill.path);
      }
    }
    if (ctx.learning) {
      ctx.masker.Learn(name);
      continue;
    }
    // The clone keeps the member's time, mode and other fields. A copy is needed because e belongs
    // to the reader, which uses it again for the next header.
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> oe(archive_entry_clone(e), archive_entry_free);
    base::SetArchiveEntryPath(oe.get(), new_name);
    if (type == AE_IFREG || raw) {
      // Replacements change the length, and the header with the size is written before the data,
      // so the size is taken from the finished file.
      auto info = base::StatPath(masked.path);
      if (!info.ok()) return info.error();
      archive_entry_set_size(oe.get(), info->size);
    }
    if (archive_write_header(w.get(), oe.get()) != ARCHIVE_OK) {
      err = base::Errorf("写压缩包失败：{}", ArchiveError(w.get()));
      break;
    }
    if (type == AE_IFREG || raw) {
      if ((err = WriteData(w.get(), masked.path))) break;
    }
  }
  if (w) {
    // Closing writes the end of the archive and can fail, so its result counts. After an earlier
    // error it is skipped and that error is kept.
    if (!err && archive_write_close(w.get()) != ARCHIVE_OK) err = base::Errorf("写压缩包失败：{}", ArchiveError(w.get()));
    w.reset();
  }
  // Closed only after the writer has put out its last bytes. The first error wins over one from
  // closing.
  if (out_fd >= 0) {
    base::Error c = base::CloseFd(out_fd);
    if (!err) err = c;
  }
  if (err) return err;
  // No header was read, so no writer was made and nothing lies at out.
  if (first && !ctx.learning) {
    // An archive without members: copied as it is.
    ctx.reason = "压缩包里没有文件";
    return false;
  }
  return true;
}

// Masks the file at in into out (nothing is written while learning). False
// when it cannot be masked: ctx.reason says why.
base::Result<bool> MaskPath(const std::string& in, const std::string& out, Ctx& ctx, int depth,
                            const std::string& display) {
  auto src = In::Open(in);
  if (!src.ok()) return base::Errorf("读不出文件：{}", src.error());
  auto head = src->Next();
  if (!head.ok()) return base::Errorf("读不出文件：{}", head.error());
  // A copy, because the view points into the buffer that MaskText fills again with its first Next.
  std::string first(*head);
  const Content kind = Sniff(first);
  switch (kind) {
    case Content::kEmpty:
      // The empty file is created too, so that the copy holds it and its hash can be taken.
      if (!ctx.learning) TRY(base::WriteFileMode(out, "", 0644));
      return true;
    case Content::kText:
    case Content::kGBK:
    case Content::kUTF16LE:
    case Content::kUTF16BE:
      TRY(MaskText(*src, first, kind, out, ctx));
      return true;
    case Content::kZip:
    case Content::kTar:
    case Content::kGzip:
      // Opens the file again by its path, since libarchive has to start at the first byte.
      return MaskArchive(in, out, kind, ctx, depth, display);
    case Content::kCompressed:
      // A refusal and not an error: the caller may keep the file or leave it out, and the copy
      // goes on.
      ctx.reason = "压缩格式无法解开后重新打包";
      return false;
    case Content::kBinary:
      ctx.reason = "二进制格式（如厂商诊断包），无法逐行脱敏";
      return false;
  }
  return false;
}

base::Error CopyFile(const std::string& from, const std::string& to) {
  auto in = In::Open(from);
  if (!in.ok()) return in.error();
  // Fails when to exists, so a half-written masked file must be removed before this is called.
  auto out = Out::Create(to);
  if (!out.ok()) return out.error();
  for (;;) {
    auto chunk = in->Next();
    if (!chunk.ok()) return chunk.error();
    if (chunk->empty()) break;
    out->buf().append(*chunk);
    TRY(out->Flush());
  }
  return out->Close();
}

base::Result<std::string> FileSha256(const std::string& path, int64_t& size) {
  auto in = In::Open(path);
  if (!in.ok()) return in.error();
  base::Sha256Writer sha;
  // The size is counted from the bytes that are hashed, so the two agree in the manifest.
  size = 0;
  for (;;) {
    auto chunk = in->Next();
    if (!chunk.ok()) return chunk.error();
    if (chunk->empty()) break;
    size += static_cast<int64_t>(chunk->size());
    TRY(sha.Write(*chunk));
  }
  return sha.HexDigest();
}

std::string Note(const CopyReport& r, const Kinds& kinds) {
  std::string zh = "脱敏说明\r\n\r\n这是一份脱敏副本：下列类别的值已换成不会与真实数据混淆的替代值（如 198.18.x.x、"
                   "2001:db8::、host-0007、user-02、customer-01），同一个值在每个文件里换成同一个替代值。\r\n\r\n";
  std::string en = "Masking note\r\n\r\nThis is a masked copy: the values of the kinds below were replaced with "
                   "values that cannot be mistaken for real ones (198.18.x.x, 2001:db8::, host-0007, user-02, "
                   "customer-01); one value has one replacement in every file.\r\n\r\n";
  // Relies on the kinds being numbered from 0 without holes, as counts is indexed by the same
  // number.
  for (int k = 0; k < kKindCount; ++k) {
    const Kind kind = static_cast<Kind>(k);
    if (kinds.Has(kind)) {
      zh += fmt::format("  {}：{} 个值\r\n", KindText(kind), r.counts[static_cast<size_t>(k)]);
      en += fmt::format("  {}: {} values\r\n", KindTextEN(kind), r.counts[static_cast<size_t>(k)]);
    } else {
      zh += fmt::format("  {}：未脱敏（未选择）\r\n", KindText(kind));
      en += fmt::format("  {}: not masked (not chosen)\r\n", KindTextEN(kind));
    }
  }
  if (r.unmasked.empty()) {
    zh += "\r\n所有文件都已脱敏。\r\n";
    en += "\r\nEvery file was masked.\r\n";
  } else {
    zh += r.dropped ? "\r\n下列文件无法脱敏，已从副本中略去：\r\n" : "\r\n下列文件无法脱敏，按原样保留在副本中：\r\n";
    en += r.dropped ? "\r\nThese files could not be masked and were left out:\r\n"
                    : "\r\nThese files could not be masked and are kept as they are:\r\n";
    // The reason goes into the Chinese half only; the English half lists the names.
    for (const auto& [name, why] : r.unmasked) {
      zh += fmt::format("  {}（{}）\r\n", name, why);
      en += fmt::format("  {}\r\n", name);
    }
  }
  return zh + "\r\n" + en;
}

}  // namespace

// Two passes are needed because a value may be recognised in one file and merely occur in another
// that sorts before it. map comes from the caller, who must keep it for later copies to use the
// same replacements. On an error no folder is left under the final name.
base::Result<CopyReport> MaskResultFolder(const std::string& src, const std::string& out_parent, Map& map,
                                          const CopyOptions& options) {
  auto manifest_text = base::ReadFile(base::JoinPath(src, "manifest.json"));
  if (!manifest_text.ok()) return base::Errorf("不是结果文件夹（manifest.json 读不出来）：{}", manifest_text.error());
  auto parsed = base::ParseJson(*manifest_text);
  if (!parsed.ok() || !parsed->is_object()) return base::Error::New("不是结果文件夹（manifest.json 不是有效的 JSON）");

  Masker masker(map, options.kinds);
  const base::Json& m = *parsed;
  // The manifest says outright what these values are, so they are made known by kind before any
  // text is read.
  masker.AddKnown(Kind::kCustomer, base::StringOr(m, "customer"));
  if (const base::Json* d = base::ObjectMember(m, "device")) {
    masker.AddKnown(Kind::kHost, base::StringOr(*d, "hostname"));
    masker.AddKnown(Kind::kSerial, base::StringOr(*d, "serial"));
    masker.AddKnown(Kind::kSerial, base::StringOr(*d, "asset_tag"));
  }
  for (const auto& h : options.hosts) masker.AddKnown(Kind::kHost, h);
  for (const auto& u : options.users) masker.AddKnown(Kind::kUser, u);
  for (const auto& w : options.words) masker.AddKnown(Kind::kWords, w);

  // The files: every regular file under the folder; a link is refused.
  std::vector<std::string> files;  // relative, "/"-separated
  int64_t total = 0;
  std::error_code ec;
  // The error-code forms are used so that a failure does not throw. An error ends the loop and is
  // reported after it, so a folder read only in part is not taken for the whole.
  for (auto it = fs::recursive_directory_iterator(base::FsPath(src), ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // A link could bring in data from outside the folder.
    if (it->is_symlink(ec)) return base::Errorf("结果文件夹里有链接 {}，拒绝处理", base::Utf8Path(it->path()));
    if (!it->is_regular_file(ec)) continue;
    std::string rel = base::Utf8Path(it->path().lexically_relative(base::FsPath(src)));
    std::replace(rel.begin(), rel.end(), '\\', '/');
    // Handled apart at the end, because its list of sizes and hashes has to describe the finished
    // copy.
    if (rel == "manifest.json") continue;
    files.push_back(rel);
    total += static_cast<int64_t>(it->file_size(ec));
  }
  if (ec) return base::Errorf("读不出结果文件夹：{}", ec.message());
  // Directory order differs between systems; sorting fixes the order in which values are met.
  std::sort(files.begin(), files.end());

  CopyReport report;
  Ctx ctx{masker, options};
  ctx.unmasked = &report.unmasked;
  // A hundred times the size on disk plus 4 GiB: a folder of 10 MiB may inflate to 1000 + 4096 =
  // 5096 MiB. The fixed part leaves small folders room for archives that pack very well.
  const int64_t budget = total * 100 + (int64_t{4} << 30);

  // First reading: what the data itself names.
  ctx.learning = true;
  ctx.budget = budget;
  masker.Learn(*manifest_text);
  for (const auto& line : base::Split(*manifest_text, '\n')) masker.Learn(line);
  for (const auto& rel : files) {
    masker.Learn(rel);
    // Only errors matter in this pass. A false is passed over, as the second pass meets the same
    // file again and reports it.
    auto r = MaskPath(base::JoinPath(src, rel), "", ctx, 0, rel);
    if (!r.ok()) return base::Errorf("{}：{}", rel, r.error());
  }

  // The copy, in a folder of its own until it is whole.
  ctx.learning = false;
  // Every archive is unpacked a second time, so the count starts afresh.
  ctx.budget = budget;
  std::string name;
  // The folder's own name may hold a customer or host and is masked like any line.
  masker.Line(base::BaseName(src), name);
  const std::string final_path = base::JoinPath(out_parent, name);
  if (base::StatPath(final_path).ok()) return base::Errorf("{} 已经存在", final_path);
  TRY(base::MkdirAll(out_parent, 0755));
  // Beside the final folder, so that the rename stays within one directory. The random part keeps
  // two runs from sharing a work folder.
  const std::string work = base::JoinPath(out_parent, "." + name + ".part-" + base::NewUUID().substr(0, 8));
  TRY(base::MkdirAll(work, 0755));
  // Takes the work folder away on every early return below. It is disarmed by emptying dir once
  // the rename has succeeded.
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      if (!dir.empty()) (void)base::RemoveAll(dir);
    }
  } cleanup{work};

  report.dropped = options.drop_unmaskable;
  struct Written {
    std::string name;
    int64_t size = 0;
    std::string sha256;
    bool kept = true;
  };
  std::map<std::string, Written> written;  // original relative name → what the copy holds
  for (const auto& rel : files) {
    std::string masked_rel;
    masker.Line(rel, masked_rel);
    const std::string to = base::JoinPath(work, masked_rel);
    TRY(base::MkdirAll(Parent(to), 0755));
    // Gets the masked name for display, so the report and the note do not show the original one.
    auto r = MaskPath(base::JoinPath(src, rel), to, ctx, 0, masked_rel);
    if (!r.ok()) return base::Errorf("{}：{}", rel, r.error());
    Written wr;
    wr.name = masked_rel;
    if (!*r) {
      (void)base::RemoveFile(to);
      report.unmasked.emplace_back(masked_rel, ctx.reason);
      if (options.drop_unmaskable) {
        wr.kept = false;
        written.emplace(rel, wr);
        continue;
      }
      TRY(CopyFile(base::JoinPath(src, rel), to));
    }
    // Taken from the file in the copy, masked or not, since the manifest must describe what is
    // really there.
    auto sha = FileSha256(to, wr.size);
    if (!sha.ok()) return sha.error();
    wr.sha256 = *sha;
    written.emplace(rel, wr);
  }
  // Known only after all files have been masked. The copy is given up here, and cleanup removes
  // it.
  if (map.exhausted()) return base::Error::New("这个客户的网段太多（超过 512 个 /24），替代地址段不够用");

  // The manifest: masked as text, then its file list made true again.
  std::string manifest_masked;
  for (std::string_view line : base::Split(*manifest_text, '\n')) {
    // Puts back the newlines that Split took out. Empty lines at the very top lose theirs, which
    // JSON does not mind.
    if (!manifest_masked.empty()) manifest_masked.push_back('\n');
    masker.Line(line, manifest_masked);
  }
  // Replacing text could break the JSON, so it is parsed again before use. The ordered form keeps
  // the keys in their sequence.
  auto out_manifest = base::ParseOrderedJson(manifest_masked);
  if (!out_manifest.ok()) return base::Error::New("脱敏后的 manifest.json 不是有效的 JSON");
  base::OrderedJson list = base::OrderedJson::array();
  bool main_dropped = false;
  if (const auto* orig_files = base::ArrayMember(m, "files")) {
    for (const base::Json& f : *orig_files) {
      const std::string fname = base::StringOr(f, "name");
      const std::string role = base::StringOr(f, "role", "extra");
      // The unmasked manifest is used here because written is keyed by the original names. An
      // entry whose file is not in the folder is dropped, and only name, size, sha256 and role are
      // carried over.
      auto at = written.find(fname);
      if (at == written.end()) continue;
      if (!at->second.kept) {
        main_dropped = main_dropped || role == "main";
        continue;
      }
      base::OrderedJson e;
      e["name"] = at->second.name;
      e["size"] = at->second.size;
      e["sha256"] = at->second.sha256;
      e["role"] = role;
      list.push_back(std::move(e));
    }
  }
  // Read after the manifest has been masked, so that its values are in the counts that the note
  // gives.
  report.counts = masker.Counts();
  const std::string note = Note(report, options.kinds);
  TRY(base::WriteFileMode(base::JoinPath(work, std::string(kNoteName)), note, 0644));
  base::OrderedJson ne;
  // The note is not in the original list, so it gets an entry of its own, with size and hash taken
  // from the text just written.
  ne["name"] = std::string(kNoteName);
  ne["size"] = static_cast<int64_t>(note.size());
  ne["sha256"] = base::Sha256Hex(note);
  // Without the vendor's package, the note is what the copy holds.
  ne["role"] = main_dropped ? "main" : "extra";
  list.push_back(std::move(ne));
  (*out_manifest)["files"] = std::move(list);
  // Written last, when the list is complete with the note.
  TRY(base::WriteFileMode(base::JoinPath(work, "manifest.json"), base::MarshalIndent(*out_manifest) + "\n", 0644));

  std::error_code rename_error;
  // The copy appears under its final name in one step, so nobody finds a half-made folder there.
  fs::rename(base::FsPath(work), base::FsPath(final_path), rename_error);
  if (rename_error) return base::Errorf("无法完成脱敏副本 {}：{}", final_path, rename_error.message());
  cleanup.dir.clear();
  report.path = final_path;
  return report;
}

// Folders of one customer share a Map, so a value has the same replacement in all their copies.
// rel and copies grow together: entry i of one belongs to entry i of the other.
base::Result<ResultsCopy> MaskResults(const std::string& root, const std::vector<std::string>& dirs,
                                      const std::string& out_root, const std::string& data_dir,
                                      const CopyOptions& options) {
  ResultsCopy out;
  std::map<std::string, Map> maps;
  auto save = [&]() -> base::Error {
    for (const auto& [customer, map] : maps) TRY(SaveMap(data_dir, customer, map));
    return {};
  };
  for (const std::string& dir : dirs) {
    const std::string src = base::JoinPath(root, dir);
    auto manifest = base::ReadFile(base::JoinPath(src, "manifest.json"));
    if (!manifest.ok()) return base::Errorf("{}：不是结果文件夹（manifest.json 读不出来）", dir);
    auto parsed = base::ParseJson(*manifest);
    // A manifest that does not parse is not refused here; MaskResultFolder reads it again and does
    // that.
    const std::string customer = parsed.ok() && parsed->is_object() ? base::StringOr(*parsed, "customer") : "";
    auto at = maps.find(customer);
    if (at == maps.end()) {
      auto loaded = LoadMap(data_dir, customer);
      if (!loaded.ok()) return loaded.error();
      // Loaded once for each customer. Adding to a std::map does not move its entries, so at stays
      // good while others join.
      at = maps.emplace(customer, std::move(*loaded)).first;
    }
    // The folders above the result (customer, day), masked as names are.
    std::string parent_rel = base::Utf8Path(base::FsPath(dir).parent_path());
    std::replace(parent_rel.begin(), parent_rel.end(), '\\', '/');
    std::string masked_parent;
    if (!parent_rel.empty() && parent_rel != ".") {
      // A Masker of its own for the path, but on the same Map, so the customer's name gets the
      // replacement it has inside the copy.
      Masker names(at->second, options.kinds);
      names.AddKnown(Kind::kCustomer, customer);
      names.Line(parent_rel, masked_parent);
    }
    auto copy = MaskResultFolder(src, masked_parent.empty() ? out_root : base::JoinPath(out_root, masked_parent),
                                 at->second, options);
    if (!copy.ok()) {
      (void)save();
      return base::Errorf("{}：{}", dir, copy.error());
    }
    // Relative to out_root, with "/" on every system.
    out.rel.push_back((masked_parent.empty() ? "" : masked_parent + "/") + base::BaseName(copy->path));
    out.copies.push_back(std::move(*copy));
  }
  TRY(save());
  return out;
}

}  // namespace kestrov::mask

// Password sealing on Linux: AES-256-GCM under a per-user key file.
//
// The key is 32 random bytes in a file only its owner can read, kept apart
// from the data folder, so a device library copied to another account or
// machine cannot be opened there. Anyone who can read the owner's files can
// read the key too: this protects a copied library, not a compromised
// account.
#include <fcntl.h>
#include <stdio.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "base/ids.h"
#include "base/io.h"
#include "platform/platform.h"
#include "platform/protect_internal.h"

namespace kestrov::platform {

namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr uint8_t kBlobVersion = 1;

base::Result<std::string> KeyDir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/kestrovan-center";
  const char* home = std::getenv("HOME");
  if (!home || !home[0]) return base::Error::New("neither $XDG_DATA_HOME nor $HOME are defined");
  return std::string(home) + "/.local/share/kestrovan-center";
}

base::Error MkdirAll(const std::string& dir) {
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    partial = dir.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
      return base::ErrnoError("mkdir " + partial, errno);
  }
  return {};
}

base::Result<std::vector<uint8_t>> ReadKey(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::ErrnoError("open " + path, errno);
  std::vector<uint8_t> key(kKeySize + 1);
  ssize_t n = ::read(fd, key.data(), key.size());
  int saved = errno;
  ::close(fd);
  if (n < 0) return base::ErrnoError("read " + path, saved);
  if (static_cast<size_t>(n) != kKeySize) return base::Error::New(fmt::format("{}: not a key", path));
  key.resize(kKeySize);
  return key;
}

}  // namespace

namespace internal {

namespace {
base::Error WriteNew(const std::string& file, const std::vector<uint8_t>& key) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::ErrnoError("create " + file, errno);
  bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  int saved = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(file.c_str());
    return base::ErrnoError("write " + file, saved);
  }
  return {};
}

// Hard links are missing on some network and FAT file systems.
bool NoHardLinks(int err) { return err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS || err == EMLINK; }
}  // namespace

base::Error PublishKey(const std::vector<uint8_t>& key, const std::string& path, const std::string& tmp,
                       int (*link_fn)(const char*, const char*)) {
  TRY(WriteNew(tmp, key));
  int linked = link_fn(tmp.c_str(), path.c_str());
  int saved = errno;
  if (linked == 0 || saved == EEXIST || !NoHardLinks(saved)) {
    ::unlink(tmp.c_str());
    if (linked != 0 && saved != EEXIST) return base::ErrnoError("link " + path, saved);
    return {};
  }
  // A rename that never replaces an existing key.
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return {};
  saved = errno;
  ::unlink(tmp.c_str());
  if (saved == EEXIST) return {};
  if (saved != EINVAL && saved != ENOSYS && !NoHardLinks(saved)) return base::ErrnoError("rename " + path, saved);
  // Neither: create the key file itself exclusively.
  base::Error e = WriteNew(path, key);
  if (const auto* d = base::As<base::ErrnoDetail>(e); d && d->code == EEXIST) return {};
  return e;
}

}  // namespace internal

namespace {

// Loads the key, creating it on first use. Two processes creating it at the
// same time agree: the key is published with link() (or, without hard links,
// a rename or an exclusive create), which never replaces an existing key.
// A key once read is kept in memory for its path.
base::Result<std::vector<uint8_t>> LoadKey() {
  static std::mutex mu;
  static std::string cached_path;
  static std::vector<uint8_t> cached_key;
  std::lock_guard lock(mu);
  auto dir = KeyDir();
  if (!dir.ok()) return dir.error();
  std::string path = *dir + "/dpapi.key";
  if (path == cached_path && !cached_key.empty()) return cached_key;
  auto key = ReadKey(path);
  if (key.ok()) {
    cached_path = path;
    cached_key = *key;
    return key;
  }
  const auto* e = base::As<base::ErrnoDetail>(key.error());
  if (!e || e->code != ENOENT) return key.error();

  TRY(MkdirAll(*dir));
  std::vector<uint8_t> fresh(kKeySize);
  base::RandomBytes(fresh);
  std::string tmp = path + "." + base::RandomHex(8) + ".tmp";
  TRY(internal::PublishKey(fresh, path, tmp, ::link));
  auto created = ReadKey(path);
  if (created.ok()) {
    cached_path = path;
    cached_key = *created;
  }
  return created;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

std::string_view DataProtectionMethod() {
  return "本机密钥加密（AES-256-GCM，密钥只有当前 Linux 账号可读）";
}

base::Result<std::vector<uint8_t>> ProtectData(std::span<const uint8_t> data,
                                               std::string_view entropy) {
  auto key = LoadKey();
  if (!key.ok()) return key.error();
  std::vector<uint8_t> blob(1 + kNonceSize + data.size() + kTagSize);
  blob[0] = kBlobVersion;
  uint8_t* nonce = blob.data() + 1;
  base::RandomBytes(std::span<uint8_t>(nonce, kNonceSize));
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len,
                              reinterpret_cast<const uint8_t*>(entropy.data()),
                              static_cast<int>(entropy.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nonce + kNonceSize, &len, data.data(),
                              static_cast<int>(data.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), nonce + kNonceSize + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                                blob.data() + 1 + kNonceSize + data.size()) == 1;
  if (!ok) return base::Error::New("AES-GCM encryption failed");
  return blob;
}

base::Result<std::vector<uint8_t>> UnprotectData(std::span<const uint8_t> blob,
                                                 std::string_view entropy) {
  if (blob.size() < 1 + kNonceSize + kTagSize || blob[0] != kBlobVersion)
    return base::Error::New("not a sealed blob");
  auto key = LoadKey();
  if (!key.ok()) return key.error();
  const uint8_t* nonce = blob.data() + 1;
  size_t n = blob.size() - 1 - kNonceSize - kTagSize;
  std::vector<uint8_t> plain(n + 16);
  std::vector<uint8_t> tag(blob.end() - kTagSize, blob.end());
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0, total = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                              reinterpret_cast<const uint8_t*>(entropy.data()),
                              static_cast<int>(entropy.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), plain.data(), &len, nonce + kNonceSize,
                              static_cast<int>(n)) == 1;
  total = len;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
       EVP_DecryptFinal_ex(ctx.get(), plain.data() + total, &len) == 1;
  if (!ok) return base::Error::New("the sealed blob does not open with this key and entropy");
  plain.resize(static_cast<size_t>(total + len));
  return plain;
}

}  // namespace kestrov::platform

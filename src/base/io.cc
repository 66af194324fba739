/*
 * Implements the byte-stream adapters together with the hash, hex and Base64 helpers, using
 * OpenSSL for digests and Base64. Readers signal the end with zero bytes and no error; ReadLine
 * turns that signal into ErrEOF() only when it has gathered nothing. ErrStop() and ErrEOF() each
 * hand out one static object, so a caller can test a returned error against it. Raw digests pass
 * through HexEncode to become text.
 */
#include "base/io.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>

#include "base/fs.h"

namespace kestrov::base {

const Error& ErrStop() {
  static const Error e = Error::New("stopped by the receiver");
  return e;
}

const Error& ErrEOF() {
  static const Error e = Error::New("EOF");
  return e;
}

Error ErrnoError(std::string_view what, int code) {
  auto detail = std::make_shared<ErrnoDetail>();
  detail->code = code;
  return Error::WithDetail(fmt::format("{}: {}", what, std::strerror(code)), detail);
}

Result<size_t> StringReader::Read(std::span<char> buf) {
  // pos_ never passes data_.size(), so the subtraction cannot wrap. Once all is read n is 0, which
  // is the end signal.
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Error FdWriter::Write(std::string_view data) { return WriteFd(fd_, data); }

Result<size_t> FdReader::Read(std::span<char> buf) { return ReadFd(fd_, buf.data(), buf.size()); }

Result<std::string> ReadLine(Reader& r) {
  std::string line;
  bool any = false;
  char c;
  for (;;) {
    auto n = r.Read(std::span<char>(&c, 1));
    if (!n.ok()) {
      if (!any) return n.error();
      // Bytes already read win over the error. A reader that keeps failing reports it on the next
      // call.
      break;
    }
    if (*n == 0) {
      if (!any) return ErrEOF();
      break;
    }
    // Set before the line feed test, so that a bare "\n" gives an empty line and not ErrEOF().
    any = true;
    if (c == '\n') break;
    line.push_back(c);
  }
  while (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

Sha256Writer::Sha256Writer() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

Sha256Writer::~Sha256Writer() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

Error Sha256Writer::Write(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
  return {};
}

std::string Sha256Writer::HexDigest() const {
  // Finalising a context ends its use for updates, so the digest is taken from a copy and Write
  // can go on afterwards.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  EVP_MD_CTX_copy_ex(copy, static_cast<EVP_MD_CTX*>(ctx_));
  uint8_t md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(copy, md, &len);
  EVP_MD_CTX_free(copy);
  return HexEncode(std::span<const uint8_t>(md, 32));
}

std::array<uint8_t, 32> Sha256(std::string_view data) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

std::string HexEncode(std::span<const uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::string Base64Encode(std::span<const uint8_t> data) {
  // Four characters for each started group of three bytes: 4 bytes give 4 * (6 / 3) = 8.
  // EVP_EncodeBlock also writes a NUL after them, which lands on the string's own terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::vector<uint8_t>> Base64Decode(std::string_view text) {
  static const Error bad = Error::New("illegal base64 data");
  if (text.size() % 4 != 0) return bad;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/';
    // "=" may only be the last character, or the one before it when another "=" follows. "YW=I"
    // fails because "I" follows the padding.
    if (c == '=') ok = i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
    if (!ok) return bad;
  }
  std::vector<uint8_t> out(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return bad;
  // EVP_DecodeBlock counts padding as decoded zero bytes: "YWI=" gives n = 3, and one pad brings
  // that down to the 2 real bytes.
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad++;
  if (text.size() > 1 && text[text.size() - 2] == '=') pad++;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace kestrov::base

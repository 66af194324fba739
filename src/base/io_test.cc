/*
 * Checks line reading, hashing, Base64 and errno errors through the public functions. The line
 * tests call ReadLine repeatedly on one reader, so each call starts where the previous one stopped
 * and shows what that one left behind. FailingReader supplies the case StringReader cannot: an
 * error in place of a clean end.
 */
#include "base/io.h"

#include <gtest/gtest.h>

namespace kestrov::base {
namespace {

TEST(ReadLineTest, ConsumesNothingAfterTheLine) {
  StringReader r("secret\r\nnext line\nlast");
  EXPECT_EQ(*ReadLine(r), "secret");
  // The "\r\n" is consumed with the first line, and not a byte more.
  EXPECT_EQ(r.Remaining(), std::string("next line\nlast").size());
  EXPECT_EQ(*ReadLine(r), "next line");
  EXPECT_EQ(*ReadLine(r), "last");
  Result<std::string> end = ReadLine(r);
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(Is(end.error(), ErrEOF()));
}

// Fails every read after the first n bytes.
class FailingReader : public Reader {
 public:
  FailingReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<char> buf) override {
    // The error comes only after the data is used up, and then on every further read.
    if (data_.empty()) return Error::New("device gone");
    buf[0] = data_[0];
    data_.erase(0, 1);
    return size_t{1};
  }

 private:
  std::string data_;
};

TEST(ReadLineTest, ReadErrorsAndCarriageReturns) {
  // No line feed here: the read error ends the line, and both "\r"s are still stripped.
  FailingReader partial("pass\r\r");
  auto line = ReadLine(partial);
  ASSERT_TRUE(line.ok()) << line.error().Text();
  EXPECT_EQ(*line, "pass");
  auto gone = ReadLine(partial);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Text(), "device gone");
  StringReader crs("word\r\r\r\nnext");
  EXPECT_EQ(*ReadLine(crs), "word");
}

TEST(ReadLineTest, EmptyLineIsNotEnd) {
  // A line feed with nothing before it must be told apart from the end of input.
  StringReader r("\n");
  Result<std::string> line = ReadLine(r);
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, "");
}

TEST(Sha256Test, KnownVectorsAndIncrementalDigest) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256Writer w;
  // An Error tests true when it holds a failure, so ASSERT_FALSE means the write succeeded.
  ASSERT_FALSE(w.Write("a"));
  // Taking the digest between writes shows that HexDigest leaves the running state intact: the
  // final value is that of "abc".
  EXPECT_EQ(w.HexDigest(), Sha256Hex("a"));
  ASSERT_FALSE(w.Write("bc"));
  EXPECT_EQ(w.HexDigest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Base64Test, RoundTripAndStrictDecoding) {
  // Lengths 0 to 4 cover both kinds of padding and none; the last string adds a NUL and a
  // non-ASCII byte.
  for (std::string s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
    std::vector<uint8_t> bytes(s.begin(), s.end());
    std::string enc = Base64Encode(bytes);
    auto dec = Base64Decode(enc);
    ASSERT_TRUE(dec.ok()) << enc;
    EXPECT_EQ(*dec, bytes);
  }
  EXPECT_EQ(Base64Encode(std::vector<uint8_t>{'a', 'b'}), "YWI=");
  // In turn: missing padding, data after padding, a space, padding in the middle, characters
  // outside the alphabet, and too much padding.
  for (const char* bad : {"YWI", "YW=I", "Y WI=", "YWI=YWI=", "****", "YQ==="}) {
    EXPECT_FALSE(Base64Decode(bad).ok()) << bad;
  }
}

TEST(ErrnoErrorTest, CarriesCode) {
  Error e = ErrnoError("open x", ENOENT);
  ASSERT_NE(As<ErrnoDetail>(e), nullptr);
  EXPECT_EQ(As<ErrnoDetail>(e)->code, ENOENT);
  EXPECT_EQ(e.Text(), "open x: No such file or directory");
}

}  // namespace
}  // namespace kestrov::base

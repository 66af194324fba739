/*
 * Checks that secrets in device output are masked, first in single lines, then in whole texts,
 * then in a stream cut into arbitrary writes. A table pairs lines with their masked form. For the
 * stream, Dump builds text with known secrets, MaskInChunks sends it through a RedactingWriter in
 * pieces, and the result is compared with what Redactor::text gives for the same input or with the
 * result of a single write.
 */
#include "collect/netdev/redact.h"

#include <random>

#include <gtest/gtest.h>

namespace kestrov::netdev {
namespace {

// Configuration lines as each vendor prints them, and their masked form.
TEST(RedactorTest, VendorLines) {
  const std::pair<std::string, std::string> cases[] = {
      // Cisco IOS / NX-OS / ASA
      {"enable secret 5 $1$mERr$hx2yDh5kIDgK5mjrDHX4s2", "enable secret 5 ******"},
      {"username admin privilege 15 secret 5 $1$abc$xyz", "username admin privilege 15 secret 5 ******"},
      {"enable password 8Ry2YjIyt7RRXU24 encrypted", "enable password ****** encrypted"},
      {"password 0 My Pass 123", "password 0 ******"},
      {" key-string 7 0822455D0A16", " key-string 7 ******"},
      {"crypto isakmp key MySecretKey address 10.0.0.1", "crypto isakmp key ****** address 10.0.0.1"},
      {"tacacs-server key 7 060506324F41", "tacacs-server key 7 ******"},
      {"ntp authentication-key 1 md5 0822455D0A16 7", "ntp authentication-key 1 md5 ****** 7"},
      {"snmp-server community PUBLIC RO", "snmp-server community ****** RO"},
      {"snmp-server host 10.1.1.1 version 2c MYCOMM", "snmp-server host 10.1.1.1 version 2c ******"},
      {"snmp-server user u1 g1 v3 auth sha AuthPass1 priv aes 128 PrivPass1",
       "snmp-server user u1 g1 v3 auth sha ****** priv aes 128 ******"},
      {"Community name: ILMI", "Community name: ******"},
      {"Community SecurityName: ILMI", "Community SecurityName: ******"},
      // Huawei VRP
      {"snmp-agent community read cipher %^%#abc def%^%#", "snmp-agent community read cipher ******"},
      {" local-user admin password irreversible-cipher $1c$abc$def", " local-user admin password irreversible-cipher ******"},
      {"super password level 15 cipher %^%#x%^%#", "super password level 15 cipher ******"},
      {" authentication-mode hmac-sha256 cipher %^%#Ab%^%#", " authentication-mode hmac-sha256 cipher ******"},
      // H3C Comware
      {" password hash $h$6$abcdef==", " password hash ******"},
      {"   Community name: public", "   Community name: ******"},
      {"       Group name: public", "       Group name: ******"},
      {" snmp-agent usm-user v3 u1 authentication-mode sha simple AuthPass2", " snmp-agent usm-user v3 u1 authentication-mode sha simple ******"},
      // A stand-alone hash.
      {"  $1$abc$defghij", "  ******"},
      // No keyword: byte for byte, valid UTF-8 or not.
      {"Interface GigabitEthernet0/1 is up, line protocol is up", "Interface GigabitEthernet0/1 is up, line protocol is up"},
      {"\xff\xfe 接口 up", "\xff\xfe 接口 up"},
      // A value that is not UTF-8 is masked whole.
      {"enable secret 5 \xff\xfe\x80zz", "enable secret 5 ******"},
  };
  for (const auto& [in, want] : cases) {
    // A new Redactor for each line keeps a case from depending on the ones before it.
    Redactor r;
    EXPECT_EQ(r.line(in), want) << in;
  }
}

TEST(RedactorTest, TextKeepsLineEndsAndNamesRules) {
  Redactor r;
  EXPECT_EQ(r.text("snmp-server community PUBLIC RO\r\nhostname sw1\nenable secret 5 $1$a$b"),
            "snmp-server community ****** RO\r\nhostname sw1\nenable secret 5 ******");
  // The community line comes first in the text, so its rule is listed first; the hostname line
  // masks nothing and adds no name.
  EXPECT_EQ(r.rules_used(), (std::vector<std::string>{"snmp-community", "password"}));
  EXPECT_EQ(r.text(""), "");
  EXPECT_EQ(r.text("\n\r\n"), "\n\r\n");
}

// What a switch prints in a diagnostic dump, with its secrets.
std::string Dump(int copies) {
  std::string s;
  for (int i = 0; i < copies; ++i) {
    // Some lines of the dump end in \r\n and some in \n, so a cut can also fall between the two
    // bytes of a line end.
    s += "Building configuration...\r\n!\r\nhostname core-sw" + std::to_string(i) + "\r\n";
    s += "enable secret 5 $1$mERr$hx2yDh5kIDgK5mjrDHX4s2\r\n";
    s += "username admin privilege 15 password 0 Plain Text Secret\r\n";
    s += "snmp-server community PUBLIC RO\n";
    s += "snmp-agent community read cipher %^%#abc def%^%#\n";
    s += "crypto isakmp key MySecretKey address 10.0.0.1\n";
    s += "   Community name: hidden-comm\n";
    s += "interface Vlan1\n ip address 10.0.0.2 255.255.255.0\n";
    // The filler is 200 characters long for i = 0, 249 for i = 49 and 200 again for i = 50, so
    // line lengths differ between neighbouring copies.
    s += std::string(static_cast<size_t>(200 + i % 50), 'x') + "\n";
  }
  return s;
}

// Each entry must be a piece of a secret that Dump prints; one that Dump does not contain would be
// absent from the output anyway and prove nothing.
const char* const kSecrets[] = {"hx2yDh5kIDgK5mjrDHX4s2", "Plain Text Secret", "PUBLIC", "abc def", "MySecretKey", "hidden-comm"};

// cuts holds ascending offsets into in, none beyond its size. Offsets {3, 3} on ten bytes give
// writes of 3, 0 and 7 bytes, and an empty list gives a single write. In a descending list c -
// prev would wrap around and the write would take the whole rest of the text.
std::string MaskInChunks(const std::string& in, const std::vector<size_t>& cuts) {
  base::StringWriter out;
  Redactor r;
  RedactingWriter w(out, r);
  size_t prev = 0;
  for (size_t c : cuts) {
    EXPECT_FALSE(w.Write(std::string_view(in).substr(prev, c - prev)));
    prev = c;
  }
  EXPECT_FALSE(w.Write(std::string_view(in).substr(prev)));
  // The writer holds back a last line without a line end until Flush, so out is complete only
  // after this call.
  EXPECT_FALSE(w.Flush());
  return out.str();
}

// However the stream is cut into writes, the masked output is the same as
// masking it whole, and no secret survives.
TEST(RedactingWriterTest, ChunkingDoesNotMatter) {
  const std::string small = Dump(2);
  Redactor whole_redactor;
  const std::string want = whole_redactor.text(small);
  // Checks the reference itself, since a secret left in both outputs would go unnoticed by the
  // comparisons below.
  for (const char* secret : kSecrets) ASSERT_EQ(want.find(secret), std::string::npos) << secret;
  // The range includes both ends, where one of the two writes is empty.
  for (size_t cut = 0; cut <= small.size(); ++cut) {
    ASSERT_EQ(MaskInChunks(small, {cut}), want) << "cut at " << cut;
  }
  const std::string big = Dump(300);
  const std::string big_want = MaskInChunks(big, {});
  EXPECT_EQ(big_want, Redactor().text(big));
  std::mt19937 rng(42);
  for (int round = 0; round < 50; ++round) {
    std::vector<size_t> cuts;
    size_t n = rng() % 40;
    for (size_t i = 0; i < n; ++i) cuts.push_back(rng() % (big.size() + 1));
    // MaskInChunks needs ascending offsets; equal ones may stay and give an empty write.
    std::sort(cuts.begin(), cuts.end());
    ASSERT_EQ(MaskInChunks(big, cuts), big_want) << "round " << round;
  }
}

// A line without an end is held only up to the limit and cut there, at the
// same place however it arrives.
TEST(RedactingWriterTest, EndlessLineIsBounded) {
  // One secret stands before the filler and one after it, more than three times the limit into the
  // line, so the first and the last piece both have something to mask.
  std::string line = "enable secret 5 $1$x$y " + std::string(3 * RedactingWriter::kMaxLine, 'a') + " snmp-server community LATE RO";
  std::string once = MaskInChunks(line, {});
  // Masking removes 6 + 4 characters and puts in two masks of 6, so the output is 2 characters
  // longer than the input, and the filler must come through in full.
  EXPECT_EQ(once.size(), line.size() - std::string("$1$x$y").size() - 4 + 12);
  EXPECT_EQ(once.find("$1$x$y"), std::string::npos);
  EXPECT_EQ(once.find("LATE"), std::string::npos);
  // The last two cuts make one write of 8 bytes that straddles the limit.
  EXPECT_EQ(MaskInChunks(line, {1, 4096, RedactingWriter::kMaxLine - 1, RedactingWriter::kMaxLine + 7}), once);
}

}  // namespace
}  // namespace kestrov::netdev

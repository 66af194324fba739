/*
 * Checks that loosely written fingerprints reduce to one canonical form and that blank ones give
 * an empty string.
 */
#include "sshx/fingerprint.h"

#include <gtest/gtest.h>

namespace kestrov::sshx {
namespace {

TEST(NormalizeFingerprintTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"sha256:AbC= root@host", "SHA256:AbC"},
      {"SHA256:AbC", "SHA256:AbC"},
      {"AbC==", "SHA256:AbC"},
      {"  256 SHA256:xYz+/0 key (ED25519)", "SHA256:xYz+/0"},
      {"Sha256:", ""},
      {"", ""},
      {"   ", ""},
      {"SHA256:===", "SHA256:"},
  };
  // The input is printed on failure, as the rows have no names.
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeFingerprint(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace kestrov::sshx

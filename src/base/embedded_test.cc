/*
 * Checks files compiled into the test: found by relative path, kept byte for byte, and null for an
 * unknown path.
 */
#include "base/embedded.h"

#include <gtest/gtest.h>

std::span<const kestrov::base::EmbeddedFile> EmbeddedTestFiles();

namespace kestrov::base {
namespace {

TEST(EmbeddedTest, FilesAreCompiledInByRelativePath) {
  auto files = EmbeddedTestFiles();
  ASSERT_EQ(files.size(), 2u);
  const EmbeddedFile* hello = FindEmbedded(files, "embed/hello.txt");
  ASSERT_NE(hello, nullptr);
  EXPECT_EQ(hello->data, "hello, 世界\n");
  const EmbeddedFile* bin = FindEmbedded(files, "embed/sub/data.bin");
  ASSERT_NE(bin, nullptr);
  // Without the length, the leading zero byte would make this an empty view.
  EXPECT_EQ(bin->data, std::string_view("\x00\x01\x02\xff", 4));
  EXPECT_EQ(FindEmbedded(files, "missing"), nullptr);
}

}  // namespace
}  // namespace kestrov::base

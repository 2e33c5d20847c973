/*
 * Checks the byte and header helpers: slices view the storage they came from, and header names
 * match whatever their case while keeping their spelling.
 */
#include <gtest/gtest.h>

#include "common/bytes.h"
#include "common/http_types.h"

namespace help {
namespace {

TEST(Chunk, SlicesShareStorageAndClamp) {
  Chunk whole(std::string("hello world"));
  Chunk world = whole.slice(6);
  EXPECT_EQ(world.bytes(), "world");
  EXPECT_EQ(world.data(), whole.data() + 6);
  // A start past the end gives an empty slice, and 100 bytes from position 3 are cut to the 8 that
  // remain.
  EXPECT_EQ(whole.slice(20).size(), 0u);
  EXPECT_EQ(whole.slice(3, 100).bytes(), "lo world");
}

TEST(ByteBuilder, ClassifiesPiecesAtTheCopyLimit) {
  EXPECT_FALSE(isInsertPiece(Chunk(std::string(kMaxCopySize, 'a'))));
  EXPECT_TRUE(isInsertPiece(Chunk(std::string(kMaxCopySize + 1, 'a'))));
  ByteBuilder builder;
  builder.append(Chunk(std::string("ab"))).append(Chunk::borrowed("cd"));
  EXPECT_EQ(builder.size(), 4u);
  EXPECT_EQ(builder.joined(), "abcd");
}

TEST(HeaderName, ComparesFoldedAsLatin1) {
  EXPECT_EQ(HeaderName("Content-Length"), HeaderName("CONTENT-LENGTH"));
  EXPECT_EQ(HeaderName("\xC9t\xC9"), HeaderName("\xE9t\xE9"));
  // D7 and F7 differ by 0x20 as C9 and E9 do, so folding by that bit alone would wrongly join
  // them.
  EXPECT_NE(HeaderName("\xD7"), HeaderName("\xF7"));  // the multiplication sign has no small form
  EXPECT_EQ(HeaderName("Content-Type").bytes(), "Content-Type");
  Headers headers{{"content-type", "a"}, {"Content-Type", "b"}};
  ASSERT_NE(firstHeader(headers, "CONTENT-TYPE"), nullptr);
  EXPECT_EQ(*firstHeader(headers, "CONTENT-TYPE"), "a");
  EXPECT_EQ(firstHeader(headers, "host"), nullptr);
}

}  // namespace
}  // namespace help
